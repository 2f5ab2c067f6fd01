// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "kest/kest.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "storage/kest_storage.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::errorText;
using varnel::test::runTask;

namespace {

class KestStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_kestDir.init());
  }

  static Bytes key(uint8_t fill) { return Bytes(32, fill); }

  test::TempKestDir m_kestDir;
};

}  // namespace

TEST_F(KestStorageTest, StoresTextValuesThatSurviveAReopen) {
  {
    KestStorage store("Messenger_Prefs", key(7));
    EXPECT_EQ(runTask(store.read("messenger/settings/locale")), std::nullopt);
    runTask(store.write("messenger/settings/locale", "de"));
    runTask(store.write("messenger/settings/theme_mode", "dark"));
    runTask(store.write("messenger/other", "ü ✓"));
    runTask(store.remove("messenger/settings/theme_mode"));
    runTask(store.remove("never/stored"));  // absent: no error
    runTask(store.flush());
    runTask(store.close());
    // A later operation opens the box again.
    EXPECT_EQ(runTask(store.read("messenger/settings/locale")), "de");
    runTask(store.close());
  }
  KestStorage reopened("messenger_prefs", key(7));
  EXPECT_EQ(runTask(reopened.read("messenger/settings/locale")), "de");
  EXPECT_EQ(runTask(reopened.read("messenger/settings/theme_mode")), std::nullopt);
  EXPECT_EQ(runTask(reopened.listKeys("messenger/settings/")),
            (std::vector<std::string>{"messenger/settings/locale"}));
  EXPECT_EQ(runTask(reopened.listKeys("")),
            (std::vector<std::string>{"messenger/other", "messenger/settings/locale"}));
  runTask(reopened.close());
}

TEST_F(KestStorageTest, ValuesAreEncryptedUnderTheKeyAndPlainWithoutOne) {
  auto fileText = [](KestStorage& store) {
    auto box = runTask(store.ensureOpen());
    std::ifstream in(box->backend().path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  KestStorage sealed("sealed", key(1));
  runTask(sealed.write("k", "secret-value-text"));
  runTask(sealed.flush());
  EXPECT_EQ(fileText(sealed).find("secret-value-text"), std::string::npos);
  runTask(sealed.close());

  KestStorage plain("plain", std::nullopt);
  runTask(plain.write("k", "plain-value-text"));
  runTask(plain.flush());
  EXPECT_NE(fileText(plain).find("plain-value-text"), std::string::npos);
  runTask(plain.close());
}

TEST_F(KestStorageTest, AFailedOpenStaysUntilClose) {
  std::string path;
  {
    KestStorage store("damaged", key(2));
    runTask(store.write("k", "v"));  // a single frame
    path = runTask(store.ensureOpen())->backend().path();
    runTask(store.close());
  }
  auto flipLastByte = [&] {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(-1, std::ios::end);
    const char last = static_cast<char>(file.get());
    file.seekp(-1, std::ios::end);
    file.put(static_cast<char>(last ^ 0x01));
  };
  flipLastByte();  // the only frame fails its checksum: nothing is repaired

  KestStorage store("damaged", key(2));
  const std::exception* first = nullptr;
  try {
    runTask(store.read("k"));
  } catch (const kest::KestError& e) {
    first = &e;
    EXPECT_STREQ(e.what(), "Wrong checksum in kest file. Box may be corrupted.");
  }
  ASSERT_NE(first, nullptr);
  // The same failure again, without a second open.
  for (const auto& later : {store.write("k", "w"), store.flush()}) {
    try {
      runTask(later);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(&e, first);
    }
  }
  EXPECT_FALSE(kest::Kest().isBoxOpen("damaged"));

  flipLastByte();
  runTask(store.close());  // forgets the failure: the next operation opens again
  EXPECT_EQ(runTask(store.read("k")), "v");
  runTask(store.close());
}

TEST_F(KestStorageTest, ListsIntegerKeysAsDecimalTextAndFailsOnAClosedBox) {
  KestStorage store("numbers", key(3));
  auto box = runTask(store.ensureOpen());
  box->put(kest::Key(int64_t{42}), "int key");
  runTask(store.write("7a", "text key"));
  EXPECT_EQ(runTask(store.listKeys("")), (std::vector<std::string>{"42", "7a"}));
  EXPECT_EQ(runTask(store.read("42")), std::nullopt);  // a text key, not the integer one

  box->close();  // closed under the store
  EXPECT_EQ(errorText<kest::KestError>(store.listKeys("")), "Box has already been closed.");
  runTask(store.close());
  EXPECT_EQ(runTask(store.listKeys("")), (std::vector<std::string>{"42", "7a"}));
  runTask(store.close());
}

TEST_F(KestStorageTest, RefusesKeysTheEngineCannotHoldBeforeReachingIt) {
  KestStorage store("wide", key(4));
  const std::string fits(255, 'k');
  runTask(store.write(fits, "ok"));
  const std::string wide = std::string(200, 'k') + std::string(28, '\0') + "ü" + "ü" + "üü" +
                           std::string(20, 'x');  // more than 255 bytes, fewer characters
  ASSERT_GT(wide.size(), 255u);
  EXPECT_THROW(runTask(store.write(wide, "x")), ArgumentError);
  EXPECT_THROW(runTask(store.read(wide)), ArgumentError);
  EXPECT_THROW(runTask(store.remove(wide)), ArgumentError);
  EXPECT_EQ(runTask(store.listKeys("")), (std::vector<std::string>{fits}));
  runTask(store.close());
  KestStorage reopened("wide", key(4));
  EXPECT_EQ(runTask(reopened.read(fits)), "ok");
  runTask(reopened.close());
}
