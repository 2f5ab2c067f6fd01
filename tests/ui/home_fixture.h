#pragma once
// A provider container for the home screen and the frame widgets: in-memory settings stores,
// a connection status and a chat list the test sets directly, a scripted log upload and the
// scripted sign-in services, plus a themed, localized window to put the views in.
#include <QApplication>
#include <QDir>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/api_service.h"
#include "server/chat_service.h"
#include "server/device_log_service.h"
#include "server/token_store.h"
#include "storage/storage_backend_fakes.h"
#include "support/async_test.h"
#include "ui/auth_fake_backend.h"
#include "ui/l10n/localization_scope.h"
#include "ui/providers.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/current_theme.h"

namespace varnel::test {

class IdleTimer final : public ui::PollTimer {
 public:
  void start(int, std::function<void()>) override {}
  void cancel() override {}
};

// A connection status that never polls; the test publishes each state.
class SetConnectionStatus final : public ui::ConnectionStatusNotifier {
 public:
  SetConnectionStatus()
      : ui::ConnectionStatusNotifier(HealthCheck([]() -> Task<ApiResult<OrderedJson>> {
                                       co_return ApiOk<OrderedJson>{OrderedJson::object(), 200};
                                     }),
                                     OnHealthy([]() { return Task<void>::done(); }),
                                     std::make_unique<IdleTimer>()) {}
  void publish(ConnectionStatus status) { setState(status); }
};

// A chat list whose loads reach no server (the embedded chat list screen loads at start); the
// test publishes the entries.
class SetChatList final : public ui::ChatListNotifier {
 public:
  explicit SetChatList(ui::ProviderContainer& c)
      : ui::ChatListNotifier(std::make_shared<ChatService>(unreachableApi()), nullptr, nullptr,
                             nullptr, nullptr, c) {}
  static std::shared_ptr<ApiService> unreachableApi() {
    auto api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>());
    api->updateBaseUrl("https://127.0.0.1:9");
    return api;
  }
  void publish(std::vector<ui::ChatListEntry> entries) {
    ui::ChatListState s;
    s.chats = std::move(entries);
    setState(std::move(s));
  }
  static ui::ChatListEntry entry(std::string id, bool group, bool unread) {
    ui::ChatListEntry::Fields f;
    f.chatId = std::move(id);
    f.isGroup = group;
    f.name = f.displayName = f.chatId;
    f.hasUnread = unread;
    return ui::ChatListEntry(std::move(f));
  }
};

// The log upload, answered by the test (held open until released).
class ScriptedLogUpload final : public DeviceLogService {
 public:
  ScriptedLogUpload() : DeviceLogService(nullptr, {}) {}
  Task<int> upload() override {
    ++calls;
    co_await gate.task();
    if (failure) throw DeviceLogUploadException(*failure);
    if (otherFailure) throw std::runtime_error("disk gone");
    co_return lines;
  }
  void release() { gate.complete(); }

  int calls = 0;
  int lines = 0;
  std::optional<std::string> failure;
  bool otherFailure = false;
  async::Completer<void> gate;
};

struct HomeFixture {
  std::shared_ptr<MemoryBox> settings = std::make_shared<MemoryBox>();
  std::shared_ptr<MemoryBox> secure = std::make_shared<MemoryBox>();
  std::shared_ptr<FakeAuthBackend> auth = std::make_shared<FakeAuthBackend>();
  std::shared_ptr<ScriptedLogUpload> log = std::make_shared<ScriptedLogUpload>();
  std::shared_ptr<SetConnectionStatus> connection = std::make_shared<SetConnectionStatus>();
  // The chat list holder keeps a container for its loads, which never run here.
  std::unique_ptr<ui::ProviderContainer> unused = std::make_unique<ui::ProviderContainer>();
  std::shared_ptr<SetChatList> chats = std::make_shared<SetChatList>(*unused);
  std::unique_ptr<ui::ProviderContainer> container;

  explicit HomeFixture(std::vector<ui::Override> extra = {}) {
    std::vector<ui::Override> o = {ui::storageBackendProvider.overrideWithValue(settings),
                                   ui::secureStorageBackendProvider.overrideWithValue(secure),
                                   ui::authBackendProvider.overrideWithValue(auth),
                                   ui::deviceLogServiceProvider.overrideWithValue(log),
                                   ui::connectionStatusProvider.overrideWithValue(connection),
                                   ui::chatListProvider.overrideWithValue(chats)};
    for (auto& e : extra) o.push_back(std::move(e));
    container = std::make_unique<ui::ProviderContainer>(std::move(o));
  }
  ~HomeFixture() {
    // The holders outlive the container that disposes them.
    container.reset();
  }

  void setScheme(ui::AppThemeScheme scheme) {
    runTask(container->notifier(ui::themeSchemeProvider)->setScheme(scheme));
  }
  void setMode(ui::ThemeMode mode) {
    runTask(container->notifier(ui::themeModeProvider)->setThemeMode(mode));
  }
};

// The theme of the fixture's scheme and mode on a window, as the root shows it.
inline void themeWindow(QWidget& window, ui::ProviderContainer& c) {
  ui::applyTheme(window, ui::currentTheme(c));
}

// Saves a picture of w under the build tree's test-artifacts folder (home/).
inline bool saveShot(QWidget& w, const QString& name) {
  const QString dir = QString(VARNEL_TEST_ARTIFACTS_DIR) + "/home";
  QDir().mkpath(dir);
  return w.grab().save(dir + "/" + name);
}

}  // namespace varnel::test
