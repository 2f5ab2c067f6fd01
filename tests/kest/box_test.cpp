/*
 * Drives boxes through a KestImpl engine against real files in a temporary folder, and compares
 * what callers get back with what lies on disk. The usual path is to open a box, write, close it
 * and open it again, so that the second round of reads has to come from the file's frames and not
 * from memory. Closing matters here: while a box is open the engine hands out the same object
 * again, and a file changed underneath would not be read. Damage and half-finished states are made
 * by writing the .kest, .kestc or .lock files directly. Many expected failures are turned into
 * message text and compared as strings.
 */
#include "kest/box.h"

#include <gtest/gtest.h>

#include <system_error>

#include "core/errors.h"
#include "core/log_service.h"
#include "kest/adapter_values.h"
#include "kest/binary_reader.h"
#include "kest/file_io.h"
#include "kest/kest.h"
#include "kest/kest_list.h"
#include "kest_test_util.h"

namespace varnel::kest {
namespace {

using test::fileExists;
using test::readFile;
using test::writeFile;

// Runs the call and returns the text of the exception it threw, so a test can compare kind and
// message in one string. A call that succeeds yields "no error", which differs from the expected
// messages and so fails the comparison. Exception types without a handler here pass through to the
// test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const KestError& e) {
    return e.toString();
  } catch (const ArgumentError& e) {
    return e.toString();
  } catch (const std::system_error& e) {
    return std::string("system_error: ") + e.what();
  }
  return "no error";
}

// Searches the messages held by the shared LogService instance. An entry counts whichever box or
// test wrote it, so the part looked for should name the box or file concerned.
bool loggedContaining(const std::string& part) {
  for (const auto& e : LogService::instance().logs()) {
    if (e.message.find(part) != std::string::npos) return true;
  }
  return false;
}

// Gives each test its own folder and engine. The engine is declared after the folder and is
// therefore destroyed before it.
class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override { engine.init(dir.path()); }
  std::string data(const std::string& name) { return dir.file(name + ".kest"); }
  // The key is 32 copies of the seed. Two calls with the same seed make separate objects with
  // equal keys, which is what lets a box be reopened; another seed stands for the wrong key.
  std::shared_ptr<KestAesCipher> cipher(uint8_t seed = 1) {
    return std::make_shared<KestAesCipher>(Bytes(32, seed));
  }
  test::TempDir dir;
  KestImpl engine;
};

TEST_F(BoxTest, OpensOnceUnderTheLowerCasedName) {
  auto a = engine.openBox<std::string>("Settings");
  auto b = engine.openBox<std::string>("settings");
  // Compares the two pointers: the second open returns the box already open, not another box on
  // the same file.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->name(), "settings");
  EXPECT_TRUE(fileExists(data("settings")));
  EXPECT_TRUE(fileExists(dir.file("settings.lock")));
  EXPECT_TRUE(engine.isBoxOpen("SETTINGS"));
  a->close();
  EXPECT_FALSE(engine.isBoxOpen("settings"));
  // The lock file lives as long as the box is open, while the data file stays and keeps boxExists
  // true.
  EXPECT_FALSE(fileExists(dir.file("settings.lock")));
  EXPECT_TRUE(engine.boxExists("Settings"));
}

TEST_F(BoxTest, KeepsEveryWriteAcrossReopenWithAndWithoutCipher) {
  for (bool enciphered : {false, true}) {
    SCOPED_TRACE(enciphered);
    const std::string name = enciphered ? "secret" : "plain";
    auto key = enciphered ? cipher() : nullptr;
    auto box = engine.openBox<Value>(name, key, false);
    box->put(Key(std::string("s")), Value("text"));
    box->put(Key(int64_t{7}), Value(std::vector<int64_t>{1, 2, 3}));
    box->putAll({{Key(std::string("m")), Value(ValueMap{{Value("x"), Value(1.5)}})},
                 {Key(std::string("d")), Value(std::make_shared<DateTime>(5'000, true))},
                 {Key(std::string("gone")), Value(true)},
                 {Key(std::string("n")), Value()}});
    // The batch mixes a stored key with an absent one; the absent key must not stop the deletion
    // of the other.
    box->deleteAll({Key(std::string("gone")), Key(std::string("never"))});
    box->put(Key(std::string("s")), Value("text2"));
    box->close();

    box = engine.openBox<Value>(name, key, false);
    EXPECT_EQ(box->get(Key(std::string("s"))), Value("text2"));
    EXPECT_EQ(box->get(Key(int64_t{7})), Value(std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(box->get(Key(std::string("m"))), Value(ValueMap{{Value("x"), Value(1.5)}}));
    EXPECT_EQ(box->get(Key(std::string("d"))), Value(std::make_shared<DateTime>(5'000, true)));
    EXPECT_FALSE(box->get(Key(std::string("gone"))));
    // A stored null is an entry: get returns a filled optional holding a null Value, unlike the
    // deleted key above, whose optional is empty. The assertion comes first because the next line
    // dereferences the result.
    ASSERT_TRUE(box->get(Key(std::string("n"))));
    EXPECT_TRUE(box->get(Key(std::string("n")))->isNull());
    std::vector<Key> keys(box->keys().begin(), box->keys().end());
    // Keys come back in key order, not in the order they were written: the integer 7 before the
    // strings, although "s" was put first.
    EXPECT_EQ(keys, (std::vector<Key>{Key(int64_t{7}), Key(std::string("d")),
                                      Key(std::string("m")), Key(std::string("n")),
                                      Key(std::string("s"))}));
    box->close();
  }
}

// The value type is fixed by the open that created the box. Asking for another type fails through
// openBox and box alike, and the refused request leaves the open box usable.
TEST_F(BoxTest, HandsOutBoxesByNameAndValueType) {
  auto box = engine.openBox<std::string>("typed");
  EXPECT_EQ(errorOf([&] { engine.openBox<Value>("Typed"); }),
            "KestError: The box \"typed\" is already open and of type Box<String>.");
  EXPECT_EQ(errorOf([&] { engine.box<int64_t>("typed"); }),
            "KestError: The box \"typed\" is already open and of type Box<String>.");
  EXPECT_TRUE(box->isOpen());
  box->put(Key(std::string("k")), "v");
  EXPECT_EQ(engine.box<std::string>("typed")->get(Key(std::string("k"))), "v");
  box->close();
  EXPECT_EQ(errorOf([&] { engine.box<std::string>("typed"); }),
            "KestError: Box not found. Did you forget to call Kest.openBox()?");
}

TEST_F(BoxTest, ATypedBoxRefusesValuesOfAnotherType) {
  auto any = engine.openBox<Value>("mixed");
  any->putAll({{Key(std::string("n")), Value(5)}, {Key(std::string("null")), Value()},
               {Key(std::string("s")), Value("text")}});
  any->close();
  // Opening succeeds although the file holds an integer and a null, because the type is checked
  // when a value is read. The null comes out as an empty optional, whereas the integer throws.
  auto texts = engine.openBox<std::string>("mixed");
  EXPECT_EQ(texts->get(Key(std::string("s"))), "text");
  EXPECT_FALSE(texts->get(Key(std::string("null"))));
  try {
    texts->get(Key(std::string("n")));
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "type 'int' is not a subtype of type 'String'");
  }
  texts->close();
}

TEST_F(BoxTest, AClosedBoxRefusesEverything) {
  auto box = engine.openBox<std::string>("closed");
  box->put(Key(std::string("k")), "v");
  box->close();
  box->close();  // a second close does nothing
  const std::string closed = "KestError: Box has already been closed.";
  EXPECT_EQ(errorOf([&] { box->get(Key(std::string("k"))); }), closed);
  EXPECT_EQ(errorOf([&] { box->keys(); }), closed);
  EXPECT_EQ(errorOf([&] { box->put(Key(std::string("k")), "w"); }), closed);
  EXPECT_EQ(errorOf([&] { box->deleteKey(Key(std::string("k"))); }), closed);
  EXPECT_EQ(errorOf([&] { box->clear(); }), closed);
  EXPECT_EQ(errorOf([&] { box->compact(); }), closed);
  // Unlike the calls above, flush on a closed box reports a system_error and not the KestError
  // about a closed box.
  EXPECT_THROW(box->flush(), std::system_error);
}

TEST_F(BoxTest, NeedsAHomePath) {
  // This engine gets no init call and the calls pass no path. Opening reports that as a KestError,
  // while the existence check and the deletion report an invalid argument.
  KestImpl fresh;
  EXPECT_EQ(errorOf([&] { fresh.openBox<std::string>("x"); }),
            "KestError: You need to initialize Kest or provide a path to store the box.");
  EXPECT_EQ(errorOf([&] { fresh.boxExists("x"); }), "Invalid argument (path): Must not be null");
  EXPECT_EQ(errorOf([&] { fresh.deleteBoxFromDisk("x"); }),
            "Invalid argument (path): Must not be null");
}

TEST_F(BoxTest, TellsAndDeletesBoxFiles) {
  engine.deleteBoxFromDisk("nothing");  // no files: nothing to do
  EXPECT_FALSE(engine.boxExists("nothing"));

  // A lone lock file or compaction file is enough for a box to count as existing, even with no
  // data file and no content.
  writeFile(dir.file("stale.lock"), {});
  EXPECT_TRUE(engine.boxExists("stale"));
  writeFile(dir.file("half.kestc"), {});
  EXPECT_TRUE(engine.boxExists("half"));
  engine.deleteBoxFromDisk("stale");
  engine.deleteBoxFromDisk("half");
  EXPECT_FALSE(engine.boxExists("stale"));
  EXPECT_FALSE(engine.boxExists("half"));

  auto box = engine.openBox<std::string>("doomed");
  box->put(Key(std::string("k")), "v");
  box->close();
  // Closing has already removed the lock file, so the data file and this planted compaction file
  // are what the deletion finds. The upper-case name must lead to the lower-case files.
  writeFile(dir.file("doomed.kestc"), {1, 2, 3});
  engine.deleteBoxFromDisk("DOOMED");
  for (const char* ext : {".kest", ".kestc", ".lock"}) {
    EXPECT_FALSE(fileExists(dir.file(std::string("doomed") + ext))) << ext;
  }
}

TEST_F(BoxTest, DeletingAnOpenBoxRemovesItsCompactionFileToo) {
  auto box = engine.openBox<std::string>("open");
  box->put(Key(std::string("k")), "v");
  writeFile(dir.file("open.kestc"), {9, 9});  // left by a compaction that failed
  // Deleting by name while the box is open also closes it: the caller's own pointer then reports a
  // closed box, and the engine no longer lists the name.
  engine.deleteBoxFromDisk("open");
  EXPECT_FALSE(box->isOpen());
  EXPECT_FALSE(engine.isBoxOpen("open"));
  for (const char* ext : {".kest", ".kestc", ".lock"}) {
    EXPECT_FALSE(fileExists(dir.file(std::string("open") + ext))) << ext;
  }
  // Also through the box object, after it was closed.
  auto again = engine.openBox<std::string>("again");
  again->close();
  writeFile(dir.file("again.kestc"), {1});
  again->deleteFromDisk();
  EXPECT_FALSE(engine.boxExists("again"));
}

TEST_F(BoxTest, DeleteBoxFindsFilesBehindATrailingSlash) {
  writeFile(dir.file("slash.kest"), {});
  BackendManager manager(FileIo::standard());
  manager.deleteBox("slash", dir.path() + "/");
  EXPECT_FALSE(fileExists(dir.file("slash.kest")));
  KestImpl other;
  other.init(dir.path() + "/");
  auto box = other.openBox<std::string>("s2");
  EXPECT_TRUE(fileExists(dir.file("s2.kest")));
  box->close();
}

TEST_F(BoxTest, CleansUpAfterAnUnfinishedCompaction) {
  {
    auto box = engine.openBox<std::string>("both");
    box->put(Key(std::string("k")), "data file");
    box->close();
  }
  // With both files present the data file wins. These three bytes are dropped unread as content,
  // since a compaction that had finished would have replaced the data file.
  writeFile(dir.file("both.kestc"), {1, 2, 3});
  auto both = engine.openBox<std::string>("both");
  EXPECT_FALSE(fileExists(dir.file("both.kestc")));
  EXPECT_EQ(both->get(Key(std::string("k"))), "data file");
  both->close();

  // Moves a complete data file to the compaction name of another box, leaving that box without a
  // data file. This is the state in which the compaction file is the sole copy, so the open has to
  // rename it into place instead of deleting it.
  std::rename(data("both").c_str(), dir.file("only.kestc").c_str());
  testing::internal::CaptureStdout();
  auto only = engine.openBox<std::string>("only");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Restoring compacted file.\n");
  EXPECT_EQ(only->get(Key(std::string("k"))), "data file");
  EXPECT_TRUE(fileExists(data("only")));
  EXPECT_FALSE(fileExists(dir.file("only.kestc")));
  only->close();

  // With neither file present, opening creates an empty data file, which is enough for boxExists.
  auto fresh = engine.openBox<std::string>("fresh");
  EXPECT_TRUE(fresh->keys().empty());
  EXPECT_EQ(readFile(data("fresh")).size(), 0u);
  EXPECT_TRUE(engine.boxExists("fresh"));
  fresh->close();
}

TEST_F(BoxTest, WritesNothingForAbsentKeysAndCountsEqualOverwrites) {
  auto box = engine.openBox<std::string>("counts");
  box->putAll({{Key(std::string("a")), "1"}, {Key(std::string("b")), "2"}});
  const size_t size = readFile(data("counts")).size();
  // Deleting an absent key must neither append a frame nor raise the count that compaction is
  // decided on.
  box->deleteKey(Key(std::string("absent")));
  EXPECT_EQ(readFile(data("counts")).size(), size);
  EXPECT_EQ(box->keystore().deletedEntries(), 0);
  box->deleteAll({Key(std::string("absent")), Key(std::string("a"))});
  EXPECT_EQ(readFile(data("counts")).size(), size + 11);  // one deletion frame for "a"
  EXPECT_EQ(box->keystore().deletedEntries(), 1);
  // Equal values are not skipped: the put displaces the old frame, and the count goes from 1 for
  // the deletion to 2.
  box->put(Key(std::string("b")), "2");  // the same value again
  EXPECT_EQ(box->keystore().deletedEntries(), 2);
  box->close();
}

TEST_F(BoxTest, ClearEmptiesFileAndIndex) {
  auto box = engine.openBox<std::string>("clear");
  for (int k = 0; k < 5; ++k) box->put(Key(int64_t{k}), "v");
  box->put(Key(int64_t{0}), "w");
  auto keys = box->keys();  // a live view
  EXPECT_EQ(keys.size(), 5u);
  // The result counts entries, not frames: six puts went to the file, but key 0 was put twice, so
  // five entries are cleared. The displaced frame's count is reset as well.
  EXPECT_EQ(box->clear(), 5u);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(box->keystore().deletedEntries(), 0);
  EXPECT_EQ(readFile(data("clear")).size(), 0u);
  box->put(Key(int64_t{9}), "after");
  box->close();
  box = engine.openBox<std::string>("clear");
  EXPECT_EQ(box->keys().size(), 1u);
  EXPECT_EQ(box->get(Key(int64_t{9})), "after");
  box->close();
}

// A wrong key shows up as a checksum failure in the first frame. It must not be taken for a torn
// tail, because cutting there would empty a box that the right key can still read. The file
// therefore keeps its bytes with recovery off and on, and the lock is released so that the later
// open with the right key works.
TEST_F(BoxTest, AFailedOpenLeavesNothingBehind) {
  auto box = engine.openBox<std::string>("keyed", cipher(1), false);
  box->put(Key(std::string("k")), "v");
  box->close();
  const Bytes before = readFile(data("keyed"));
  for (bool recovery : {false, true}) {
    EXPECT_EQ(errorOf([&] { engine.openBox<std::string>("keyed", cipher(2), recovery); }),
              "KestError: Wrong checksum in kest file. Box may be corrupted.");
    EXPECT_FALSE(engine.isBoxOpen("keyed"));
    EXPECT_EQ(readFile(data("keyed")), before);
    EXPECT_FALSE(fileExists(dir.file("keyed.lock")));
  }
  box = engine.openBox<std::string>("keyed", cipher(1), false);
  EXPECT_EQ(box->get(Key(std::string("k"))), "v");
  box->close();
}

TEST_F(BoxTest, GeneratesFreshSecureKeys) {
  const Bytes a = engine.generateSecureKey();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, engine.generateSecureKey());
  // The generated length has to be one that the cipher's constructor accepts.
  EXPECT_NO_THROW(KestAesCipher{a});
}

TEST_F(BoxTest, ObjectListsResolveAgainstTheOpenBox) {
  auto objects = engine.openBox<Value>("objects");
  objects->putAll({{Key(int64_t{1}), Value("one")}, {Key(std::string("two")), Value(2)}});
  auto lists = engine.openBox<Value>("lists");
  // Key 3 does not exist in "objects". The list is stored while that box is open, and is closed
  // before it.
  auto list = std::make_shared<KestListImpl>(
      engine, "objects",
      std::vector<Key>{Key(std::string("two")), Key(int64_t{3}), Key(int64_t{1})});
  lists->put(Key(std::string("l")), Value(list));
  lists->close();
  objects->close();

  lists = engine.openBox<Value>("lists");
  auto read = lists->get(Key(std::string("l")))->as<Value::KestListPtr>();
  // Key 3 is already gone although "objects" is closed now, so the keys were filtered before this
  // read. The keys can be listed without the other box, while length needs it open.
  EXPECT_EQ(read->keys(), (std::vector<Key>{Key(std::string("two")), Key(int64_t{1})}));
  EXPECT_EQ(errorOf([&] { read->length(); }),
            "KestError: To use this list, you have to open the box \"objects\" first.");
  objects = engine.openBox<Value>("objects");
  auto fresh = engine.openBox<Value>("lists");  // the same open box: the list resolves now
  auto again = fresh->get(Key(std::string("l")))->as<Value::KestListPtr>();
  // The list keeps its own order, not key order: "two" comes first and gives 2, then key 1 gives
  // "one".
  ASSERT_EQ(again->length(), 2u);
  EXPECT_EQ(again->first().value, Value(2));
  EXPECT_EQ((*again)[1].value, Value("one"));
  objects->close();
  lists->close();
}

// Compaction: the threshold decides, the copied frames keep their bytes and get new offsets.
TEST_F(BoxTest, CompactsOnlyAboveTheThreshold) {
  struct Case {
    int keys, overwrites;
    bool compacts;
  };
  // The pairs sit on both sides of the limit. 60 of 400 and 75 of 500 are exactly 15 percent and
  // leave the file alone; one more overwrite, 61 or 76, goes above it and compacts.
  for (const auto& c : std::vector<Case>{{400, 60, false}, {400, 61, true}, {500, 75, false},
                                         {500, 76, true}}) {
    const std::string name = "c" + std::to_string(c.keys) + "_" + std::to_string(c.overwrites);
    SCOPED_TRACE(name);
    auto box = engine.openBox<Value>(name, cipher(), false);
    std::vector<std::pair<Key, Value>> initial;
    for (int k = 0; k < c.keys; ++k) initial.emplace_back(Key(int64_t{k}), Value("v" + std::to_string(k)));
    box->putAll(initial);
    for (int k = 0; k < c.overwrites; ++k) box->put(Key(int64_t{k}), Value("w" + std::to_string(k)));

    int64_t liveBytes = 0;
    // The sum of the live frames' lengths is the size a freshly compacted file must have. Any
    // displaced frame still in the file makes it larger.
    for (const auto& f : box->keystore().frames()) liveBytes += *f->length;
    const auto fileSize = static_cast<int64_t>(readFile(data(name)).size());
    if (c.compacts) {
      EXPECT_EQ(fileSize, liveBytes);
      EXPECT_EQ(box->keystore().deletedEntries(), 0);
    } else {
      EXPECT_GT(fileSize, liveBytes);
      EXPECT_EQ(box->keystore().deletedEntries(), c.overwrites);
    }
    // Every frame sits at its offset: its bytes decode to its key and value.
    const Bytes file = readFile(data(name));
    // Same key bytes as the default seed of cipher(), so it can decipher the frames the box wrote.
    KestAesCipher check(Bytes(32, 1));
    for (const auto& f : box->keystore().frames()) {
      // Has to hold before the cast below, where a negative offset would turn into a huge start
      // position.
      ASSERT_GE(f->offset, 0);
      // Limits the reader to this one frame's bytes, so a wrong offset or length cannot be hidden
      // by reading on into a neighbour. The offset in the file is passed to readFrame separately,
      // as the view itself starts at zero.
      BinaryReaderImpl r(ByteView(file).subspan(static_cast<size_t>(f->offset),
                                                static_cast<size_t>(*f->length)),
                         engine);
      auto back = r.readFrame(&check, f->offset);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->key, f->key);
      EXPECT_EQ(back->value, f->value);
    }
    // An append after the compaction must land at the end of the new, shorter file; reopening
    // shows whether it did, with one key more than the initial ones.
    box->put(Key(std::string("after")), Value("append"));
    box->close();
    box = engine.openBox<Value>(name, cipher(), false);
    EXPECT_EQ(box->keys().size(), static_cast<size_t>(c.keys + 1));
    EXPECT_EQ(box->get(Key(int64_t{0})), Value(c.overwrites > 0 ? "w0" : "v0"));
    // The last key is beyond the overwritten range in each case, so it still has its first value
    // and shows that untouched frames were copied.
    EXPECT_EQ(box->get(Key(int64_t{c.keys - 1})), Value("v" + std::to_string(c.keys - 1)));
    EXPECT_EQ(box->get(Key(std::string("after"))), Value("append"));
    box->close();
  }
}

TEST_F(BoxTest, CompactionLaysLiveFramesEndToEnd) {
  auto box = engine.openBox<std::string>("end2end");
  for (int k = 0; k < 100; ++k) box->put(Key(int64_t{k}), "first");
  // The values differ in length, from 6 to 12 characters, so the offsets checked below come out
  // right only if each one adds up the real lengths before it. Key 3, for example, holds
  // "secondxxx".
  for (int k = 0; k < 100; ++k) box->put(Key(int64_t{k}), "second" + std::string(k % 7, 'x'));
  box->compact();
  int64_t sum = 0;
  for (const auto& f : box->keystore().frames()) {  // key order is file order here
    // The sum starts at zero and grows by each frame's length, so this rules out a gap, an overlap
    // and a first frame that does not start the file.
    EXPECT_EQ(f->offset, sum);
    sum += *f->length;
  }
  EXPECT_EQ(static_cast<int64_t>(readFile(data("end2end")).size()), sum);
  box->close();
}

// A damaged tail is a torn final append: it is cut off, with or without crash recovery. Damage
// that may hide good data refuses the open and keeps the file as it is.
TEST_F(BoxTest, RecoversATornTailAndRefusesOtherDamage) {
  // Writes three frames through a real box and returns the file's bytes after closing. The damage
  // cases below start from these bytes under another box name, with an equal key.
  auto build = [&](const std::string& name) {
    auto box = engine.openBox<std::string>(name, cipher(), false);
    box->put(Key(std::string("a")), "first");
    box->put(Key(std::string("b")), "second");
    box->put(Key(std::string("c")), "third");
    box->close();
    return readFile(data(name));
  };
  const Bytes good = build("probe");
  // Reads the low two bytes of the first frame's little-endian length field: 0x30 and 0x00 would
  // give 48. That is enough below 65,536 bytes, and the assertion on the total size checks the
  // result.
  const size_t frameLength = good[0] | good[1] << 8;  // all three frames have the same length
  ASSERT_EQ(good.size(), 3 * frameLength);
  const size_t lastStart = 2 * frameLength;

  struct Case {
    const char* name;
    // Takes the bytes by value, so each case damages its own copy and the good file stays intact
    // for the next.
    std::function<Bytes(Bytes)> damage;
    bool recovers;
    size_t keptBytes;  // when it recovers
  };
  // A frame ends with its checksum, so flipping a bit in its last byte spoils it. Where the last
  // frame is hurt, two frames are kept; where stray bytes follow three good frames, three are
  // kept. The refused cases have good frames behind the damage, which a cut would lose. Putting
  // 0x7F in the third byte of the middle frame's length makes it at least 8,323,072, far past the
  // end of the file.
  const std::vector<Case> cases = {
      {"last frame lacks its final 2 bytes", [](Bytes b) { b.resize(b.size() - 2); return b; },
       true, lastStart},
      {"torn length field of 3 bytes", [](Bytes b) { b.insert(b.end(), {0x30, 0, 0}); return b; },
       true, 3 * frameLength},
      {"last frame's CRC fails", [](Bytes b) { b.back() ^= 0x01; return b; }, true, lastStart},
      {"zeros after the last frame", [](Bytes b) { b.resize(b.size() + 40, 0); return b; }, true,
       3 * frameLength},
      {"first frame's CRC fails", [&](Bytes b) { b[frameLength - 1] ^= 0x01; return b; }, false, 0},
      {"middle frame's CRC fails, a good frame follows",
       [&](Bytes b) { b[2 * frameLength - 1] ^= 0x01; return b; }, false, 0},
      {"middle frame's length runs past the end, a good frame follows",
       [&](Bytes b) { b[frameLength + 2] = 0x7F; return b; }, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "damaged";
    const Bytes damaged = c.damage(good);
    writeFile(data(name), damaged);
    // The capture must be ended before the next one starts. errorOf turns the expected exceptions
    // into text, so control reaches the line that ends it even when the open is refused.
    testing::internal::CaptureStdout();
    std::string error = errorOf([&] { engine.openBox<std::string>(name, cipher(), false); });
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.recovers) {
      EXPECT_EQ(error, "no error");
      // The line on standard output; the log's own console lines follow it.
      EXPECT_TRUE(out.rfind("Recovering corrupted box.\n", 0) == 0);
      EXPECT_TRUE(loggedContaining("[Kest] Damaged tail of " + data(name)));
      EXPECT_EQ(readFile(data(name)).size(), c.keptBytes);
      // Fetches the box that the open inside the lambda left registered with the engine.
      auto box = engine.box<std::string>(name);
      EXPECT_EQ(box->get(Key(std::string("a"))), "first");
      box->put(Key(std::string("d")), "appended");  // lands right after the kept frames
      EXPECT_EQ(box->keystore().get(Key(std::string("d")))->offset,
                static_cast<int64_t>(c.keptBytes));
      box->close();
      box = engine.openBox<std::string>(name, cipher(), false);
      EXPECT_EQ(box->get(Key(std::string("d"))), "appended");
      // Has to be closed before the next case: otherwise the engine would hand out this box again
      // and not read the newly written file.
      box->close();
    } else {
      EXPECT_EQ(error, "KestError: Wrong checksum in kest file. Box may be corrupted.");
      // Compares the whole content, not just the size, so a refused open may neither cut nor
      // rewrite anything.
      EXPECT_EQ(readFile(data(name)), damaged);
      EXPECT_FALSE(engine.isBoxOpen(name));
      // The same with crash recovery on.
      EXPECT_EQ(errorOf([&] { engine.openBox<std::string>(name, cipher(), true); }),
                "KestError: Wrong checksum in kest file. Box may be corrupted.");
      EXPECT_EQ(readFile(data(name)), damaged);
    }
  }
}

}  // namespace
}  // namespace varnel::kest
