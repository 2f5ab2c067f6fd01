/*
 * Runs an engine view against a small app library and checks that its entry point is called once,
 * with the view as root, and that unusable libraries are refused before any call. The calls are
 * counted inside the library itself and read back through the dynamic loader, so the tests compare
 * with an earlier count. A second part checks that plugin keys and channel names can each be taken
 * only once.
 */
#include "engine/engine_view.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>

#include "engine/plugin_registry.h"

using namespace varnel;
using namespace varnel::engine;

namespace {

// RTLD_NOLOAD yields a handle only if the library is already in the process, so asking never loads
// it: 0 means not loaded, -1 loaded but without the counter. dlclose gives back just the reference
// taken here.
int testAppCalls() {
  void* handle = dlopen(VARNEL_TEST_APP_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!handle) return 0;
  auto calls = reinterpret_cast<int (*)()>(dlsym(handle, "varnel_test_app_calls"));
  int n = calls ? calls() : -1;
  dlclose(handle);
  return n;
}

class EngineViewLoading : public ::testing::Test {
 protected:
  void TearDown() override { ChannelRegistry::instance().reset(); }
};

}  // namespace

TEST_F(EngineViewLoading, RunCallsTheEntryPointOnceWithTheViewAsRoot) {
  // The library may still be loaded from an earlier test, so its count need not start at 0.
  const int before = testAppCalls();
  EngineView view(VARNEL_TEST_APP_LIBRARY);
  EXPECT_EQ(view.appLibraryPath(), VARNEL_TEST_APP_LIBRARY);
  ASSERT_TRUE(view.run());
  EXPECT_EQ(testAppCalls(), before + 1);
  // The entry point got this very view: it set its marks on it and placed a child inside.
  EXPECT_EQ(view.property("testAppCalls").toInt(), before + 1);
  EXPECT_NE(view.findChild<QLabel*>("testAppLabel"), nullptr);

  // A second run neither loads nor starts App again.
  EXPECT_FALSE(view.run());
  EXPECT_EQ(testAppCalls(), before + 1);
}

TEST_F(EngineViewLoading, MissingLibraryOrEntryPointIsRefusedWithoutCalling) {
  struct Case {
    const char* name;
    QString path;
  };
  const Case cases[] = {
      {"no such file", "/nonexistent/libApp.so"},
      {"not a library", QStringLiteral(__FILE__)},
      {"no entry point", VARNEL_NO_ENTRY_LIBRARY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = testAppCalls();
    EngineView view(c.path);
    EXPECT_FALSE(view.run());
    EXPECT_EQ(testAppCalls(), before);
    EXPECT_TRUE(view.children().isEmpty());
  }
}

TEST_F(EngineViewLoading, DefaultLibraryIsLibAppBesideTheProgram) {
  EngineView view;
  EXPECT_EQ(view.appLibraryPath(), QCoreApplication::applicationDirPath() + "/libApp.so");
}

TEST(PluginRegistry, EachKeyAndEachChannelIsRegisteredOnce) {
  // This test has no fixture, so it clears the shared registry itself, before and after.
  ChannelRegistry::instance().reset();
  PluginRegistry registry;
  auto& a = registry.registrarFor("a");
  a.addMethodChannel("ch/a", [](const std::string&, const Json&) -> Task<Json> { co_return 1; });
  a.addEventChannel("ch/a/events");
  EXPECT_THROW(registry.registrarFor("a"), std::logic_error);
  auto& b = registry.registrarFor("b");
  // The handlers would answer 1 and 2. The second is refused, and b must not list the channel
  // either.
  EXPECT_THROW(b.addMethodChannel(
                   "ch/a", [](const std::string&, const Json&) -> Task<Json> { co_return 2; }),
               std::logic_error);
  EXPECT_THROW(b.addEventChannel("ch/a/events"), std::logic_error);

  EXPECT_EQ(registry.keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(registry.registrar("a")->methodChannels(), (std::vector<std::string>{"ch/a"}));
  EXPECT_EQ(registry.registrar("a")->eventChannels(), (std::vector<std::string>{"ch/a/events"}));
  EXPECT_TRUE(registry.registrar("b")->methodChannels().empty());
  // The refused registration left the first handler in place.
  ASSERT_NE(ChannelRegistry::instance().methodHandler("ch/a"), nullptr);
  ChannelRegistry::instance().reset();
}
