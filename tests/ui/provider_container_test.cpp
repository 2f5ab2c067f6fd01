// The container's promises: lazy single values, watch-rebuild with disposal, listeners for later
// changes only, overrides, asynchronous values and auto-disposed family members.
#include "ui/provider_container.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/async/async.h"
#include "core/async/task.h"
#include "support/async_test.h"

namespace varnel::ui {
namespace {

// generation takes the count in counters.services at creation, so it tells which factory run made
// the instance; base is the baseProvider value seen in that run.
struct Service {
  int generation;
  int base;
};

// Factory runs and disposals, which let a test tell a kept value from a rebuilt one. services is
// shared by serviceProvider, readerProvider and greetingProvider, so it is no single provider's
// count once a test uses more than one of them.
struct Counters {
  int services = 0;
  int holders = 0;
  int disposed = 0;
  int drafts = 0;
};
// Global because the provider factories capture nothing; the fixture's SetUp resets it, so counts
// start at zero in each test.
Counters counters;

const StateProvider<int> baseProvider("baseProvider", [](Ref&) { return 10; });

// watch both reads the value and records the dependency; that record is what makes a later change
// of baseProvider discard this service.
const Provider<std::shared_ptr<Service>> serviceProvider("serviceProvider", [](Ref& ref) {
  return std::make_shared<Service>(Service{++counters.services, ref.watch(baseProvider)});
});

// Reads base without a dependency.
const Provider<std::shared_ptr<Service>> readerProvider("readerProvider", [](Ref& ref) {
  return std::make_shared<Service>(Service{++counters.services, ref.read(baseProvider)});
});

class Holder : public StateNotifier<std::string> {
 public:
  explicit Holder(int base) : StateNotifier("base " + std::to_string(base)) { ++counters.holders; }
  void rename(std::string s) { setState(std::move(s)); }

 protected:
  // Counts disposal, not destruction: a test that still holds a shared_ptr keeps the object alive
  // after the container has disposed it.
  void onDispose() override { ++counters.disposed; }
};

const NotifierProvider<Holder, std::string> holderProvider("holderProvider", [](Ref& ref) {
  return std::make_shared<Holder>(ref.watch(baseProvider));
});

struct Account {
  std::string userId;
  int unread = 0;
  bool operator==(const Account&) const = default;
};
const StateProvider<Account> accountProvider("accountProvider", [](Ref&) { return Account{}; });

// Depends on the user id only.
const Provider<std::string> greetingProvider("greetingProvider", [](Ref& ref) {
  ++counters.services;
  // The selector narrows the dependency to userId, so a change of unread alone does not run this
  // factory again.
  return "hi " + ref.watch(accountProvider, [](const Account& a) { return a.userId; });
});

const FutureProvider<int> laterProvider("laterProvider", [](Ref& ref) -> Task<int> {
  // Watched before the coroutine starts, while the factory is still running; the body captures the
  // plain int and never touches ref after its suspension.
  const int base = ref.watch(baseProvider);
  auto body = [base]() -> Task<int> {
    co_await async::delay(1);
    if (base < 0) throw std::runtime_error("negative");
    co_return base * 2;
  };
  // A coroutine lambda's captures live in the closure object, not in the coroutine frame. A local
  // closure would be gone when the factory returns, while the body still needs base after the
  // delay, so the closure is handed over by move.
  return async::detail::invokeOwned(std::move(body));
});

// Refuses a negative base before any asynchronous work starts.
const FutureProvider<int> strictProvider("strictProvider", [](Ref& ref) -> Task<int> {
  const int base = ref.watch(baseProvider);
  // Thrown by the factory itself, before there is a task that could carry the error.
  if (base < 0) throw std::invalid_argument("negative base");
  return Task<int>::fromValue(base);
});

// The argument identifies the value: each call of draftFamily("a") names the same member. drafts
// counts computations across all members.
const FutureProviderFamily<std::string, std::string> draftFamily(
    "draftFamily", [](Ref& ref, const std::string& id) -> Task<std::string> {
      ++counters.drafts;
      return Task<std::string>::fromValue(id + "@" + std::to_string(ref.watch(baseProvider)));
    });

// A holder with work in flight: it awaits an answer, then publishes it.
bool slowHolderAlive = false;
// Set when load resumes after the holder's destructor has run. Both flags live outside the class
// because reading a member of a destroyed holder would be undefined behaviour.
bool resumedIntoDeadHolder = false;
// One alive flag serves all instances, so it is meaningful only while a single holder exists; a
// second one would set it to true again.
class SlowHolder : public StateNotifier<std::string> {
 public:
  explicit SlowHolder(int base) : StateNotifier(std::to_string(base)) { slowHolderAlive = true; }
  ~SlowHolder() override { slowHolderAlive = false; }
  // The suspended frame refers to the holder only through this, so something else has to keep it
  // alive until the answer comes. The completer is taken by value and therefore lives in the
  // frame. After resuming, mounted() decides whether the text is still published or dropped.
  Task<void> load(std::shared_ptr<async::Completer<std::string>> answer) {
    std::string text = co_await answer->task();
    if (!slowHolderAlive) resumedIntoDeadHolder = true;
    if (mounted()) setState(std::move(text));
  }
};

const NotifierProvider<SlowHolder, std::string> slowHolderProvider(
    "slowHolderProvider",
    [](Ref& ref) { return std::make_shared<SlowHolder>(ref.watch(baseProvider)); });

class ProviderContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { counters = {}; }
};

TEST_F(ProviderContainerTest, CreatesLazilyAndKeepsOneInstance) {
  ProviderContainer c;
  EXPECT_FALSE(c.exists(serviceProvider));
  EXPECT_EQ(counters.services, 0);
  auto a = c.read(serviceProvider);
  auto b = c.read(serviceProvider);
  EXPECT_TRUE(c.exists(serviceProvider));
  // Compares shared_ptrs, so this asks for the same object, not for equal contents.
  EXPECT_EQ(a, b);
  EXPECT_EQ(counters.services, 1);
  // Two containers are two root scopes.
  ProviderContainer other;
  EXPECT_NE(other.read(serviceProvider), a);
}

TEST_F(ProviderContainerTest, WatchedChangeDiscardsAndRecreatesOnNextUse) {
  ProviderContainer c;
  auto first = c.read(serviceProvider);
  auto reader = c.read(readerProvider);
  EXPECT_EQ(first->base, 10);
  c.set(baseProvider, 11);
  // The watcher is gone until used again; the reader has no dependency and stays.
  EXPECT_FALSE(c.exists(serviceProvider));
  EXPECT_EQ(c.read(readerProvider), reader);
  auto second = c.read(serviceProvider);
  // first is still held here, so the new service cannot have reused its address and the comparison
  // is meaningful.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->base, 11);
  // Setting the same value again is no change.
  c.set(baseProvider, 11);
  EXPECT_EQ(c.read(serviceProvider), second);
}

TEST_F(ProviderContainerTest, WatchedChangeDisposesStateHolderAndListenersSeeTheNewOne) {
  ProviderContainer c;
  std::vector<std::pair<std::string, std::string>> seen;
  auto sub = c.listen(holderProvider, [&](const std::string& prev, const std::string& next) {
    seen.emplace_back(prev, next);
  });
  // This pointer keeps the old holder alive past its disposal, which makes the mounted() and
  // rename() calls further down valid.
  auto holder = c.notifier(holderProvider);
  holder->rename("renamed");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("base 10"), std::string("renamed")));

  // The old holder is disposed and a second one built within this call, so the counts and the
  // report can be checked without turning the event loop.
  c.set(baseProvider, 12);
  EXPECT_EQ(counters.disposed, 1);
  EXPECT_FALSE(holder->mounted());
  EXPECT_EQ(counters.holders, 2);
  // Someone listens, so the new holder exists at once and its state was reported.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::make_pair(std::string("renamed"), std::string("base 12")));
  // The old holder can no longer publish.
  holder->rename("stale");
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(c.read(holderProvider), "base 12");
}

TEST_F(ProviderContainerTest, DisposedStateHolderOutlivesTheWorkItStarted) {
  slowHolderAlive = false;
  resumedIntoDeadHolder = false;
  ProviderContainer c;
  auto answer = std::make_shared<async::Completer<std::string>>();
  // Declared outside the block so that the task outlives the test's own pointer to the holder.
  std::optional<Task<void>> work;
  {
    // This pointer ends with the block. If the holder survives its disposal until load resumes, it
    // is not the test that kept it alive.
    auto holder = c.notifier(slowHolderProvider);
    work = holder->load(answer);
  }
  ASSERT_FALSE(work->isReady());
  // Nobody listens: the watched change discards the holder while its load is suspended.
  c.set(baseProvider, 12);
  EXPECT_FALSE(c.exists(slowHolderProvider));
  // load now continues in a disposed holder: the object must still exist, but mounted() is false,
  // so "late" is not published.
  answer->complete("late");
  test::runTask(*work);
  EXPECT_FALSE(resumedIntoDeadHolder);
  // The late answer went nowhere: the new holder starts from its own state.
  EXPECT_EQ(c.read(slowHolderProvider), "12");
}

TEST_F(ProviderContainerTest, ListenReportsLaterChangesOnlyWithPreviousAndNext) {
  ProviderContainer c;
  // Set before listening, so 1 appears only as the previous value of the first report.
  c.set(baseProvider, 1);
  std::vector<std::pair<int, int>> seen;
  auto sub = c.listen(baseProvider, [&](int prev, int next) { seen.emplace_back(prev, next); });
  EXPECT_TRUE(seen.empty());  // not for the value it found
  c.set(baseProvider, 2);
  c.set(baseProvider, 2);
  c.update(baseProvider, [](int v) { return v + 1; });
  // The second set to 2 changes nothing and is not reported; update then turns 2 into 3. Three
  // calls give two reports.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 2}, {2, 3}}));
  sub.close();
  c.set(baseProvider, 4);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ProviderContainerTest, SelectedWatchRebuildsOnlyWhenThePartChanges) {
  ProviderContainer c;
  std::vector<std::string> seen;
  auto sub = c.listen(greetingProvider,
                      [&](const std::string&, const std::string& next) { seen.push_back(next); });
  // Listening alone has already run the factory once, without any read.
  EXPECT_EQ(counters.services, 1);
  c.set(accountProvider, Account{"", 5});  // another field only
  EXPECT_EQ(counters.services, 1);
  c.set(accountProvider, Account{"anna", 5});
  EXPECT_EQ(counters.services, 2);
  EXPECT_EQ(seen, std::vector<std::string>{"hi anna"});
}

TEST_F(ProviderContainerTest, OverridesReplaceValuesAndFirstValuesInOrder) {
  // Neither 99 nor 0 can come from the factory in this test, whose base would be 5 or 6.
  auto fixed = std::make_shared<Service>(Service{99, 0});
  ProviderContainer c(
      {serviceProvider.overrideWithValue(fixed), baseProvider.overrideWithInitial(5)});
  EXPECT_EQ(c.overrideNames(), (std::vector<std::string>{"serviceProvider", "baseProvider"}));
  EXPECT_EQ(c.read(serviceProvider), fixed);
  EXPECT_EQ(counters.services, 0);  // the factory never ran
  EXPECT_EQ(c.read(baseProvider), 5);
  c.set(baseProvider, 6);  // a first value only: later changes still apply
  EXPECT_EQ(c.read(baseProvider), 6);
  // The fixed value has no dependencies, so the change of baseProvider does not discard it as it
  // would a service built by the factory.
  EXPECT_EQ(c.read(serviceProvider), fixed);
  // Not overridden itself, but built through the container's baseProvider, and only now, after the
  // change to 6.
  EXPECT_EQ(c.read(holderProvider), "base 6");
}

TEST_F(ProviderContainerTest, FailingFactoryReachesTheReaderAndKeepsNothing) {
  const Provider<int> failing("failing",
                              [](Ref&) -> int { throw UnimplementedError("no default"); });
  ProviderContainer c;
  try {
    (void)c.read(failing);
    FAIL() << "no error";
  } catch (const UnimplementedError& e) {
    EXPECT_STREQ(e.what(), "no default");
  }
  // The failed run leaves no entry behind, neither a value nor a stored error.
  EXPECT_FALSE(c.exists(failing));
  // The override takes the factory's place, so the throwing function is not called in this
  // container.
  ProviderContainer overridden({failing.overrideWithValue(3)});
  EXPECT_EQ(overridden.read(failing), 3);
}

TEST_F(ProviderContainerTest, AsynchronousValueLoadsThenDeliversValueOrError) {
  ProviderContainer c;
  std::vector<AsyncValue<int>::Kind> kinds;
  auto sub = c.listen(laterProvider, [&](const AsyncValue<int>&, const AsyncValue<int>& next) {
    kinds.push_back(next.kind());
  });
  EXPECT_TRUE(c.read(laterProvider).isLoading());
  EXPECT_EQ(test::runTask(c.future(laterProvider)), 20);
  EXPECT_EQ(c.read(laterProvider).value(), 20);

  c.set(baseProvider, -1);  // rebuilt at once (listened to), loading again, then the error
  EXPECT_TRUE(c.read(laterProvider).isLoading());
  EXPECT_THROW(test::runTask(c.future(laterProvider)), std::runtime_error);
  EXPECT_TRUE(c.read(laterProvider).hasError());
  using K = AsyncValue<int>::Kind;
  // The first loading state is missing because it was already there when listening began. Then
  // come data for 10 * 2 = 20, loading after the change to -1, and the error.
  EXPECT_EQ(kinds, (std::vector<K>{K::data, K::loading, K::error}));
}

TEST_F(ProviderContainerTest, AsynchronousFactoryFailingAtOnceIsAnErrorValue) {
  ProviderContainer c;
  // Both listeners are there so that the change rebuilds these providers inside set(); without
  // them the failing factory would run only at the next read.
  auto strict = c.listen(strictProvider, [](const AsyncValue<int>&, const AsyncValue<int>&) {});
  auto service = c.listen(serviceProvider, [](const std::shared_ptr<Service>&,
                                              const std::shared_ptr<Service>&) {});
  // The factory returns a finished task, so the value can be read without passing through the
  // event loop.
  EXPECT_EQ(c.read(strictProvider).value(), 10);

  // The change reaches every watcher, and the one failing factory does not fail the setter.
  EXPECT_NO_THROW(c.set(baseProvider, -1));
  ASSERT_TRUE(c.read(strictProvider).hasError());
  EXPECT_THROW(test::runTask(c.future(strictProvider)), std::invalid_argument);
  EXPECT_EQ(c.read(serviceProvider)->base, -1);

  // An error value still follows its dependency: the watch made before the throw brings the
  // provider back once the base is valid.
  c.set(baseProvider, 5);
  EXPECT_EQ(c.read(strictProvider).value(), 5);
}

TEST_F(ProviderContainerTest, FamilyKeepsOneValuePerArgumentAndDropsUnwatchedOnes) {
  ProviderContainer c;
  // The listeners keep the two members alive; a member without one is dropped.
  auto a = c.listen(draftFamily("a"), [](const auto&, const auto&) {});
  auto b = c.listen(draftFamily("b"), [](const auto&, const auto&) {});
  EXPECT_EQ(c.read(draftFamily("a")).value(), "a@10");
  EXPECT_EQ(c.read(draftFamily("b")).value(), "b@10");
  EXPECT_EQ(counters.drafts, 2);
  (void)c.read(draftFamily("a"));
  EXPECT_EQ(counters.drafts, 2);

  // Dropping is deferred to a turn of the event loop, so the events must be drained before
  // exists() can tell.
  b.close();
  test::drainEvents();
  EXPECT_TRUE(c.exists(draftFamily("a")));
  EXPECT_FALSE(c.exists(draftFamily("b")));
  // A dependency change recomputes the watched member.
  c.set(baseProvider, 3);
  EXPECT_EQ(c.read(draftFamily("a")).value(), "a@3");
  a.close();
  test::drainEvents();
  EXPECT_FALSE(c.exists(draftFamily("a")));
  // The value watched nothing any more either: the dependency edge went with it.
  c.set(baseProvider, 4);
  // Two first computations and one recomputation of "a" make three. A dependency left behind by
  // the dropped member would have made it four.
  EXPECT_EQ(counters.drafts, 3);
}

TEST_F(ProviderContainerTest, DisposesStateHoldersWithTheContainer) {
  {
    // The inner scope ends the container before the count is checked, with no change or explicit
    // close beforehand.
    ProviderContainer c;
    (void)c.read(holderProvider);
  }
  EXPECT_EQ(counters.disposed, 1);
}

}  // namespace
}  // namespace varnel::ui
