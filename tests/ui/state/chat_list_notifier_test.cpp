// The chat list state holder against the in-process test server, with the real storage service
// and message cache over Kest boxes on disk: previews by message kind, the display order, time
// labels, unread flags, the background jobs (their order, that nothing waits for them, their
// failures), overlapping loads and the local updates of the chat view.
#include "ui/state/chat_list_notifier.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/iso_time.h"
#include "core/log_service.h"
#include "crypto/sender_keys.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "integration/support/server_fixture.h"
#include "server/auth_service.h"
#include "server/chat_service.h"
#include "e2ee/distribution_inbox_sync.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/group_key_distribution_service.h"
#include "storage/kest_storage.h"
#include "e2ee/message_cache_service.h"
#include "server/message_service.h"
#include "storage/storage_service.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"
#include "support/forwarding_box.h"
#include "ui/providers.h"

namespace varnel::ui {
namespace {

using test::runTask;
using testserver::Response;
using testserver::StoredChat;

// What the background work did, in the order it happened.
struct Events {
  std::vector<std::string> list;
  // Events are plain texts that the tests search by their beginning, so the wording in the fakes
  // below and in the expectations must agree.
  void add(std::string e) { list.push_back(std::move(e)); }
  // The position of the first event that starts with prefix, or -1.
  int indexOf(const std::string& prefix) const {
    for (size_t i = 0; i < list.size(); ++i) {
      // True for a text that begins with prefix. The blank in a prefix counts: "sync " finds "sync
      // d1 as ..." but not "synced d1", which is how starts and ends are told apart.
      if (list[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  int count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(
        list.begin(), list.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
  }
};

using Gate = std::shared_ptr<async::Completer<void>>;

// The secure box on disk. It notes when the outbox is listed (the retry's first step) and can
// fail that listing.
class WatchedBox final : public test::ForwardingBox {
 public:
  // Holds a reference, so the Events object must outlive the box; the fixture declares events
  // before the boxes and fakes, which makes it the last of them to be destroyed.
  WatchedBox(std::shared_ptr<KestStorage> inner, Events& events)
      : ForwardingBox(std::move(inner)), m_events(events) {}

  bool failOutboxListing = false;

  Task<std::vector<std::string>> listKeys(std::string prefix) override {
    // Compares the end of the prefix, so a listing counts whatever stands in front of "outbox/".
    // The size check comes first because size() - 7 would wrap around for a shorter text and
    // compare would then throw.
    if (prefix.size() >= 7 && prefix.compare(prefix.size() - 7, 7, "outbox/") == 0) {
      m_events.add("outbox listed");
      // The event is noted before this, so a listing that fails still counts as the start of the
      // retry.
      if (failOutboxListing) throw std::runtime_error("outbox unreadable");
    }
    return inner().listKeys(std::move(prefix));
  }

 private:
  Events& m_events;
};

class FakeInbox final : public DistributionInboxSync {
 public:
  // The base gets null services, so whatever the tests reach through this object has to be
  // overridden here.
  explicit FakeInbox(Events& events)
      : DistributionInboxSync(nullptr, nullptr, nullptr), m_events(events) {}
  std::set<std::string> failing;
  // While set and not completed, every sync waits for it.
  Gate gate;

  Task<void> sync(std::string chatId, std::string userId) override {
    // Noted before the failure and the gate, while "synced" comes after both: a failing or waiting
    // chat leaves a "sync" event without its "synced" partner.
    m_events.add("sync " + chatId + " as " + userId);
    if (failing.count(chatId)) throw StateError("inbox of " + chatId + " unreachable");
    if (gate) co_await gate->task();
    m_events.add("synced " + chatId);
  }

 private:
  Events& m_events;
};

class FakeKeyDistribution final : public GroupKeyDistributionService {
 public:
  // As with the inbox, the base has no services and just the overridden rotation can be used.
  explicit FakeKeyDistribution(Events& events)
      : GroupKeyDistributionService(nullptr, nullptr, nullptr, nullptr, nullptr),
        m_events(events) {}
  std::set<std::string> failing;
  Gate gate;

  Task<void> rotateAndRedistribute(std::string chatId) override {
    // There is no event for the end of a rotation; the tests recognise it by the new roster that
    // the notifier stores afterwards.
    m_events.add("rotate " + chatId);
    if (failing.count(chatId)) throw StateError("no devices for " + chatId);
    if (gate) co_await gate->task();
  }

 private:
  Events& m_events;
};

// Spins the event loop until done() holds (false after ten seconds).
bool waitUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(10000);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

int logLines(const std::string& text, LogLevel level) {
  int n = 0;
  // The log belongs to the process, not to the test; counts are right because SetUp clears it. The
  // text must match in full, not just at its beginning.
  for (const LogEntry& e : LogService::instance().logs()) {
    if (e.level == level && e.message == text) ++n;
  }
  return n;
}

// Keeps the display order, so a single comparison checks both which chats are listed and how they
// are sorted.
std::vector<std::string> idsOf(const ChatListState& s) {
  std::vector<std::string> ids;
  for (const ChatListEntry& e : s.chats) ids.push_back(e.chatId());
  return ids;
}

// Microseconds of a local wall-clock time.
int64_t localMicros(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  // The tm structure counts years from 1900 and months from 0: June 2026 becomes 126 and 5.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // Minus one makes mktime work out by itself whether daylight saving time applies; a fixed 0
  // would shift summer times by an hour in zones that have it.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1'000'000;
}

class ChatListTest : public test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A failed ASSERT in the base leaves just the base's SetUp, so without this check the fixture
    // would go on with a server that is not there.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kestDir.init());
    me = createAccountAndLogin("me@example.org", "correct horse battery");
    peer = server().state().createUser("peer@example.org", "another long password").id;
    carol = server().state().createUser("carol@example.org", "a third long password").id;

    // The box and the two fakes must exist before makeContainer, which hands them out as
    // overrides. They live in the fixture and so survive remakeContainer.
    secure = std::make_shared<WatchedBox>(
        std::make_shared<KestStorage>("chatlist_secure" + boxSuffix, std::nullopt), events);
    inbox = std::make_shared<FakeInbox>(events);
    keys = std::make_shared<FakeKeyDistribution>(events);
    makeContainer(AuthState{AuthStatus::authenticated, me, "me@example.org", {}, {}}, m_api);
    // Last, so that lines logged while signing in and building the container do not enter the
    // counts.
    LogService::instance().clear();
  }
  void TearDown() override {
    // Let background work end before the services go.
    test::drainEvents();
    // The callback writes into published, so it is cut off first; then the references to the
    // container's objects go, and the container itself last.
    subscription.close();
    notifier.reset();
    storage.reset();
    container.reset();
    ServerTest::TearDown();
  }

  // Only one container may hold the boxes at a time.
  void remakeContainer(AuthState auth, std::shared_ptr<ApiService> api) {
    // The background work of the old container must end before its services go. The settings box
    // is opened again under the same name, hence the complete release before makeContainer.
    test::drainEvents();
    subscription.close();
    notifier.reset();
    storage.reset();
    container.reset();
    // States of the old holder would otherwise mix with those of the new one, and tests look at
    // published.front().
    published.clear();
    makeContainer(std::move(auth), std::move(api));
  }

  void makeContainer(AuthState auth, std::shared_ptr<ApiService> api) {
    std::vector<Override> overrides{
        storageBackendProvider.overrideWithValue(std::static_pointer_cast<StorageBackend>(
            std::make_shared<KestStorage>("chatlist_settings" + boxSuffix, std::nullopt))),
        secureStorageBackendProvider.overrideWithValue(
            std::static_pointer_cast<StorageBackend>(secure)),
        apiServiceProvider.overrideWithValue(std::move(api)),
        distributionInboxSyncProvider.overrideWithValue(
            std::static_pointer_cast<DistributionInboxSync>(inbox)),
        groupKeyDistributionServiceProvider.overrideWithValue(
            std::static_pointer_cast<GroupKeyDistributionService>(keys)),
    };
    container = std::make_unique<ProviderContainer>(std::move(overrides));
    // Set before chatListProvider is touched, so that the holder is created with the intended
    // sign-in state.
    container->notifier(authProvider)->setStateForTest(std::move(auth));
    storage = container->read(storageServiceProvider);
    // Set even when auth carries no user id. The storage can then still be used, which the test
    // without a user id needs to put a text into the cache.
    storage->setCurrentUserId(me);
    notifier = container->notifier(chatListProvider);
    subscription = container->listen(
        chatListProvider,
        [this](const ChatListState&, const ChatListState& next) { published.push_back(next); });
  }

  // A holder over the container's services that takes the present moment from `clock`.
  std::shared_ptr<ChatListNotifier> holderWithClock(std::shared_ptr<Clock> clock) {
    // Shares storage and cache with the container but is separate from the provider's holder:
    // state(), entry() and published do not follow it, so tests must read holder->state(). It
    // refers to the container and has to be dropped before it.
    return std::make_shared<ChatListNotifier>(
        container->read(chatServiceProvider), container->read(messageServiceProvider),
        container->read(e2eeServiceProvider), storage, container->read(messageCacheServiceProvider),
        *container, std::move(clock));
  }

  // Returns the server's own record. A test can change it later, for instance add a participant,
  // and the next request sees the change. The order of the calls is the server order of the chats.
  StoredChat& addChat(const std::string& id, bool group, std::vector<std::string> participants,
                      const std::string& name = "") {
    StoredChat chat;
    chat.id = id;
    chat.group = group;
    chat.name = name;
    chat.participantIds = std::move(participants);
    chat.createdAt = server().state().nowIso();
    chat.updatedAt = chat.createdAt;
    return server().state().chats.add(std::move(chat));
  }
  StoredChat& direct(const std::string& id) { return addChat(id, false, {me, peer}); }

  // A stored message record; returns its id.
  std::string addMessage(StoredChat& chat, const std::string& sender, const std::string& createdAt,
                         const std::string& ciphertext = "c2VhbGVk") {
    // Signature and nonce stay empty, so such a record cannot be opened as a real message; a text
    // appears for it only when cacheText put one into the cache.
    OrderedJson record = OrderedJson::object();
    record["id"] = "";
    record["chat_id"] = chat.id;
    record["sender_id"] = sender;
    record["sender_device_id"] = "";
    record["ciphertext"] = ciphertext;
    record["nonce"] = "";
    record["signature"] = "";
    record["prev_message_hash"] = "";
    record["created_at"] = createdAt;
    // The id is left empty above and read back from the stored record, which is where the server
    // state has filled it in.
    return server().state().chats.appendMessage(chat, std::move(record))["id"].get<std::string>();
  }
  // The plaintext of a message, as the cache holds it once read.
  void cacheText(const std::string& chatId, const std::string& messageId, const std::string& text,
                 const std::string& sender) {
    // isOwn follows the sender given here, not the sender in the server's record. Cases in which
    // the two disagree rely on that.
    runTask(storage->saveMessage(chatId, messageId,
                                 OrderedJson{{"v", 1},
                                             {"text", text},
                                             {"senderId", sender},
                                             {"ts", "2026-01-01T10:00:00.000Z"},
                                             {"isOwn", sender == me}}));
  }

  // The encryption service with its identity in memory, as after sign-in.
  std::shared_ptr<E2eeService> ownSenderKeyHolder() {
    // The crypto library must be initialized before an identity can be created. This helper stops
    // short of the service's own init; startEncryption adds it.
    container->read(sodiumProvider)->init();
    auto e2ee = container->read(e2eeServiceProvider);
    runTask(e2ee->loadOrCreateIdentity());
    return e2ee;
  }

  // The encryption service started for the signed-in user, as the sign-in starts it.
  std::shared_ptr<E2eeService> startEncryption() {
    auto e2ee = ownSenderKeyHolder();
    // The user id must be in place before init, which starts the service for that user.
    e2ee->currentUserId = me;
    runTask(e2ee->init());
    return e2ee;
  }
  // How often the message was tried and failed, by its log line.
  static int failedReads(const std::string& messageId) {
    int count = 0;
    for (const LogEntry& e : LogService::instance().logs()) {
      // Matches the beginning of the line up to the id, because the reason that follows varies.
      // Each try that fails adds a line, so the number of lines is the number of tries.
      if (e.message.rfind("[MessageCache] Entschlüsselung von " + messageId + " fehlgeschlagen",
                          0) == 0) {
        ++count;
      }
    }
    return count;
  }

  // Returns when the list is published. The background jobs may still be running then, so tests
  // wait for their events separately.
  void load() { runTask(notifier->loadChats()); }
  const ChatListState& state() const { return notifier->state(); }
  // The reference points into the current state, so a test that compares before and after a change
  // copies the entry first. A missing chat throws, which fails the test with its name instead of
  // comparing an empty entry.
  const ChatListEntry& entry(const std::string& chatId) const {
    for (const ChatListEntry& e : state().chats) {
      if (e.chatId() == chatId) return e;
    }
    throw std::runtime_error("no entry " + chatId);
  }

  test::TempKestDir kestDir;
  // The engine keeps a box it opened for the process: every test gets boxes of its own.
  const std::string boxSuffix = [] {
    static int tests = 0;
    return "_" + std::to_string(++tests);
  }();
  // Must stay above the box and the fakes, which keep references to it: members are destroyed in
  // reverse order of declaration.
  Events events;
  std::string me, peer, carol;
  std::shared_ptr<WatchedBox> secure;
  std::shared_ptr<FakeInbox> inbox;
  std::shared_ptr<FakeKeyDistribution> keys;
  std::unique_ptr<ProviderContainer> container;
  std::shared_ptr<StorageService> storage;
  std::shared_ptr<ChatListNotifier> notifier;
  ProviderSubscription subscription;
  std::vector<ChatListState> published;
};

// --- Records

TEST(ChatListStateTest, CopyWithKeepsLoadingAndChatsButAlwaysReplacesTheError) {
  const ChatListEntry a(ChatListEntry::Fields{.chatId = "a", .hasUnread = true});
  // Differs from the defaults in its chats and its error, so a field lost or kept by mistake shows
  // in the comparisons.
  const ChatListState failed{false, {a}, "boom"};
  // Leaving the error out clears it, while leaving out isLoading or chats keeps them. Code that
  // wants to keep an error has to pass it again.
  EXPECT_EQ(failed.copyWith({}), (ChatListState{false, {a}, std::nullopt}));
  EXPECT_EQ(failed.copyWith({.isLoading = true}), (ChatListState{true, {a}, std::nullopt}));
  EXPECT_EQ(failed.copyWith({.chats = std::vector<ChatListEntry>{}, .error = "other"}),
            (ChatListState{false, {}, "other"}));
  // The initial state.
  EXPECT_EQ(ChatListState{}, (ChatListState{false, {}, std::nullopt}));
}

TEST(ChatListStateTest, EveryDecryptionStatusHasItsPreviewKind) {
  // Only for ok does the sender make a difference. An own message that is unavailable shares its
  // kind with a plain failure, but history that is unavailable keeps a kind of its own for both
  // senders.
  struct Case {
    MessageDecryptStatus status;
    bool isOwn;
    ChatPreviewKind kind;
  } cases[] = {
      {MessageDecryptStatus::ok, false, ChatPreviewKind::plain},
      {MessageDecryptStatus::ok, true, ChatPreviewKind::own},
      {MessageDecryptStatus::keyNotYetReceived, false, ChatPreviewKind::keyNotYetReceived},
      {MessageDecryptStatus::historyUnavailable, false, ChatPreviewKind::historyUnavailable},
      {MessageDecryptStatus::historyUnavailable, true, ChatPreviewKind::historyUnavailable},
      {MessageDecryptStatus::ownMessageUnavailable, true, ChatPreviewKind::decryptionFailed},
      {MessageDecryptStatus::failed, false, ChatPreviewKind::decryptionFailed},
      {MessageDecryptStatus::failed, true, ChatPreviewKind::decryptionFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toString(c.status) + (c.isOwn ? " own" : ""));
    EXPECT_EQ(ChatListNotifier::previewKindFor(c.status, c.isOwn), c.kind);
  }
}

TEST(ChatListStateTest, TimeLabelsAreHourAndMinuteTodayElseDayAndMonth) {
  // Noon, so that the cases can lie before and after the present moment on the same day. The
  // calendar day decides, not the distance: 23:59 of the day before is just 12 hours and 1 minute
  // away and yet shows "14.06.", while 23:59 tonight shows the time.
  const int64_t now = localMicros(2026, 6, 15, 12, 0);
  struct Case {
    int64_t time;
    const char* label;
  } cases[] = {
      {localMicros(2026, 6, 15, 9, 5), "09:05"},   {localMicros(2026, 6, 15, 0, 0), "00:00"},
      {localMicros(2026, 6, 15, 23, 59), "23:59"}, {localMicros(2026, 6, 14, 23, 59), "14.06."},
      {localMicros(2026, 3, 7, 9, 5), "07.03."},   // this year, before today
      {localMicros(2025, 3, 7, 9, 5), "07.03."},   // an earlier year
      {localMicros(2025, 6, 15, 9, 5), "15.06."},  // today's date, a year ago
      {localMicros(2026, 6, 16, 0, 0), "16.06."},  // a sender clock ahead of ours
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ChatListNotifier::formatTimeAt(c.time, now), c.label);
  }
}

TEST(ChatListStateTest, RosterTextIsTheSortedIdsJoinedByComma) {
  // The roster is stored and compared as text, so it must not depend on the order in which the
  // server lists the members; sorting gives the same text for the same people.
  EXPECT_EQ(ChatListNotifier::rosterText({"c", "a", "b"}), "a,b,c");
  EXPECT_EQ(ChatListNotifier::rosterText({"b"}), "b");
  EXPECT_EQ(ChatListNotifier::rosterText({}), "");
  // Plain text order: upper case before lower case, "10" before "9".
  EXPECT_EQ(ChatListNotifier::rosterText({"b", "B", "9", "10"}), "10,9,B,b");
}

// --- Entries

TEST_F(ChatListTest, PreviewsAndUnreadFlagsByTheNewestMessage) {
  // One time for every message: with equal times the one stored last is the newest, which the
  // cases with two messages depend on.
  const std::string at = "2026-01-01T10:00:00.000Z";
  struct Case {
    const char* chat;
    std::function<void(StoredChat&)> seed;
    ChatPreviewKind kind;
    std::optional<std::string> text;
    bool unread;
  };
  // A chat is unread when its newest message is someone else's and is not the last synced one. For
  // a cached text "someone else's" goes by the cached sender, so the two relabelled cases have the
  // opposite flag from what the server's sender would give.
  const std::vector<Case> cases = {
      {"own-cached", [&](StoredChat& c) { cacheText(c.id, addMessage(c, me, at), "von mir", me); },
       ChatPreviewKind::own, "von mir", false},
      {"peer-cached",
       [&](StoredChat& c) {
         // If this older own message were taken, the chat would show as read and of kind own.
         addMessage(c, me, at);  // an older message does not count
         cacheText(c.id, addMessage(c, peer, at), "hallo", peer);
       },
       ChatPreviewKind::plain, "hallo", true},
      {"peer-synced",
       [&](StoredChat& c) {
         // The newest message is also the last synced one, so the chat counts as read although the
         // message is the peer's.
         const std::string id = addMessage(c, peer, at);
         cacheText(c.id, id, "gelesen", peer);
         runTask(storage->saveLastSyncId(c.id, id));
       },
       ChatPreviewKind::plain, "gelesen", false},
      {"peer-synced-earlier",
       [&](StoredChat& c) {
         // Here the synced id belongs to the message before the newest, so the chat is unread
         // again.
         runTask(storage->saveLastSyncId(c.id, addMessage(c, peer, at)));
         cacheText(c.id, addMessage(c, peer, at), "neu", peer);
       },
       ChatPreviewKind::plain, "neu", true},
      // A cached text shows as its verified sender's, whoever the server names now.
      {"peer-relabelled-as-own",
       [&](StoredChat& c) { cacheText(c.id, addMessage(c, me, at), "von peer", peer); },
       ChatPreviewKind::plain, "von peer", true},
      {"own-relabelled-as-peer",
       [&](StoredChat& c) { cacheText(c.id, addMessage(c, peer, at), "von mir", me); },
       ChatPreviewKind::own, "von mir", false},
      {"placeholder", [&](StoredChat& c) { addMessage(c, peer, at, "placeholder_call_missed"); },
       ChatPreviewKind::placeholder, std::nullopt, true},
      {"undecryptable", [&](StoredChat& c) { addMessage(c, peer, at, "bm9pc2U="); },
       ChatPreviewKind::decryptionFailed, std::nullopt, true},
      {"own-not-cached", [&](StoredChat& c) { addMessage(c, me, at, "bm9pc2U="); },
       ChatPreviewKind::decryptionFailed, std::nullopt, false},
      {"empty", [](StoredChat&) {}, ChatPreviewKind::plain, std::nullopt, false},
  };
  // Each case gets a direct chat named after it, and the entry is looked up by that name later;
  // the names must therefore be unique.
  for (const Case& c : cases) c.seed(direct(c.chat));

  // The server leaves sender-key deliveries out of display pages; one that comes anyway
  // shows without text.
  StoredChat& delivery = direct("key-delivery");
  // Without the replaced page below, this ordinary record would be returned and the case would
  // test nothing special.
  addMessage(delivery, peer, at);
  OrderedJson blobPage = OrderedJson::array();
  blobPage.push_back(OrderedJson{{"id", "00000000-0000-4000-8000-0000000000ff"},
                                 {"chat_id", "key-delivery"},
                                 {"sender_id", peer},
                                 {"ciphertext", "c2VhbGVk"},
                                 {"sender_key_blob", "YmxvYg=="},
                                 {"created_at", at}});
  server().injectFault("GET", "/api/v1/chats/key-delivery/messages", Response::json(200, blobPage));
  // A failed page shows the chat as one without messages.
  StoredChat& unreachable = direct("page-failed");
  addMessage(unreachable, peer, at);
  server().injectFault("GET", "/api/v1/chats/page-failed/messages",
                       Response::error(500, "down", "INTERNAL"));

  load();
  // The two extra chats are the key delivery and the failed page, which have no row in the table.
  ASSERT_EQ(state().chats.size(), cases.size() + 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chat);
    const ChatListEntry& e = entry(c.chat);
    EXPECT_EQ(e.previewKind(), c.kind);
    EXPECT_EQ(e.previewText(), c.text);
    EXPECT_EQ(e.hasUnread(), c.unread);
    const bool hasMessage = std::string(c.chat) != "empty";
    // A chat without messages has neither a time nor a label; that the empty chat is listed at all
    // is checked by entry(), which throws otherwise.
    EXPECT_EQ(e.lastMessageAt(), hasMessage ? parseIso8601(at) : std::nullopt);
    EXPECT_EQ(e.timeLabel().has_value(), hasMessage);
    EXPECT_FALSE(e.isGroup());
  }
  EXPECT_EQ(entry("key-delivery").previewKind(), ChatPreviewKind::plain);
  EXPECT_EQ(entry("key-delivery").previewText(), std::nullopt);
  EXPECT_TRUE(entry("key-delivery").hasUnread());
  // The whole record is compared: no time, no label, no text, not unread. The failed page loses
  // the preview but keeps the names, which come with the list itself.
  EXPECT_EQ(entry("page-failed").fields(),
            (ChatListEntry::Fields{.chatId = "page-failed",
                                   .displayName = "peer@example.org",
                                   .defaultDisplayName = "peer@example.org"}));
  // The newest message was asked for once per chat: one display-only message.
  EXPECT_EQ(server().countRequests("GET", "/api/v1/chats/peer-cached/messages"), 1);
  for (const auto& r : server().requests()) {
    if (r.path == "/api/v1/chats/peer-cached/messages") {
      // The limit of one message keeps the refresh small, and display_only leaves out what has no
      // place in a preview.
      EXPECT_EQ(r.rawQuery, "limit=1&display_only=true");
    }
  }
}

// Both chats show no text, but for different reasons: in "waiting" there is no key of the sender
// yet and one may still arrive, while in "rotated" newer generations show that the needed one is
// gone.
TEST_F(ChatListTest, GroupPreviewsTellAMissingFromADiscardedSenderKey) {
  // This device is set up; the peer's device p1 is trusted under its ML-DSA key.
  auto e2ee = ownSenderKeyHolder();
  e2ee->currentUserId = me;
  runTask(e2ee->init());
  Signer peerSigner;
  peerSigner.generateKeyPair();
  // Just the public half is kept: it names the sender in the sealed bytes and in the key store,
  // and nothing here is really encrypted with it.
  const Bytes peerIdentity = container->read(sodiumProvider)->generateEd25519KeyPair().publicKey;
  // Without a trusted device and its signing key the signature could not be checked, and the
  // reading would not get as far as looking for the sender key.
  runTask(storage->saveTrustedIdentity(peer, "p1", base64Encode(peerIdentity),
                                       peerSigner.publicKeyBase64(), true));
  // A group message of p1 sealed with generation 0 of its sender key, as the server keeps it.
  auto groupMessage = [&](StoredChat& chat) {
    Bytes sealed = peerIdentity;
    // The identity stays at the front and the rest is filled with zeros up to the smallest length
    // accepted. The bytes hold no real ciphertext; that suffices because this device has no
    // generation 0 key to open them with.
    sealed.resize(SenderKeyStore::kMinGroupMessageBytes, 0);  // key id 0, nonce, MAC
    const std::string ciphertext = base64Encode(sealed);
    // The signature covers the chat id, so each chat needs its own; the arguments must also agree
    // with the fields of the record below, or the check would fail before the key lookup.
    const OrderedJson signature =
        peerSigner.signMessage(chat.id, ciphertext, "group_message", "", "p1", peer, "");
    OrderedJson record = OrderedJson::object();
    record["id"] = "";
    record["chat_id"] = chat.id;
    record["sender_id"] = peer;
    record["sender_device_id"] = "p1";
    record["ciphertext"] = ciphertext;
    record["nonce"] = "group_message";
    record["signature"] = signature["signature"];
    record["prev_message_hash"] = "";
    record["signing_key_algo"] = signature["signing_key_algo"];
    record["sender_key_fingerprint"] = signature["sender_key_fingerprint"];
    record["created_at"] = "2026-01-01T10:00:00.000Z";
    server().state().chats.appendMessage(chat, std::move(record));
  };
  groupMessage(addChat("waiting", true, {me, peer}, "Noch ohne Schlüssel"));
  groupMessage(addChat("rotated", true, {me, peer}, "Schlüssel rotiert"));
  // Of the peer's keys in "rotated" this device holds only generations newer than 0.
  for (int i = 0; i <= static_cast<int>(SenderKeyStore::kMaxGenerations); ++i) {
    (void)e2ee->senderKeyStore().generateSenderKey("rotated", peerIdentity);
  }

  load();
  EXPECT_EQ(entry("waiting").previewKind(), ChatPreviewKind::keyNotYetReceived);
  EXPECT_EQ(entry("rotated").previewKind(), ChatPreviewKind::historyUnavailable);
  for (const char* chat : {"waiting", "rotated"}) {
    SCOPED_TRACE(chat);
    EXPECT_EQ(entry(chat).previewText(), std::nullopt);
    EXPECT_TRUE(entry(chat).hasUnread());
    EXPECT_TRUE(entry(chat).isGroup());
  }
}

// Between a logout and the next sign-in's start of the encryption service a read is cancelled:
// that says nothing about the message, which shows no failure and is read at the next refresh.
TEST_F(ChatListTest, AReadCancelledBeforeTheEncryptionStartsIsNoFailureAndIsReadAgain) {
  // The clock is not moved between the two loads. That the second one still reads the message
  // shows that a cancelled read does not start the minute's wait for unreadable messages.
  auto clock = std::make_shared<FakeClock>();
  auto holder = holderWithClock(clock);
  // Puts the service into the state after a logout, in which it cancels reads instead of answering
  // them.
  runTask(container->read(e2eeServiceProvider)->clearAll());
  const std::string id = addMessage(direct("c1"), peer, "2026-01-01T10:00:00.000Z", "bm9pc2U=");
  runTask(holder->loadChats());
  ASSERT_EQ(holder->state().chats.size(), 1u);
  EXPECT_EQ(holder->state().chats[0].previewKind(), ChatPreviewKind::plain);
  EXPECT_EQ(holder->state().chats[0].previewText(), std::nullopt);
  // The preview alone would not prove it: a read that failed would also have left a line in the
  // log.
  EXPECT_EQ(failedReads(id), 0);

  startEncryption();
  runTask(holder->loadChats());
  EXPECT_EQ(holder->state().chats[0].previewKind(), ChatPreviewKind::decryptionFailed);
  // Now that the service runs, the same bytes are a real failure, logged once.
  EXPECT_EQ(failedReads(id), 1);
}

// A newest message that cannot be opened is not opened again on every refresh: only once what
// its reading depends on changed (here the sender device's trust), or a minute later.
TEST_F(ChatListTest, AnUnreadablePreviewIsTriedAgainOnAChangeOrAfterAMinute) {
  auto clock = std::make_shared<FakeClock>();
  auto holder = holderWithClock(clock);
  startEncryption();
  const std::string at = "2026-01-01T10:00:00.000Z";
  // Two chats of the peer and one of Carol: a change of trust that concerns Carol's device must
  // leave the other two alone.
  const std::vector<std::string> ofPeer = {addMessage(direct("p1"), peer, at, "bm9pc2U="),
                                           addMessage(direct("p2"), peer, at, "bm9pc2U=")};
  const std::string ofCarol = addMessage(addChat("k1", false, {me, carol}), carol, at, "bm9pc2U=");
  // The counts come in the order p1, p2, Carol's chat, which the expected triples below follow.
  const auto tries = [&]() {
    std::vector<int> out;
    for (const std::string& id : ofPeer) out.push_back(failedReads(id));
    out.push_back(failedReads(ofCarol));
    return out;
  };
  // The number of chats is part of the answer, because an empty list would otherwise pass as all
  // failed.
  const auto allFailed = [&]() {
    for (const ChatListEntry& e : holder->state().chats) {
      if (e.previewKind() != ChatPreviewKind::decryptionFailed) return false;
    }
    return holder->state().chats.size() == 3;
  };

  runTask(holder->loadChats());
  ASSERT_TRUE(allFailed());
  EXPECT_EQ(tries(), (std::vector<int>{1, 1, 1}));
  // The whole log is compared as well as the tries: skipping the read must not write lines of its
  // own on every refresh.
  const size_t logged = LogService::instance().logs().size();
  for (int refresh = 0; refresh < 5; ++refresh) {
    // Five steps of ten seconds stay below the minute after the first try at second 0.
    clock->advanceSeconds(10);  // 50 s in all
    runTask(holder->loadChats());
  }
  EXPECT_TRUE(allFailed());
  EXPECT_EQ(tries(), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(LogService::instance().logs().size(), logged);

  // Carol's device is now trusted under other keys: only her chat is read again, once.
  runTask(storage->saveTrustedIdentity(carol, "", "aWs=", "cHE=", true));
  // Loaded twice at second 50: the first load tries Carol's message again because of the new
  // trust, the second finds nothing changed since. Her device id is empty, as in the record that
  // addMessage writes.
  runTask(holder->loadChats());
  runTask(holder->loadChats());
  EXPECT_EQ(tries(), (std::vector<int>{1, 1, 2}));

  // A minute after their last try the others are tried again, once; carol's a minute after hers.
  clock->advanceSeconds(10);
  // Now second 60. The peer's messages were last tried at 0 and are due; Carol's was tried at 50
  // and is not, so her count stays at 2.
  runTask(holder->loadChats());
  runTask(holder->loadChats());
  EXPECT_EQ(tries(), (std::vector<int>{2, 2, 2}));
  // Second 120: 60 seconds after the last try of the peer's messages and 70 after Carol's, so each
  // is tried a third time.
  clock->advanceSeconds(60);
  runTask(holder->loadChats());
  EXPECT_EQ(tries(), (std::vector<int>{3, 3, 3}));
  EXPECT_TRUE(allFailed());

  // Read meanwhile (by the open chat): the text shows without waiting for the minute.
  cacheText("p1", ofPeer[0], "endlich", peer);
  // Still second 120, with no waiting time passed. The cached text is found without another try,
  // so the counts below do not move.
  runTask(holder->loadChats());
  for (const ChatListEntry& e : holder->state().chats) {
    if (e.chatId() == "p1") EXPECT_EQ(e.previewText(), "endlich");
  }
  EXPECT_EQ(tries(), (std::vector<int>{3, 3, 3}));
}

TEST_F(ChatListTest, EntriesCarryTheChatsNamesAndGroupFlag) {
  StoredChat& d = direct("d1");
  // Names are kept per user. The one set for this account wins, while the default remains the
  // peer's address and is what an emptied name falls back to.
  d.displayNames[me] = "Peer privat";
  StoredChat& g = addChat("g1", true, {me, peer, carol}, "Team");
  addMessage(g, carol, "2026-01-01T10:00:00.000Z", "placeholder_x");
  load();
  EXPECT_EQ(
      entry("d1").fields(),
      (ChatListEntry::Fields{
          .chatId = "d1", .displayName = "Peer privat", .defaultDisplayName = "peer@example.org"}));
  // A group has a name of its own, which serves as both the shown and the default name; a direct
  // chat falls back to the other participant instead.
  const ChatListEntry& group = entry("g1");
  EXPECT_TRUE(group.isGroup());
  EXPECT_EQ(group.name(), "Team");
  EXPECT_EQ(group.displayName(), "Team");
  EXPECT_EQ(group.defaultDisplayName(), "Team");
}

TEST_F(ChatListTest, UnreadFirstThenNewestFirstAndChatsWithoutATimeLast) {
  // Server order: the list keeps it only among entries that compare equal.
  const std::string t1 = "2026-01-01T10:00:00.000Z", t2 = "2026-01-02T10:00:00.000Z",
                    t3 = "2026-01-03T10:00:00.000Z";
  direct("empty-a");
  addMessage(direct("read-old"), me, t1);
  addMessage(direct("unread-old"), peer, t1);
  // A time that cannot be parsed makes the entry one without a time but does not drop it: it ranks
  // last within the unread chats, not last of the whole list.
  addMessage(direct("bad-time"), peer, "not a time");
  addMessage(direct("read-new"), me, t3);
  direct("empty-b");
  addMessage(direct("unread-new"), peer, t3);
  addMessage(direct("read-mid"), me, t2);
  addMessage(direct("own-bad-time"), me, "yesterday");
  load();
  // Unread comes before time: "unread-old" from the first day stands ahead of "read-new" from the
  // third. The last three are read and have no time, so they compare equal and keep the order in
  // which they were added.
  EXPECT_EQ(idsOf(state()), (std::vector<std::string>{"unread-new", "unread-old", "bad-time",
                                                      "read-new", "read-mid", "read-old", "empty-a",
                                                      "empty-b", "own-bad-time"}));
  EXPECT_EQ(entry("bad-time").lastMessageAt(), std::nullopt);
  EXPECT_EQ(entry("bad-time").timeLabel(), std::nullopt);
  EXPECT_TRUE(entry("bad-time").hasUnread());
}

TEST_F(ChatListTest, TimeLabelsFollowTheInjectedPresentMoment) {
  // The times are made from local wall-clock values, sent as UTC and shown in local time again, so
  // the expected labels hold in whatever zone the test runs.
  auto clock = std::make_shared<FakeClock>(localMicros(2026, 6, 15, 18, 30));
  addMessage(direct("today"), peer, formatIso8601Utc(localMicros(2026, 6, 15, 9, 5)));
  addMessage(direct("march"), peer, formatIso8601Utc(localMicros(2026, 3, 7, 9, 5)));
  auto holder = holderWithClock(clock);
  runTask(holder->loadChats());
  ASSERT_EQ(holder->state().chats.size(), 2u);
  EXPECT_EQ(holder->state().chats[0].timeLabel(), "09:05");
  EXPECT_EQ(holder->state().chats[1].timeLabel(), "07.03.");
  // The next day the same message shows its date.
  clock->setMicros(localMicros(2026, 6, 16, 8, 0));
  runTask(holder->loadChats());
  EXPECT_EQ(holder->state().chats[0].timeLabel(), "15.06.");
}

TEST_F(ChatListTest, WithoutAUserIdNothingIsDecryptedAndNoInboxIsSynced) {
  // The account has no user id, but makeContainer still gives one to the storage. The cached text
  // is therefore there to be found, and its absence from the preview shows that it was not looked
  // up.
  remakeContainer(AuthState{AuthStatus::loading, std::nullopt, "me@example.org", {}, {}}, m_api);
  StoredChat& d = direct("d1");
  const std::string id = addMessage(d, peer, "2026-01-01T10:00:00.000Z");
  cacheText("d1", id, "geheim", peer);
  // A message of the signed-in user counts as someone else's while the id is unknown.
  addMessage(direct("d2"), me, "2026-01-01T09:00:00.000Z");
  load();
  EXPECT_EQ(entry("d1").previewKind(), ChatPreviewKind::plain);
  EXPECT_EQ(entry("d1").previewText(), std::nullopt);
  EXPECT_TRUE(entry("d1").hasUnread());
  EXPECT_EQ(entry("d2").previewKind(), ChatPreviewKind::plain);
  EXPECT_TRUE(entry("d2").hasUnread());
  // The retry needs no user id and still starts. Waiting for it makes sure that the background
  // work has begun before the test claims that no inbox was synced.
  ASSERT_TRUE(waitUntil([&] { return events.indexOf("outbox listed") >= 0; }));
  test::drainEvents();
  EXPECT_EQ(events.count("sync "), 0);
}

// --- Loading and failures

TEST_F(ChatListTest, AFailedLoadOfAnEmptyListShowsItsMessageButLeavesEntriesOnScreen) {
  // An injected answer serves one request: the load further down reaches the real list without any
  // clean-up.
  server().injectFault("GET", "/api/v1/chats", Response::error(503, "Wartung", "MAINTENANCE"));
  load();
  EXPECT_EQ(state(), (ChatListState{false, {}, "Wartung"}));
  // The first load showed loading, with its error cleared.
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.front(), (ChatListState{true, {}, std::nullopt}));

  direct("d1");
  load();
  EXPECT_EQ(idsOf(state()), std::vector<std::string>{"d1"});
  EXPECT_EQ(state().error, std::nullopt);
  // Marks where the states of the failing refresh begin, so that the loop at the end skips the
  // first load, which did show loading.
  const size_t before = published.size();

  server().injectFault("GET", "/api/v1/chats", Response::error(503, "Wartung", "MAINTENANCE"));
  load();
  EXPECT_EQ(idsOf(state()), std::vector<std::string>{"d1"});
  // With chats on screen the failure stays silent: they are kept, and no message replaces them.
  EXPECT_EQ(state().error, std::nullopt);
  EXPECT_FALSE(state().isLoading);
  // With entries on screen the load never showed loading.
  for (size_t i = before; i < published.size(); ++i) EXPECT_FALSE(published[i].isLoading);
}

TEST_F(ChatListTest, AListThatDoesNotReadAsChatsFailsLikeARefusedRequest) {
  OrderedJson junk = OrderedJson::array();
  // The status is 200 and the body is valid JSON, but a number is not a chat. The failure arises
  // while reading the list, after the request itself has succeeded.
  junk.push_back(42);
  server().injectFault("GET", "/api/v1/chats", Response::json(200, junk));
  load();
  EXPECT_FALSE(state().isLoading);
  ASSERT_TRUE(state().error.has_value());
  // The wording is left open; what counts is that the screen has something to show.
  EXPECT_FALSE(state().error->empty());
  EXPECT_TRUE(state().chats.empty());
}

TEST_F(ChatListTest, AThrownStorageFailureReachesTheCallerAndLeavesTheState) {
  addMessage(direct("d1"), peer, "2026-01-01T10:00:00.000Z");
  // The holder still believes in its user, so the load gets going and fails in the storage. Unlike
  // a refused request, this is thrown to the caller and not turned into an error text.
  storage->setCurrentUserId(std::nullopt);  // signed out underneath the list
  EXPECT_EQ(test::errorText<StateError>(notifier->loadChats()),
            "StorageService: No user ID set. Call setCurrentUserId() first.");
  // A first load that fails this way stays loading until a later one succeeds.
  EXPECT_EQ(state(), (ChatListState{true, {}, std::nullopt}));
  // With the user id restored, the next load ends the loading state that the thrown one left
  // behind.
  storage->setCurrentUserId(me);
  load();
  EXPECT_FALSE(state().isLoading);
  EXPECT_EQ(idsOf(state()), std::vector<std::string>{"d1"});
}

TEST_F(ChatListTest, OverlappingLoadsEachPublishAndTheLastToFinishWins) {
  // A client that gives up on a silent server soon, so that the older load ends last.
  ApiServiceOptions options = trustingOptions();
  // The older load must end by giving up after three seconds; this time has to be long enough for
  // the newer load to finish within it.
  options.inactivityTimeoutMs = 3000;
  auto api = makeApi(options);
  ASSERT_TRUE(runTask(AuthService(api).login("me@example.org", "correct horse battery")).isOk());
  remakeContainer(AuthState{AuthStatus::authenticated, me, "me@example.org", {}, {}}, api);

  addMessage(direct("d1"), peer, "2026-01-01T10:00:00.000Z");
  // The stalled answer is used up by the older load's request, so the newer load gets a real page
  // for the same chat.
  server().injectFault("GET", "/api/v1/chats/d1/messages", Response::stall());
  Task<void> older = notifier->loadChats();
  // Once the page request has arrived, the older load already holds its chat list. Adding d2
  // sooner could let both loads see it.
  ASSERT_TRUE(
      waitUntil([&] { return server().countRequests("GET", "/api/v1/chats/d1/messages") == 1; }));

  direct("d2");
  load();  // a newer load sees both chats and finishes first
  EXPECT_EQ(idsOf(state()), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_TRUE(entry("d1").timeLabel().has_value());
  // Proves the overlap: the older load was still waiting when the newer one published.
  EXPECT_FALSE(older.isReady());

  runTask(older);  // its page request gave up: d1 without its message
  // The last to finish replaces the whole list, even with older data. d2 is gone from the screen
  // until the next load, and d1 loses its label because its page never came.
  EXPECT_EQ(idsOf(state()), std::vector<std::string>{"d1"});
  EXPECT_EQ(entry("d1").timeLabel(), std::nullopt);
  EXPECT_FALSE(state().isLoading);
}

TEST_F(ChatListTest, ALoadThatOutlivesItsContainerEndsWithoutIt) {
  ApiServiceOptions options = trustingOptions();
  // Short, because the test waits for the client to give up on the stalled request.
  options.inactivityTimeoutMs = 1000;
  auto api = makeApi(options);
  ASSERT_TRUE(runTask(AuthService(api).login("me@example.org", "correct horse battery")).isOk());
  remakeContainer(AuthState{AuthStatus::authenticated, me, "me@example.org", {}, {}}, api);

  addMessage(direct("d1"), peer, "2026-01-01T10:00:00.000Z");
  server().injectFault("GET", "/api/v1/chats/d1/messages", Response::stall());
  Task<void> running = notifier->loadChats();
  ASSERT_TRUE(
      waitUntil([&] { return server().countRequests("GET", "/api/v1/chats/d1/messages") == 1; }));
  // Everything that the running load could need is released while its request is still open, in
  // the same order as in TearDown.
  subscription.close();
  notifier.reset();
  storage.reset();
  container.reset();

  ASSERT_TRUE(waitUntil([&] { return running.isReady(); }));
  // The task is already finished here; running it brings out an exception if it ended with one.
  EXPECT_NO_THROW(runTask(running));
  test::drainEvents();
  // A load that ends without its container must not start the background jobs, whose services went
  // with it.
  EXPECT_EQ(events.count("sync "), 0);
}

TEST_F(ChatListTest, ALoadWaitingOnASilentServerDoesNotKeepItsDisposedHolder) {
  // The default client waits far longer than this test: only the disposal can end the load.
  addMessage(direct("d1"), peer, "2026-01-01T10:00:00.000Z");
  server().injectFault("GET", "/api/v1/chats/d1/messages", Response::stall());
  Task<void> running = notifier->loadChats();
  ASSERT_TRUE(
      waitUntil([&] { return server().countRequests("GET", "/api/v1/chats/d1/messages") == 1; }));
  // Weak, so that the test itself does not keep the holder alive; the strong references in the
  // fixture are dropped below.
  const std::weak_ptr<ChatListNotifier> holder = notifier;
  subscription.close();
  notifier.reset();
  storage.reset();
  container.reset();

  // Checked at once, before the event loop turns again: the disposal itself has to release the
  // load's hold, not a later answer or timeout.
  EXPECT_TRUE(holder.expired()) << "the waiting load kept the holder and its services";
  EXPECT_NO_THROW(runTask(running, 2000));
  EXPECT_EQ(events.count("sync "), 0);
}

TEST_F(ChatListTest, TheRetentionPolicyPrunesTheCacheBeforeTheList) {
  const std::string oldKey = "old-message";
  // Dated in the year 2000, so that a limit in days covers it whenever the test runs.
  auto putOld = [&] {
    runTask(storage->saveMessage("d1", oldKey,
                                 OrderedJson{{"v", 1},
                                             {"text", "alt"},
                                             {"senderId", peer},
                                             {"ts", "2000-01-01T00:00:00.000Z"},
                                             {"isOwn", false}}));
  };
  putOld();
  load();  // retention 0: nothing is pruned
  // Zero days means that nothing expires, not that everything does.
  EXPECT_TRUE(runTask(storage->loadMessage("d1", oldKey)).has_value());

  SecurityPolicy policy;
  policy.local_retention_days = 30;
  container->set(securityPolicyProvider, policy);
  // A failing list request comes after the prune.
  server().injectFault("GET", "/api/v1/chats", Response::error(500, "x", "X"));
  // The list request fails, so nothing after it can have removed the message. That it is gone
  // shows the prune ran first.
  load();
  EXPECT_FALSE(runTask(storage->loadMessage("d1", oldKey)).has_value());
}

// --- Background jobs

TEST_F(ChatListTest, TheThreeJobsStartInOrderAndTheLoadDoesNotWaitForThem) {
  direct("d1");
  addChat("g1", true, {me, peer}, "G");
  direct("d2");
  auto e2ee = ownSenderKeyHolder();
  (void)e2ee->senderKeyStore().generateSenderKey("g1", e2ee->identity()->publicKey);
  // The stored roster names just this user while the chat has two members. This difference is what
  // makes the check rotate the key.
  runTask(storage->saveGroupMemberFingerprint("g1", me));  // a member joined since

  // Both gates stay closed until the list has been checked. A load that waited for the inbox or
  // the rotation would not return here.
  inbox->gate = std::make_shared<async::Completer<void>>();
  keys->gate = std::make_shared<async::Completer<void>>();
  load();
  EXPECT_EQ(idsOf(state()), (std::vector<std::string>{"d1", "g1", "d2"}));
  // The rotation starts although the inbox job still hangs on its gate: the jobs are started in
  // order but do not wait for one another to end.
  ASSERT_TRUE(waitUntil([&] { return events.indexOf("rotate g1") >= 0; }));
  const int retry = events.indexOf("outbox listed");
  const int inboxSync = events.indexOf("sync d1 as " + me);
  const int rotation = events.indexOf("rotate g1");
  // Needed because indexOf gives -1 for a missing event, and -1 would pass the comparison that
  // follows.
  ASSERT_GE(retry, 0);
  EXPECT_LT(retry, inboxSync);
  EXPECT_LT(inboxSync, rotation);
  // One direct chat after the other: d2 waits for d1; the group is no inbox.
  EXPECT_EQ(events.count("sync "), 1);
  // The old roster stays until the rotation is through. If it were replaced at the start, a
  // rotation that was cut off would not be made up for at the next check.
  EXPECT_EQ(runTask(storage->loadGroupMemberFingerprint("g1")), me);

  inbox->gate->complete();
  keys->gate->complete();
  // The end of d2 implies that d1 is done, since the direct chats are synced one after the other.
  ASSERT_TRUE(waitUntil([&] { return events.indexOf("synced d2") >= 0; }));
  EXPECT_EQ(events.count("sync "), 2);
  EXPECT_EQ(events.indexOf("sync g1"), -1);
  ASSERT_TRUE(waitUntil([&] {
    return runTask(storage->loadGroupMemberFingerprint("g1")) ==
           ChatListNotifier::rosterText({me, peer});
  }));
}

TEST_F(ChatListTest, JobFailuresAreLoggedPerChatAndNeverFailTheLoad) {
  direct("d1");
  direct("d2");
  StoredChat& g1 = addChat("g1", true, {me, peer}, "G1");
  StoredChat& g2 = addChat("g2", true, {me, carol}, "G2");
  auto e2ee = ownSenderKeyHolder();
  // An own sender key in the group and a roster that differs from the members are both needed for
  // a rotation to be tried.
  for (const char* g : {"g1", "g2"}) {
    (void)e2ee->senderKeyStore().generateSenderKey(g, e2ee->identity()->publicKey);
    runTask(storage->saveGroupMemberFingerprint(g, me));
  }
  // One failure for each job. For the inbox and the rotation it hits the first chat, so that d2
  // and g2 show whether the loop goes on after it.
  secure->failOutboxListing = true;
  inbox->failing = {"d1"};
  keys->failing = {"g1"};

  load();
  EXPECT_EQ(state().chats.size(), 4u);
  EXPECT_EQ(state().error, std::nullopt);
  const std::string g2Roster = ChatListNotifier::rosterText(g2.participantIds);
  // Waits for the two successes, which come after the failures of the same job.
  ASSERT_TRUE(waitUntil([&] {
    return events.indexOf("synced d2") >= 0 &&
           runTask(storage->loadGroupMemberFingerprint("g2")) == g2Roster;
  }));
  // Exactly one line each: the failures are reported, but not repeated for the chats that went
  // well.
  EXPECT_EQ(logLines("[Outbox] Retry deferred: outbox unreadable", LogLevel::warning), 1);
  EXPECT_EQ(logLines("[ChatList] Distribution inbox deferred: Bad state: inbox of d1 unreachable",
                     LogLevel::warning),
            1);
  EXPECT_EQ(logLines("[ChatList] Rotation-Check für Gruppe g1 fehlgeschlagen: Bad state: no "
                     "devices for g1",
                     LogLevel::warning),
            1);
  // The failed group keeps its old roster, so the next check tries again.
  EXPECT_EQ(runTask(storage->loadGroupMemberFingerprint("g1")), me);
  // Makes sure that the comparison above means something: the kept roster really differs from the
  // current members, so the group is still due.
  EXPECT_NE(ChatListNotifier::rosterText(g1.participantIds), me);
  EXPECT_EQ(events.count("rotate "), 2);
}

TEST_F(ChatListTest, TheFirstCheckRecordsTheRosterAndAMemberChangeRotatesOnce) {
  // The participants are given unsorted by intent of the comparison below, which expects the
  // sorted text.
  StoredChat& g1 = addChat("g1", true, {peer, me}, "Mit Schlüssel");
  addChat("g2", true, {me, carol}, "Ohne Schlüssel");
  auto e2ee = ownSenderKeyHolder();
  (void)e2ee->senderKeyStore().generateSenderKey("g1", e2ee->identity()->publicKey);
  auto rosterOf = [&](const std::string& g) {
    return runTask(storage->loadGroupMemberFingerprint(g));
  };

  load();
  ASSERT_TRUE(waitUntil([&] { return rosterOf("g1").has_value(); }));
  EXPECT_EQ(rosterOf("g1"), ChatListNotifier::rosterText({me, peer}));
  // With no stored roster there is nothing to compare against, so the first check records the
  // members and leaves the key alone.
  EXPECT_EQ(events.count("rotate "), 0);
  // No own sender key in g2: this device never sent there.
  EXPECT_EQ(rosterOf("g2"), std::nullopt);

  load();  // unchanged roster: nothing happens
  // Gives a rotation that should not happen the time to show up before it is counted as absent.
  test::drainEvents(50);
  EXPECT_EQ(events.count("rotate "), 0);

  // Changes the server's own record, so the next load receives the larger roster.
  g1.participantIds.push_back(carol);
  load();
  const std::string grown = ChatListNotifier::rosterText({me, peer, carol});
  ASSERT_TRUE(waitUntil([&] { return rosterOf("g1") == grown; }));
  EXPECT_EQ(events.count("rotate g1"), 1);

  load();
  test::drainEvents(50);
  // The count is still the one from the member change: the new roster was stored after the
  // rotation, so this check finds no difference.
  EXPECT_EQ(events.count("rotate "), 1);
  EXPECT_EQ(events.count("rotate g2"), 0);
  EXPECT_EQ(rosterOf("g2"), std::nullopt);
}

// --- Local changes from the chat view

TEST_F(ChatListTest, MarkingReadKeepsTheKindAndTheOrderAndTouchesNothingElse) {
  addMessage(direct("broken"), peer, "2026-01-02T10:00:00.000Z", "bm9pc2U=");
  StoredChat& other = direct("other");
  cacheText("other", addMessage(other, peer, "2026-01-01T10:00:00.000Z"), "hi", peer);
  direct("empty");
  load();
  ASSERT_EQ(idsOf(state()), (std::vector<std::string>{"broken", "other", "empty"}));
  // Copies, because state() and entry() refer to what the holder replaces at the next change.
  const ChatListState before = state();
  const ChatListEntry broken = entry("broken");
  ASSERT_TRUE(broken.hasUnread());
  ASSERT_EQ(broken.previewKind(), ChatPreviewKind::decryptionFailed);
  // Requests of the load's background jobs must be over before the log is cleared, or they would
  // be taken for requests of the local changes.
  test::drainEvents();
  server().clearRequestLog();

  notifier->markChatReadLocal("broken");
  // The earlier record with a single field changed: the comparison shows that text, time, names
  // and the failure kind all stay.
  ChatListEntry::Fields expected = broken.fields();
  expected.hasUnread = false;
  EXPECT_EQ(entry("broken").fields(), expected);
  // Not re-sorted: the read entry stays ahead of the unread one.
  EXPECT_EQ(idsOf(state()), (std::vector<std::string>{"broken", "other", "empty"}));
  EXPECT_EQ(state().chats[1], before.chats[1]);
  EXPECT_EQ(state().chats[2], before.chats[2]);
  EXPECT_EQ(state().isLoading, before.isLoading);

  // Marking a chat that is already read or that does not exist must not publish, as each published
  // state makes the listeners work.
  const size_t published0 = published.size();
  notifier->markChatReadLocal("broken");  // already read: no change
  notifier->markChatReadLocal("nowhere");
  EXPECT_EQ(published.size(), published0);
  notifier->updateChatNameLocal("other", "Umbenannt");
  // Nothing went to the server.
  test::drainEvents();
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(ChatListTest, RenamingShowsTheNewNameOrTheDefaultForAnEmptyOne) {
  StoredChat& d = direct("d1");
  d.displayNames[me] = "Alter Name";
  direct("d2");
  load();
  // Serves as the base for the expected records, which differ from it in the shown name alone.
  const ChatListEntry original = entry("d1");

  notifier->updateChatNameLocal("d1", "Neuer Name");
  ChatListEntry::Fields renamed = original.fields();
  renamed.displayName = "Neuer Name";
  EXPECT_EQ(entry("d1").fields(), renamed);

  notifier->updateChatNameLocal("d1", "");
  // An empty name is not shown as such; the default name, here the peer's address, takes its
  // place. The default itself is unchanged.
  renamed.displayName = "peer@example.org";
  EXPECT_EQ(entry("d1").fields(), renamed);
  EXPECT_EQ(entry("d2").displayName(), "peer@example.org");
  EXPECT_EQ(idsOf(state()), (std::vector<std::string>{"d1", "d2"}));
}

TEST_F(ChatListTest, ALocalChangeClearsAnEarlierError) {
  server().injectFault("GET", "/api/v1/chats", Response::error(500, "kaputt", "X"));
  load();
  ASSERT_EQ(state().error, "kaputt");
  // No chat d1 exists here. The rename still publishes a state, and since copying a state without
  // an error drops the old one, the message disappears.
  notifier->updateChatNameLocal("d1", "x");
  EXPECT_EQ(state(), ChatListState{});
}

TEST_F(ChatListTest, TheProviderHoldsOneHolderThatStartsEmptyAndIdle) {
  // Asking the provider twice gives the same object, so the screens and this fixture share one
  // state.
  EXPECT_EQ(container->notifier(chatListProvider), notifier);
  EXPECT_EQ(container->read(chatListProvider), ChatListState{});
  direct("d1");
  load();
  // Read through the container and not through the holder: a load on the holder must show up in
  // what the provider hands out.
  EXPECT_EQ(idsOf(container->read(chatListProvider)), std::vector<std::string>{"d1"});
}

}  // namespace
}  // namespace varnel::ui
