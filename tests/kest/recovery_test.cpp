// Opening a box file whose end was torn by a crash: a torn frame of any size is cut off, damage
// that real frames follow refuses the open and leaves the file as it was; and the modes of the
// files a fresh data folder gets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kest/kest.h"
#include "kest_test_util.h"
#include "support/errors.h"

namespace varnel::kest {
namespace {

using test::readFile;
using test::writeFile;

constexpr const char* kRefused = "Wrong checksum in kest file. Box may be corrupted.";

Key k(const std::string& s) { return Key(s); }

// Text of `size` bytes that differs from one box to the next.
std::string bigText(size_t size, char salt) {
  std::string v(size, ' ');
  uint32_t x = static_cast<uint32_t>(salt) * 2654435761u;
  for (char& c : v) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 27) % 26);
  }
  return v;
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override { engine.init(dir.path()); }
  std::string data(const std::string& name) { return dir.file(name + ".kest"); }

  // A box of two small frames, one of `bigSize` bytes of value and, when `thenSmall`, one more
  // small frame after it. Returns the file and where the big frame starts and how long it is.
  struct Built {
    Bytes file;
    size_t bigStart;
    size_t bigLength;
    size_t smallLength;
  };
  Built build(std::shared_ptr<KestAesCipher> cipher, size_t bigSize, bool thenSmall) {
    auto box = engine.openBox<std::string>("built", cipher, false);
    box->put(k("a"), "first");
    box->put(k("b"), "second");
    box->put(k("big"), bigText(bigSize, static_cast<char>(bigSize % 251)));
    if (thenSmall) box->put(k("c"), "third");
    const Frame* big = box->keystore().get(k("big"));
    Built b{{},
            static_cast<size_t>(big->offset),
            static_cast<size_t>(*big->length),
            static_cast<size_t>(*box->keystore().get(k("a"))->length)};
    box->close();
    b.file = readFile(data("built"));
    engine.deleteBoxFromDisk("built");
    return b;
  }

  // Opens `file` as box "probe" the way the app does (crash recovery off); the error's text, or
  // "" when it opened.
  std::string open(const Bytes& file, std::shared_ptr<KestAesCipher> cipher,
                   bool crashRecovery = false) {
    writeFile(data("probe"), file);
    testing::internal::CaptureStdout();
    const std::string error = varnel::test::errorOf<KestError>(
        [&] { engine.openBox<std::string>("probe", cipher, crashRecovery); });
    testing::internal::GetCapturedStdout();
    return error == "<no error>" ? "" : error;
  }

  // A refused open must leave the file byte for byte, with or without crash recovery.
  void expectRefusedUntouched(const Bytes& file, std::shared_ptr<KestAesCipher> cipher) {
    for (bool recovery : {false, true}) {
      SCOPED_TRACE(recovery ? "crash recovery on" : "crash recovery off");
      EXPECT_NE(open(file, cipher, recovery).find(kRefused), std::string::npos);
      EXPECT_FALSE(engine.isBoxOpen("probe"));
      EXPECT_TRUE(readFile(data("probe")) == file) << "the refused file was changed";
    }
  }

  test::TempDir dir{true};  // files of megabytes, rewritten many times
  KestImpl engine;
  std::shared_ptr<KestAesCipher> key1 = std::make_shared<KestAesCipher>(Bytes(32, 1));
};

// A kill part-way through the write of the last frame, whatever its size and wherever the write
// stopped: the frame is cut off and the frames before it are all there. Beside it, damage that
// later good frames show to be damage, not a torn end, still refuses the open untouched.
TEST_F(Recovery, ATornLastFrameOfAnySizeIsCutAndOtherDamageRefused) {
  const std::vector<size_t> sizes = {1 << 10, 1 << 20, 4 << 20, 8 << 20};
  for (bool withCipher : {false, true}) {
    const auto cipher = withCipher ? key1 : nullptr;
    for (size_t size : sizes) {
      SCOPED_TRACE(std::string(withCipher ? "cipher, " : "no cipher, ") + std::to_string(size) +
                   " bytes");
      const Built last = build(cipher, size, false);
      ASSERT_EQ(last.file.size(), last.bigStart + last.bigLength);
      for (int percent : {10, 50, 90}) {
        SCOPED_TRACE(std::to_string(percent) + "% written");
        Bytes torn = last.file;
        torn.resize(last.bigStart + last.bigLength * percent / 100);
        ASSERT_EQ(open(torn, cipher), "");
        EXPECT_EQ(readFile(data("probe")).size(), last.bigStart);
        auto box = engine.box<std::string>("probe");
        EXPECT_EQ(box->get(k("a")), "first");
        EXPECT_EQ(box->get(k("b")), "second");
        EXPECT_FALSE(box->get(k("big")));
        box->put(k("after"), "appended");
        box->close();
        box = engine.openBox<std::string>("probe", cipher, false);
        EXPECT_EQ(box->get(k("after")), "appended");
        box->close();
      }

      const Built middle = build(cipher, size, true);
      struct Refusal {
        const char* name;
        std::function<void(Bytes&)> damage;
      };
      const std::vector<Refusal> refusals = {
          {"a bit flipped in a small middle frame",
           [&](Bytes& f) { f[middle.smallLength + 6] ^= 0x10; }},
          {"a bit flipped in the big middle frame",
           [&](Bytes& f) { f[middle.bigStart + middle.bigLength / 2] ^= 0x01; }},
          {"good frames after a length field that runs past the end",
           [&](Bytes& f) { f[middle.bigStart + 3] = 0x7F; }},
          {"good frames after a length field that stops short",
           [&](Bytes& f) { f[middle.bigStart] ^= 0x40; }},
          {"a bit flipped in a small middle frame and a torn last frame",
           [&](Bytes& f) {
             f[middle.smallLength + 6] ^= 0x10;
             f.resize(f.size() - 3);
           }},
      };
      for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        Bytes damaged = middle.file;
        r.damage(damaged);
        expectRefusedUntouched(damaged, cipher);
      }
    }
  }
}

// The value of a box without a cipher is in the clear and may hold anything, frames included.
// A torn frame whose payload holds good frames that end exactly where the write stopped is still
// a torn frame: its own header states its length.
TEST_F(Recovery, FramesInsideATornValueAreNotTakenForGoodFrames) {
  auto stringFrame = [](const std::string& key, const Bytes& value) {
    Bytes body{1, static_cast<uint8_t>(key.size())};
    body.insert(body.end(), key.begin(), key.end());
    body.push_back(4);
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(value.size() >> (8 * i)));
    body.insert(body.end(), value.begin(), value.end());
    return test::rawFrame(body);
  };
  const Bytes first = stringFrame("a", Bytes{'o', 'k'});
  const Bytes inner = test::cat({stringFrame("x", Bytes(300, 'x')), stringFrame("y", Bytes{'y'})});
  const Bytes filler(5000, 'f');
  const Bytes big = stringFrame("big", test::cat({filler, inner, filler}));
  Bytes file = test::cat({first, big});
  // The write stopped right after the inner frames.
  file.resize(first.size() + big.size() - filler.size() - 4);
  ASSERT_EQ(open(file, nullptr), "");
  EXPECT_EQ(readFile(data("probe")).size(), first.size());
  auto box = engine.box<std::string>("probe");
  EXPECT_EQ(box->get(k("a")), "ok");
  EXPECT_FALSE(box->get(k("x")));
  EXPECT_FALSE(box->get(k("y")));
  box->close();
}

// A crash during a box's very first write leaves a file whose only frame runs past its end: the
// box opens empty. A complete first frame that fails its CRC, the mark of a wrong key, is never
// cut.
TEST_F(Recovery, ATornOnlyFrameOpensEmptyAndAWrongKeyStillRefuses) {
  auto box = engine.openBox<std::string>("one", key1, false);
  box->put(k("k"), bigText(10000, 'o'));
  box->close();
  const Bytes whole = readFile(data("one"));
  engine.deleteBoxFromDisk("one");

  for (size_t kept : {size_t{2}, size_t{4}, whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(kept);
    const Bytes torn(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(kept));
    ASSERT_EQ(open(torn, key1), "");
    EXPECT_EQ(readFile(data("probe")).size(), 0u);
    auto opened = engine.box<std::string>("probe");
    EXPECT_EQ(opened->keys().size(), 0u);
    opened->put(k("fresh"), "start");
    opened->close();
    opened = engine.openBox<std::string>("probe", key1, false);
    EXPECT_EQ(opened->get(k("fresh")), "start");
    opened->close();
  }

  // Bytes that are no frame's start are damage, not a torn first write.
  const std::string garbage = "damaged beyond repair";
  expectRefusedUntouched(Bytes(garbage.begin(), garbage.end()), key1);

  const auto otherKey = std::make_shared<KestAesCipher>(Bytes(32, 2));
  expectRefusedUntouched(whole, otherKey);
  ASSERT_EQ(open(whole, key1), "");  // the right key still reads it
  EXPECT_EQ(engine.box<std::string>("probe")->get(k("k")), bigText(10000, 'o'));
  engine.box<std::string>("probe")->close();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(BoxFileModes, AFreshDataFolderAndItsFilesArePrivate) {
  test::TempDir base;
  const std::string parent = base.file("fresh");
  const std::string home = parent + "/data";
  const mode_t saved = ::umask(022);
  KestImpl engine;
  engine.init(home);
  auto box = engine.openBox<std::string>("private", nullptr, false);
  for (int i = 0; i < 10; ++i) box->put(Key(int64_t{i % 2}), "v" + std::to_string(i));
  EXPECT_EQ(modeOf(parent), 0700u);
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(modeOf(home + "/private.kest"), 0600u);
  EXPECT_EQ(modeOf(home + "/private.lock"), 0600u);
  box->compact();  // the compaction file becomes the data file
  EXPECT_EQ(modeOf(home + "/private.kest"), 0600u);
  box->close();
  ::umask(saved);
}

}  // namespace
}  // namespace varnel::kest
