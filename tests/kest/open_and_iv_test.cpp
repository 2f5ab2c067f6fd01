// The cheaper open and write paths must not change what they produce: loading a file's frames
// into the index sorted gives the index, the counts and the damage offset of inserting them one
// by one; values read at open are the index's own; a reused writer buffer writes the bytes of a
// fresh one; IVs from a cipher's own generator never repeat, across values, ciphers with one
// key, and a fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/errors.h"
#include "kest/binary_reader.h"
#include "kest/binary_writer.h"
#include "kest/file_io.h"
#include "kest/frame_helper.h"
#include "kest/kest_aes_cipher.h"
#include "kest/keystore.h"
#include "kest/kest.h"
#include "kest_test_util.h"

namespace varnel::kest {
namespace {

using test::TempDir;

Bytes key32() { return Bytes(32, 7); }

// Frames of many sizes, with overwrites and deletions, in no key order: integer keys, text
// keys under one long prefix, and texts whose order is decided past eight bytes of it, by
// length, by a zero byte, or by characters that UTF-16 orders unlike their UTF-8 bytes.
Bytes sampleFile(TypeRegistryImpl& registry, KestAesCipher* cipher) {
  const std::vector<std::string> texts = {
      "messenger/u1/messages_v2/c9/",
      "messenger/u1/messages_v2/c9/a",
      std::string("messenger/u1/messages_v2/c9/a\0", 30),
      "messenger/u1/messages_v2/c9/abcdefgh",
      "messenger/u1/messages_v2/c9/abcdefghi",
      "messenger/u1/messages_v2/c9/abcdefgi",
      "messenger/u1/messages_v2/c9/\xEF\xBF\xBD",
      "messenger/u1/messages_v2/c9/\xF0\x9F\x98\x80",
      "messenger/u1/messages_v2/c9/\xED\x9F\xBF",
      "messenger/u1/messages_v2/c8/z",
      "messenger/u2",
  };
  BinaryWriterImpl w(registry);
  for (int i = 0; i < 60; ++i) {
    const Key key = i % 4 == 0   ? Key(int64_t{(i * 7919) % 17})
                    : i % 4 == 1 ? Key(texts[static_cast<size_t>(i * 5) % texts.size()])
                                 : Key("key" + std::to_string((i * 13) % 23));
    if (i % 9 == 5) {
      w.writeFrame(Frame::deletion(key), cipher);
    } else {
      w.writeFrame(
          Frame::live(key, Value(std::string(static_cast<size_t>(i * 7 % 300), 'a' + i % 26))),
          cipher);
    }
  }
  const ByteView b = w.toBytes();
  return Bytes(b.begin(), b.end());
}

struct Outcome {
  std::string result;  // the offset, or the error
  std::vector<Frame> frames;
  std::vector<int64_t> offsets;
  int64_t deleted = 0;
};

template <class Read>
Outcome outcomeOf(Read read) {
  Keystore keystore;
  Outcome o;
  try {
    o.result = std::to_string(read(keystore));
  } catch (const std::exception& e) {
    o.result = std::string("error: ") + e.what();
  }
  for (const auto& f : keystore.frames()) {
    o.frames.push_back(*f);
    o.offsets.push_back(f->offset);
  }
  o.deleted = keystore.deletedEntries();
  return o;
}

// Texts are checked for ASCII a block of bytes at a time before any decoding: a byte of 0x80
// or above must be caught wherever it sits (in a 32-byte block, an 8-byte word or the tail),
// and then decide by full UTF-8 rules.
TEST(TextCheck, FindsNonAsciiBytesAtEveryPosition) {
  struct Insert {
    const char* name;
    std::vector<uint8_t> bytes;
    bool valid;
  };
  const std::vector<Insert> inserts = {
      {"lone 0xFF", {0xFF}, false},
      {"lone continuation", {0x80}, false},
      {"cut two-byte sequence", {0xC3}, false},
      {"surrogate", {0xED, 0xA0, 0x80}, false},
      {"e acute", {0xC3, 0xA9}, true},
      {"four-byte sequence", {0xF0, 0x9F, 0x98, 0x80}, true},
  };
  TypeRegistryImpl registry;
  for (size_t length : {0, 1, 7, 8, 9, 31, 32, 33, 40, 64, 71, 200}) {
    for (const Insert& insert : inserts) {
      for (size_t at = 0; at <= length; ++at) {
        std::vector<uint8_t> text(length, 'q');
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), insert.bytes.begin(),
                    insert.bytes.end());
        Bytes encoded = {4};
        const auto n = static_cast<uint32_t>(text.size());
        for (int k = 0; k < 4; ++k) encoded.push_back(static_cast<uint8_t>(n >> (8 * k)));
        encoded.insert(encoded.end(), text.begin(), text.end());
        BinaryReaderImpl reader(ByteView(encoded), registry);
        std::optional<Value> value;
        std::string error;
        try {
          value = reader.read();
        } catch (const FormatError& e) {
          error = e.what();
        }
        SCOPED_TRACE(std::string(insert.name) + " at " + std::to_string(at) + " of " +
                     std::to_string(length));
        if (insert.valid) {
          ASSERT_TRUE(value);
          EXPECT_EQ(value->as<std::string>(), std::string(text.begin(), text.end()));
        } else {
          EXPECT_FALSE(value);
          EXPECT_EQ(error, "Invalid UTF-8 byte sequence.");
        }
      }
    }
  }
}

TEST(SortedLoad, GivesTheIndexCountsAndOffsetOfInsertingFrameByFrame) {
  test::TestRegistry registry;
  TempDir dir;
  FileIo& io = FileIo::standard();
  for (const bool enciphered : {false, true}) {
    KestAesCipher cipherObject(key32());
    KestAesCipher* cipher = enciphered ? &cipherObject : nullptr;
    const Bytes good = sampleFile(registry, cipher);
    const uint32_t seed = cipher ? cipher->keyCrc() : 0;
    Bytes crcFlipped = good;
    crcFlipped[good.size() / 2] ^= 1;
    Bytes badKeyType = test::rawFrame({7, 1, 2, 3}, seed);
    // A String whose text is not UTF-8, in a frame whose CRC is right.
    const Bytes badText = {4, 2, 0, 0, 0, 0xC3, 0x28};
    Bytes badTextArea = badText;
    if (cipher) {
      badTextArea.resize(badText.size() + KestAesCipher::kMaxOverhead);
      badTextArea.resize(cipher->encrypt(badText, badTextArea));
    }
    const Bytes badTextFrame = test::rawFrame(test::cat({{1, 1, 't'}, badTextArea}), seed);
    const Bytes oddArea = test::rawFrame(test::cat({{1, 1, 'o'}, Bytes(32, 0x11)}), seed);
    const Bytes shortArea = test::rawFrame(test::cat({{1, 1, 'o'}, Bytes(20, 0x04)}), seed);
    struct Case {
      const char* name;
      Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"good", good},
        {"torn length 1", test::cat({good, {9}})},
        {"torn length 3", test::cat({good, {9, 0, 0}})},
        {"length 7", test::cat({good, {7, 0, 0, 0, 1, 2, 3, 4}})},
        {"length past the end", test::cat({good, {0xFF, 0xFF, 0, 0, 1, 1, 'k'}})},
        {"huge length", test::cat({good, {0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 'k', 0}})},
        {"bit flip inside", crcFlipped},
        {"good CRC, bad key type", test::cat({good, badKeyType, good})},
        {"good CRC, text not UTF-8", test::cat({good, badTextFrame, good})},
        // Enciphered: an area that deciphers to a bad padding, or is no whole block.
        {"good CRC, odd value area", test::cat({good, oddArea, good})},
        {"good CRC, short value area", test::cat({good, shortArea, good})},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (enciphered ? ", enciphered" : ""));
      const std::string path = dir.file("box.kest");
      test::writeFile(path, c.bytes);
      // Frame by frame, each inserted as it is read.
      const Outcome oneByOne = outcomeOf([&](Keystore& k) {
        return FrameHelper::framesFromBytes(
            c.bytes, [&](Frame&& f) { k.insert(k.makeFrame(std::move(f)), false); }, registry,
            cipher);
      });
      // From the file in windows of many sizes, some far smaller than a frame.
      for (const size_t window :
           {size_t{1}, size_t{8}, size_t{13}, size_t{64}, size_t{700}, FrameHelper::kReadWindow}) {
        SCOPED_TRACE(window);
        const int fd = io.open(path, FileIo::Mode::readWrite);
        const Outcome loaded = outcomeOf([&](Keystore& k) {
          return FrameHelper::framesFromFile(io, fd, k, registry, cipher, window);
        });
        io.close(fd);
        EXPECT_EQ(loaded.result, oneByOne.result);
        // A value that fails to decode ends the open: what the index holds then is not used.
        if (loaded.result.rfind("error", 0) == 0) continue;
        EXPECT_EQ(loaded.frames, oneByOne.frames);
        EXPECT_EQ(loaded.offsets, oneByOne.offsets);
        EXPECT_EQ(loaded.deleted, oneByOne.deleted);
      }
      const Outcome loaded = outcomeOf(
          [&](Keystore& k) { return FrameHelper::framesFromBytes(c.bytes, k, registry, cipher); });
      EXPECT_EQ(loaded.result, oneByOne.result);
      // Into an index that holds keys already, a load is the same inserts.
      if (c.bytes.empty() || loaded.result.rfind("error", 0) == 0) continue;
      Keystore twice;
      FrameHelper::framesFromBytes(c.bytes, twice, registry, cipher);
      FrameHelper::framesFromBytes(c.bytes, twice, registry, cipher);
      std::vector<Frame> frames;
      for (const auto& f : twice.frames()) frames.push_back(*f);
      EXPECT_EQ(frames, oneByOne.frames);
      EXPECT_EQ(twice.deletedEntries(), 2 * oneByOne.deleted + static_cast<int64_t>(frames.size()));
    }
  }
}

// Values read at open are the index's own Strings: equal, hashed, printed and copied as any
// String, and a frame held after its box and the cipher are gone, or after the box is cleared,
// still reads its text.
TEST(OpenedValues, AreOwnedStringsThatOutliveTheBoxAndAClear) {
  TempDir dir;
  auto textOf = [](int i) { return std::string(static_cast<size_t>(i * 13 % 90), 'a' + i % 26); };
  for (const bool enciphered : {false, true}) {
    SCOPED_TRACE(enciphered);
    const std::string name = enciphered ? "sealed" : "plain";
    FramePtr held;
    {
      KestImpl engine;
      engine.init(dir.path());
      auto cipher = enciphered ? std::make_shared<KestAesCipher>(key32()) : nullptr;
      auto box = engine.openBox<std::string>(name, cipher, false);
      for (int i = 0; i < 40; ++i) box->put(Key("k" + std::to_string(i + 10)), textOf(i));
      box->close();
      box = engine.openBox<std::string>(name, cipher, false);
      cipher.reset();
      int i = 0;
      for (const FramePtr& f : box->keystore().frames()) {
        SCOPED_TRACE(i);
        const std::string text = textOf(i);
        ASSERT_TRUE(f->value.is<std::string>());
        EXPECT_EQ(box->get(f->key), text);
        const Value copy = f->value;
        EXPECT_EQ(copy, f->value);
        EXPECT_EQ(f->value, Value(text));
        EXPECT_FALSE(f->value == Value(text + "x"));
        EXPECT_EQ(ValueHash{}(f->value), ValueHash{}(Value(text)));
        EXPECT_EQ(f->value.toString(), text);
        EXPECT_EQ(valueTypeName(f->value), "String");
        ++i;
      }
      EXPECT_EQ(i, 40);
      held = *box->keystore().frames().begin();
      EXPECT_EQ(box->clear(), 40u);
      EXPECT_EQ(test::readFile(dir.file(name + ".kest")).size(), 0u);
      EXPECT_EQ(held->value.text(), textOf(0));
      box->put(Key(std::string("after")), "clear");
      box->close();
      cipher = enciphered ? std::make_shared<KestAesCipher>(key32()) : nullptr;
      box = engine.openBox<std::string>(name, cipher, false);
      EXPECT_EQ(box->keys().size(), 1u);
      EXPECT_EQ(box->get(Key(std::string("after"))), "clear");
      box->close();
    }
    EXPECT_EQ(held->value.text(), textOf(0));
  }
}

TEST(ReusedWriterBuffer, WritesTheBytesAndCapacitiesOfAFreshOne) {
  test::TestRegistry registry;
  const Frame big = Frame::live(Key("big"), Value(std::string(20'000, 'x')));
  const Frame small = Frame::live(Key("a"), Value(std::string("hi")));
  {
    BinaryWriterImpl w(registry);
    w.writeFrame(big, nullptr);
    EXPECT_EQ(w.capacity(), 65536u);
  }
  // The next writer may get that buffer: it still starts at 4,096 and grows by the same rule,
  // and its bytes are only what it wrote.
  BinaryWriterImpl w(registry);
  EXPECT_EQ(w.capacity(), 4096u);
  w.writeFrame(small, nullptr);
  EXPECT_EQ(test::hexOf(w.toBytes()), "120000000101610402000000686915e35292");
  w.writeByteList(Bytes(4100, 3), false);
  EXPECT_EQ(w.capacity(), 16384u);
  EXPECT_EQ(w.toBytes().size(), 18u + 4100u);
  EXPECT_EQ(w.toBytes()[18 + 4099], 3);
}

std::string ivOf(KestAesCipher& cipher) {
  const Bytes plain = {1};
  Bytes area(plain.size() + KestAesCipher::kMaxOverhead);
  const size_t n = cipher.encrypt(plain, area);
  EXPECT_EQ(n, 32u);
  Bytes back(n);
  EXPECT_EQ(cipher.decrypt(ByteView(area.data(), n), back), 1u);
  EXPECT_EQ(back[0], 1);
  return std::string(area.begin(), area.begin() + KestAesCipher::kIvSize);
}

TEST(CipherIvs, NeverRepeatAcrossValuesAndCiphersWithOneKey) {
  KestAesCipher first(key32());
  KestAesCipher second(key32());
  std::set<std::string> seen;
  for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(seen.insert(ivOf(first)).second) << i;
  // A second box over the same key has a generator of its own, seeded on its own.
  for (int i = 0; i < 2'000; ++i) ASSERT_TRUE(seen.insert(ivOf(second)).second) << i;
  // Every IV is 16 fresh bytes, not a counter: each byte position takes many values.
  for (size_t pos = 0; pos < KestAesCipher::kIvSize; ++pos) {
    std::set<char> byteValues;
    for (const auto& iv : seen) byteValues.insert(iv[pos]);
    EXPECT_EQ(byteValues.size(), 256u) << pos;
  }
}

TEST(CipherIvs, AForkedChildDoesNotRepeatItsParentsIvs) {
  KestAesCipher cipher(key32());
  ivOf(cipher);  // the generator is seeded and holds IVs not yet handed out
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string ivs;
    for (int i = 0; i < 8; ++i) ivs += ivOf(cipher);
    const bool ok = write(fds[1], ivs.data(), ivs.size()) == static_cast<ssize_t>(ivs.size());
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  std::string childIvs(8 * KestAesCipher::kIvSize, '\0');
  size_t got = 0;
  while (got < childIvs.size()) {
    const ssize_t n = read(fds[0], childIvs.data() + got, childIvs.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, childIvs.size());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::set<std::string> parent;
  for (int i = 0; i < 8; ++i) parent.insert(ivOf(cipher));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(parent.count(childIvs.substr(i * KestAesCipher::kIvSize, KestAesCipher::kIvSize)), 0u)
        << i;
  }
}

// A box file of over 9 MiB, enciphered, opens with every key and value.
TEST(LargeOpen, ABoxOfManyMebibytesOpensWhole) {
  TempDir dir;
  auto cipher = std::make_shared<KestAesCipher>(key32());
  const std::string text(240, 'v');
  {
    KestImpl engine;
    engine.init(dir.path());
    auto box = engine.openBox<std::string>("large", cipher, false);
    std::vector<std::pair<Key, std::string>> entries;
    for (int i = 0; i < 40'000; ++i) entries.emplace_back(Key("k" + std::to_string(i)), text);
    box->putAll(entries);
    box->close();
  }
  KestImpl engine;
  engine.init(dir.path());
  auto box = engine.openBox<std::string>("large", cipher, false);
  EXPECT_EQ(box->keys().size(), 40'000u);
  EXPECT_EQ(box->get(Key("k39999")), text);
  EXPECT_EQ(box->get(Key("k0")), text);
  box->close();
}

}  // namespace
}  // namespace varnel::kest
