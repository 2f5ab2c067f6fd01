/*
 * Exercises message passing over named channels, where one process-wide registry links handlers
 * and listeners to the channel objects that use them. Method calls produce tasks that runTask
 * drives to a value or an exception, whereas emitted events and errors are expected to reach
 * listeners before the emit returns, so those results are asserted straight away. The later tests
 * concern lifetimes: arguments, closures and subscriptions that go away while a call or an
 * emission is still in progress.
 */
#include "engine/channels.h"

#include <gtest/gtest.h>

#include "core/async/async.h"
#include "support/async_test.h"

using namespace varnel;
using namespace varnel::engine;

namespace {

class Channels : public ::testing::Test {
 protected:
  // The registry outlives each test, so without this reset a later test could find callbacks that
  // refer to locals of a finished test body.
  void TearDown() override { ChannelRegistry::instance().reset(); }
};

// Parameters are taken by value, so the coroutine frame owns them across the delay. The "fail"
// error is thrown after that suspension and therefore arrives through the task.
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
  // This lambda has no co_ keyword, so it is a plain function that throws during the call itself,
  // before any task exists.
  ChannelRegistry::instance().setMethodHandler(
      "sync",
      [](const std::string&, const Json&) -> Task<Json> { throw PlatformException("bad"); });
  // Invoked outside EXPECT_THROW: the exception has to be held in the task until it is run. The
  // temporary channel is already gone by then.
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
    // Leaving the block destroys subB, which ends its subscription, so b gets "code-1" but not
    // "code-2".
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
  // Only the first listener's arrival and the last one's departure are reported; subB coming and
  // going in between adds no entry.
  EXPECT_EQ(activations, (std::vector<bool>{true, false}));
}

TEST_F(Channels, HandlerArgumentsAndClosureLiveAcrossItsSuspensions) {
  // Handlers written the natural way: references to the method and arguments, and captures,
  // all read after a suspension.
  ChannelRegistry::instance().setMethodHandler(
      "byref", [](const std::string& method, const Json& args) -> Task<Json> {
        co_await async::delay(1);
        co_return Json{{"method", method}, {"args", args}};
      });
  const std::string longKey(200, 'k');
  // The method string and Json are temporaries that die with this statement, before runTask, so
  // the pending call must keep its own copies.
  auto reply = MethodChannel("byref").invoke(std::string("read-") + longKey,
                                             Json{{"key", longKey}, {"list", {1, 2, 3}}});
  auto value = test::runTask(reply);
  EXPECT_EQ(value["method"], "read-" + longKey);
  EXPECT_EQ(value["args"]["key"], longKey);

  // The handler is replaced while a call is suspended inside it: the running closure stays.
  const std::string prefix(100, 'p');
  // The coroutine reads prefix through the closure object, so a call in flight must keep that
  // closure alive after removal.
  ChannelRegistry::instance().setMethodHandler(
      "swapped", [prefix](const std::string& method, const Json&) -> Task<Json> {
        co_await async::delay(1);
        co_return prefix + method;
      });
  auto inFlight = MethodChannel("swapped").invoke("x");
  ChannelRegistry::instance().removeMethodHandler("swapped");
  EXPECT_EQ(test::runTask(inFlight), prefix + "x");
}

TEST_F(Channels, AListenerCancelledDuringAnEmitIsNotCalledAfterwards) {
  // B's owner goes away while A handles the same event; B must not run on the dead owner.
  struct Screen {
    std::vector<Json> seen;
    // Declared after seen, so it is destroyed first and the subscription ends before the vector
    // its callback writes to.
    EventSubscription sub;
  };
  auto screen = std::make_unique<Screen>();
  std::vector<Json> a;
  // A subscribes first and so handles "offer" before the screen's listener. Its reset destroys the
  // screen's subscription in mid-emission; on "answer" the reset does nothing.
  auto subA = EventChannel("webrtc").listen({[&](const Json& e) {
                                               a.push_back(e);
                                               screen.reset();
                                             },
                                             nullptr});
  Screen* raw = screen.get();
  screen->sub =
      EventChannel("webrtc").listen({[raw](const Json& e) { raw->seen.push_back(e); }, nullptr});
  ChannelRegistry::instance().emitEvent("webrtc", "offer");
  ChannelRegistry::instance().emitEvent("webrtc", "answer");
  EXPECT_EQ(a, (std::vector<Json>{"offer", "answer"}));
  EXPECT_EQ(screen, nullptr);

  // A listener that cancels itself mid-call keeps its own state until it returns; one that
  // resets the registry ends the emission.
  auto self = std::make_unique<EventSubscription>();
  std::vector<std::string> log;
  const std::string tag(64, 't');
  *self = EventChannel("scan").listen({[&, tag](const Json&) {
                                         self.reset();
                                         log.push_back(tag);
                                       },
                                       nullptr});
  auto later = EventChannel("scan").listen({[&](const Json&) { log.push_back("later"); },
                                            [&](const PlatformException&) {
                                              ChannelRegistry::instance().reset();
                                            }});
  // Has no event callback, so "code" must pass it by.
  auto last = EventChannel("scan").listen({nullptr, [&](const PlatformException&) {
                                             log.push_back("after reset");
                                           }});
  ChannelRegistry::instance().emitEvent("scan", "code");
  ChannelRegistry::instance().emitError("scan", PlatformException("camera"));
  // "code" logs tag, then "later". For the error, self is gone and the second listener resets the
  // registry, so "after reset" is never logged.
  EXPECT_EQ(log, (std::vector<std::string>{tag, "later"}));
}
