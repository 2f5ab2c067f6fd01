#include "engine/channels.h"

#include <gtest/gtest.h>

#include "core/async/async.h"
#include "support/async_test.h"

using namespace varnel;
using namespace varnel::engine;

namespace {

class Channels : public ::testing::Test {
 protected:
  void TearDown() override { ChannelRegistry::instance().reset(); }
};

Task<Json> echoLater(std::string method, Json args) {
  co_await async::delay(1);
  if (method == "fail") throw PlatformException("-34018", "missing entitlement", Json{{"x", 1}});
  co_return Json{{"method", method}, {"args", args}};
}

}  // namespace

TEST_F(Channels, MethodCallRepliesValueOrPlatformError) {
  ChannelRegistry::instance().setMethodHandler("varnel/keychain", echoLater);
  MethodChannel ch("varnel/keychain");
  auto value = test::runTask(ch.invoke("read", Json{{"key", "k"}}));
  EXPECT_EQ(value["method"], "read");
  EXPECT_EQ(value["args"]["key"], "k");
  try {
    test::runTask(ch.invoke("fail"));
    FAIL() << "expected a platform error";
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), "-34018");
    EXPECT_EQ(e.message(), "missing entitlement");
    EXPECT_EQ(e.details()["x"], 1);
  }
}

TEST_F(Channels, UnregisteredChannelAndThrowingHandlerAnswerAsErrors) {
  EXPECT_THROW(test::runTask(MethodChannel("nobody").invoke("x")), MissingPluginException);
  ChannelRegistry::instance().setMethodHandler(
      "sync",
      [](const std::string&, const Json&) -> Task<Json> { throw PlatformException("bad"); });
  auto t = MethodChannel("sync").invoke("x");
  EXPECT_THROW(test::runTask(t), PlatformException);
}

TEST_F(Channels, EventsReachListenersUntilTheyCancelAndActivationFollowsListeners) {
  std::vector<bool> activations;
  ChannelRegistry::instance().setEventActivation("scanner",
                                                 [&](bool on) { activations.push_back(on); });
  std::vector<Json> a, b;
  std::vector<std::string> errors;
  auto subA = EventChannel("scanner").listen(
      {[&](const Json& e) { a.push_back(e); },
       [&](const PlatformException& e) { errors.push_back(e.code()); }});
  {
    auto subB = EventChannel("scanner").listen({[&](const Json& e) { b.push_back(e); }, nullptr});
    ChannelRegistry::instance().emitEvent("scanner", "code-1");
  }
  ChannelRegistry::instance().emitEvent("scanner", "code-2");
  ChannelRegistry::instance().emitError("scanner", PlatformException("camera"));
  subA.cancel();
  ChannelRegistry::instance().emitEvent("scanner", "code-3");
  EXPECT_EQ(a, (std::vector<Json>{"code-1", "code-2"}));
  EXPECT_EQ(b, (std::vector<Json>{"code-1"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"camera"}));
  EXPECT_EQ(activations, (std::vector<bool>{true, false}));
}
