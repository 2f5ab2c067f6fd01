// What the chat screens cost as history grows, measured as CPU time of the UI thread (the test
// server runs in a thread of its own, so its work is not counted):
//  - chat_list_refresh_200_vs_10: the chat list screen redrawing after its state holder
//    published a list in which one chat got a new message (its row changed and moved to the
//    top), with 200 chats against 10.
//  - timeline_append_full_vs_10: one new message reaching an open chat (the poll that fetches
//    it, decrypts it and adds its row) in a chat of 50 messages, more than the view holds,
//    against a chat of 10.
//  - idle_chat_vs_home: an idle window of kIdleSeconds with a chat open over the home screen
//    against the home screen alone, on the real timers (polls every 5 s and 10 s). Shorter than
//    a minute, with the same polls in it.
//  - open_chat_50_unread_vs_shown: opening a chat with 50 unread messages until its delivery
//    marks have come back, against opening it until the 50 are shown.
//  - long_message_1m_vs_5k: building, laying out and painting the bubble of a message of
//    1,000,000 characters against one of 5,000.
// The process log goes to /dev/null while measuring; the goal lines come last on stdout.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QPixmap>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "e2ee/identity_trust_service.h"
#include "integration/support/server_fixture.h"
#include "server/chat_service.h"
#include "storage/temp_kest_dir.h"
#include "testserver/test_server.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/chats/chat_list_screen.h"
#include "ui/screens/chats/chat_screens_support.h"
#include "ui/screens/chats/chat_view_page.h"
#include "ui/screens/screens.h"
#include "ui/widgets/message_bubble.h"

namespace varnel {
namespace {

using test::ChatInstallation;
using test::runTask;
using test::waitUntil;

constexpr int kIdleSeconds = 30;
constexpr const char* kPassword = "correct horse battery";

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the loop for ms, waiting for events rather than spinning.
void idleFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The test server with its own event loop in a thread of its own.
class ServerThread {
 public:
  ServerThread() {
    m_thread.start();
    m_anchor = new QObject;
    m_anchor->moveToThread(&m_thread);
    onServer([this] {
      testserver::TestServerOptions options;
      options.certificate = test::testCertificates().server;
      options.privateKey = test::testCertificates().key;
      m_server = std::make_unique<testserver::TestServer>(options);
      m_server->listenLocal(0);
      m_baseUrl = m_server->baseUrl();
    });
  }
  ~ServerThread() {
    onServer([this] {
      m_server.reset();
      delete m_anchor;
    });
    m_thread.quit();
    m_thread.wait();
  }
  void onServer(const std::function<void()>& f) {
    QMetaObject::invokeMethod(m_anchor, f, Qt::BlockingQueuedConnection);
  }
  void createUser(const std::string& email) {
    onServer([&] { m_server->state().createUser(email, kPassword); });
  }
  const std::string& baseUrl() const { return m_baseUrl; }

 private:
  QThread m_thread;
  QObject* m_anchor = nullptr;
  std::unique_ptr<testserver::TestServer> m_server;
  std::string m_baseUrl;
};

class PublishedChatList : public ui::ChatListNotifier {
 public:
  PublishedChatList(std::shared_ptr<ChatService> chats, ui::ProviderContainer& side)
      : ChatListNotifier(std::move(chats), nullptr, nullptr, nullptr, nullptr, side) {}
  void publish(ui::ChatListState s) { setState(std::move(s)); }
};

ui::ChatListEntry listEntry(int i, int generation) {
  ui::ChatListEntry::Fields f;
  f.chatId = "d" + std::to_string(i);
  f.displayName = "Kontakt " + std::to_string(i);
  f.previewKind = ui::ChatPreviewKind::plain;
  f.previewText = "Nachricht " + std::to_string(generation);
  f.timeLabel = "09:41";
  f.lastMessageAt = 1'000'000LL * (100000 - i);
  return ui::ChatListEntry(f);
}

// A chat list screen over a state holder the benchmark publishes to.
class ListRig {
 public:
  explicit ListRig(int chats) : m_chats(chats) {
    auto api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>());
    api->updateBaseUrl("https://127.0.0.1:9");
    m_holder = std::make_shared<PublishedChatList>(std::make_shared<ChatService>(api), m_side);
    m_container = std::make_unique<ui::ProviderContainer>(
        std::vector<ui::Override>{ui::chatListProvider.overrideWithValue(m_holder)});
    for (int i = 0; i < chats; ++i) m_list.push_back(listEntry(i, 0));
    m_holder->publish({false, m_list, std::nullopt});
    m_window = std::make_unique<test::TestWindow>();
    m_window->show(new ui::ChatListScreen(*m_container, SidebarSection::chats));
  }
  ~ListRig() { m_window.reset(); }

  // One refresh in which a chat from the middle got a new message: it comes first, unread,
  // with a new text.
  double refresh(int r) {
    const int moved = (m_chats / 2 + r) % m_chats;
    std::vector<ui::ChatListEntry> next;
    ui::ChatListEntry::Fields f = listEntry(moved, r + 1).fields();
    f.hasUnread = true;
    next.emplace_back(f);
    for (const ui::ChatListEntry& e : m_list) {
      if (e.chatId() != f.chatId) next.push_back(e);
    }
    ui::ChatListState state{false, next, std::nullopt};
    const double start = threadCpuSeconds();
    m_holder->publish(std::move(state));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const double spent = threadCpuSeconds() - start;
    m_list = std::move(next);
    return spent;
  }

 private:
  int m_chats;
  ui::ProviderContainer m_side;
  std::shared_ptr<PublishedChatList> m_holder;
  std::unique_ptr<ui::ProviderContainer> m_container;
  std::vector<ui::ChatListEntry> m_list;
  std::unique_ptr<test::TestWindow> m_window;
};

// Both sizes in turns, so that the machine's load meets both alike.
std::pair<double, double> chatListRefresh() {
  ListRig small(10);
  ListRig large(200);
  idleFor(200);
  std::vector<double> smallRuns;
  std::vector<double> largeRuns;
  for (int r = 0; r < 40; ++r) {
    smallRuns.push_back(small.refresh(r));
    largeRuns.push_back(large.refresh(r));
  }
  return {median(smallRuns), median(largeRuns)};
}

double longMessageRender(int chars) {
  QWidget scope;
  scope.setProperty(ui::kScopeProperty, "en");
  scope.resize(900, 700);
  std::string text;
  text.reserve(static_cast<size_t>(chars));
  const std::string word = "Wort ";
  while (text.size() < static_cast<size_t>(chars)) text += word;
  text.resize(static_cast<size_t>(chars));
  ui::DisplayMessage m;
  m.id = "m1";
  m.senderId = "peer";
  m.text = text;
  m.time = QDateTime::currentDateTime();
  ui::ColorScheme colours = ui::lightTheme(ui::AppThemeScheme::ocean).colorScheme;
  std::vector<double> runs;
  for (int r = 0; r < 7; ++r) {
    const double start = threadCpuSeconds();
    auto* bubble = new ui::MessageBubble(m, colours, "HH:mm", false, false, std::nullopt, {},
                                         &scope);
    const int height = bubble->layoutFor(880, 900);
    bubble->setFixedSize(880, height);
    QPixmap shot = bubble->grab(QRect(0, 0, 880, std::min(height, 700)));
    runs.push_back(threadCpuSeconds() - start);
    delete bubble;
  }
  return median(runs);
}

// Two accounts with a verified direct chat, each with its chat view open in a window.
class ChatPair {
 public:
  explicit ChatPair(ServerThread& server, const std::string& tag) {
    ApiServiceOptions options;
    options.trustAnchors = QList<QSslCertificate>{test::testCertificates().ca};
    server.createUser(tag + "a@example.org");
    server.createUser(tag + "b@example.org");
    alice = std::make_unique<ChatInstallation>(tag + "alice", server.baseUrl(), options);
    bob = std::make_unique<ChatInstallation>(tag + "bob", server.baseUrl(), options);
    alice->login(tag + "a@example.org", kPassword);
    bob->login(tag + "b@example.org", kPassword);
    auto created =
        runTask(alice->container->read(ui::chatServiceProvider)->createDirectChat(bob->userId()));
    chatId = created.ok()->data.id;
    verify(*alice, *bob);
    verify(*bob, *alice);
  }

  static void verify(ChatInstallation& me, ChatInstallation& peer) {
    auto trust = me.container->read(ui::identityTrustServiceProvider);
    for (const DeviceTrust& d : runTask(trust->devicesFor(me.userId(), peer.userId()), 60000)) {
      if (!d.trust) continue;
      runTask(trust->markVerified(peer.userId(), d.deviceId, d.trust->identityKey,
                                  d.trust->pqPublicKey, true));
    }
  }

  // Sends from a view through its composer and waits for the server's receipt.
  static void send(ui::ChatDetailScreen* view, const std::string& text) {
    view->composer()->setText(QString::fromStdString(text));
    runTask(view->state()->sendMessage(), 60000);
  }

  ~ChatPair() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  std::unique_ptr<ChatInstallation> alice;
  std::unique_ptr<ChatInstallation> bob;
  std::string chatId;
};

// One message from Bob reaching Alice's open chat, which shows `shown` messages before it.
double timelineAppend(ServerThread& server, int shown, const std::string& tag) {
  ChatPair pair(server, tag);
  test::TestWindow aliceWindow;
  test::TestWindow bobWindow;
  auto* aliceView = new ui::ChatDetailScreen(*pair.alice->container, pair.chatId, "Bob", false);
  auto* bobView = new ui::ChatDetailScreen(*pair.bob->container, pair.chatId, "Alice", false);
  aliceWindow.show(aliceView);
  bobWindow.show(bobView);
  waitUntil([&] { return !aliceView->state()->isLoading() && !bobView->state()->isLoading(); });
  for (int i = 0; i < shown; ++i) {
    ChatPair::send(bobView, "Nachricht " + std::to_string(i) + " mit etwas Text darin");
  }
  runTask(aliceView->state()->loadMessages(), 60000);
  idleFor(500);
  std::vector<double> runs;
  for (int r = 0; r < 5; ++r) {
    ChatPair::send(bobView, "Neu " + std::to_string(r));
    const double start = threadCpuSeconds();
    runTask(aliceView->state()->loadMessages(), 60000);
    // The delivery mark and the redraw that follow the load.
    idleFor(300);
    runs.push_back(threadCpuSeconds() - start);
  }
  return median(runs);
}

struct OpenCost {
  double shown = 0;
  double marked = 0;
};

// Bob's open chat, while he writes; closed afterwards, so that only Alice's app is measured.
void bobWrites(ChatPair& pair, int count, const std::string& prefix) {
  test::TestWindow bobWindow;
  auto* bobView = new ui::ChatDetailScreen(*pair.bob->container, pair.chatId, "Alice", false);
  bobWindow.show(bobView);
  waitUntil([&] { return !bobView->state()->isLoading(); });
  for (int i = 0; i < count; ++i) {
    ChatPair::send(bobView, prefix + " " + std::to_string(i) + " mit etwas Text darin");
  }
}

OpenCost openWithUnread(ServerThread& server) {
  ChatPair pair(server, "u");
  bobWrites(pair, 50, "Ungelesen");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  idleFor(500);
  test::TestWindow aliceWindow;
  OpenCost cost;
  const double start = threadCpuSeconds();
  auto* aliceView = new ui::ChatDetailScreen(*pair.alice->container, pair.chatId, "Bob", false);
  aliceWindow.show(aliceView);
  waitUntil([&] {
    return !aliceView->state()->isLoading() && aliceView->state()->messages().size() >= 50;
  });
  QCoreApplication::processEvents();
  cost.shown = threadCpuSeconds() - start;
  // The marks go out at once and are back well before the first 5 s poll.
  idleFor(3000);
  cost.marked = threadCpuSeconds() - start;
  return cost;
}

struct IdleCost {
  double home = 0;
  double chat = 0;
};

IdleCost idle(ServerThread& server) {
  ChatPair pair(server, "i");
  bobWrites(pair, 50, "Verlauf");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  test::TestWindow window;
  window.show(ui::createHomeScreen(*pair.alice->container));
  idleFor(3000);
  IdleCost cost;
  double start = threadCpuSeconds();
  idleFor(kIdleSeconds * 1000);
  cost.home = threadCpuSeconds() - start;

  auto* view = new ui::ChatDetailScreen(*pair.alice->container, pair.chatId, "Bob", false);
  window.nav().push(view);
  waitUntil([&] { return !view->state()->isLoading() && !view->state()->messages().empty(); });
  idleFor(3000);
  start = threadCpuSeconds();
  idleFor(kIdleSeconds * 1000);
  cost.chat = threadCpuSeconds() - start;
  return cost;
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen"
                                                                   : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  std::fflush(stdout);
  const int out = dup(STDOUT_FILENO);
  const int devNull = open("/dev/null", O_WRONLY);
  if (devNull >= 0) {
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
  }
  varnel::test::TempKestDir boxes;
  if (!boxes.init()) return 1;

  // One part alone ("list", "long", "append", "open", "idle"), for a profiler.
  const std::string only = argc > 1 ? argv[1] : "";
  auto part = [&](const char* name) { return only.empty() || only == name; };
  double list10 = 0, list200 = 0, long5k = 0, long1m = 0, append10 = 0, appendFull = 0;
  varnel::OpenCost open;
  varnel::IdleCost idle;
  if (only == "list200") {
    // The larger list alone, many times over, for a profiler.
    varnel::ListRig large(200);
    for (int r = 0; r < 400; ++r) large.refresh(r);
  }
  if (part("list")) {
    std::tie(list10, list200) = varnel::chatListRefresh();
  }
  if (part("long")) {
    long5k = varnel::longMessageRender(5000);
    long1m = varnel::longMessageRender(1'000'000);
  }
  if (part("append") || part("open") || part("idle")) {
    varnel::ServerThread server;
    if (part("append")) {
      append10 = varnel::timelineAppend(server, 10, "t10");
      appendFull = varnel::timelineAppend(server, 50, "t50");
    }
    if (part("open")) open = varnel::openWithUnread(server);
    if (part("idle")) idle = varnel::idle(server);
  }

  std::fflush(stdout);
  dup2(out, STDOUT_FILENO);
  close(out);
  std::printf("chat list refresh, 10 chats: %.3f ms, 200 chats: %.3f ms\n", list10 * 1e3,
              list200 * 1e3);
  std::printf("message arriving in an open chat of 10: %.3f ms, of 50: %.3f ms\n",
              append10 * 1e3, appendFull * 1e3);
  std::printf("%d s idle, home screen: %.3f ms, chat open: %.3f ms\n", varnel::kIdleSeconds,
              idle.home * 1e3, idle.chat * 1e3);
  std::printf("opening a chat with 50 unread: shown after %.3f ms, marks done after %.3f ms\n",
              open.shown * 1e3, open.marked * 1e3);
  std::printf("bubble of 5,000 characters: %.3f ms, of 1,000,000: %.3f ms\n", long5k * 1e3,
              long1m * 1e3);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("goal chat_list_refresh_200_vs_10: %.3f (limit 1.5)\n", ratio(list200, list10));
  std::printf("goal timeline_append_full_vs_10: %.3f (limit 1.5)\n", ratio(appendFull, append10));
  std::printf("goal idle_chat_vs_home: %.3f (limit 1.5)\n", ratio(idle.chat, idle.home));
  std::printf("goal open_chat_50_unread_vs_shown: %.3f (limit 2)\n",
              ratio(open.marked, open.shown));
  std::printf("goal long_message_1m_vs_5k: %.3f (limit 2)\n", ratio(long1m, long5k));
  std::fflush(stdout);
  return 0;
}
