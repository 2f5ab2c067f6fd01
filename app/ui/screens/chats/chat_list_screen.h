#pragma once
// The signed-in user's chats of one sidebar section (direct chats or groups), kept fresh by the
// chat-list state holder: at start, every 10 s, on return to the foreground, on "Retry" and when
// the list is pulled (scrolled up further while at its top). It shows a filter for unread chats,
// one tile per chat (title, draft or preview, time, unread dot), opens a chat in the chat view
// and starts the new-chat screen. It writes nothing itself.
#include <QTimer>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "ui/state/chat_list_notifier.h"
#include "ui/models/shell_values.h"
#include "ui/provider_container.h"

class QAbstractScrollArea;
class QStackedLayout;
class QVBoxLayout;
class QPushButton;
class QWheelEvent;

namespace varnel::ui {

class ChatRowsColumn;

class ChatListScreen : public QWidget {
 public:
  static constexpr int kRefreshMs = 10000;
  // Pull to refresh with wheel or touchpad: the upward scroll, in wheel angle units (120 per
  // notch), that the list must get while already at its top.
  static constexpr int kPullThreshold = 120;
  // Without a touchpad's end of gesture, a wheel that rests this long has been let go.
  static constexpr int kPullPauseMs = 300;
  // The new-chat button floats this far from the screen's right and bottom edges, and the list
  // ends with room for the button, its margin and this gap, so scrolled to its end no row lies
  // under it.
  static constexpr int kFabMargin = 16;
  static constexpr int kFabGap = 8;

  ChatListScreen(ProviderContainer& container, SidebarSection section, QWidget* parent = nullptr);
  ~ChatListScreen() override;

  Task<void> onRefresh();
  void navigateToChat(const std::string& chatId, const std::string& title, bool isGroup);
  Task<void> navigateToNewChat();
  // The subtitle for an entry's preview kind, in the language of context.
  static std::optional<QString> previewText(const QWidget* context, const ChatListEntry& entry);
  // The tile's title: display name, else name, else "Unknown chat".
  static QString tileTitle(const QWidget* context, const ChatListEntry& entry);

  // What the screen shows now: "spinner", "error", "empty", "list" or "sectionEmpty".
  QString currentView() const { return m_view; }
  QPushButton* newChatButton() const { return m_fab; }
  // Loads started by this screen (for tests of the schedule).
  int loadsStarted() const { return m_loadsStarted; }
  // A refresh started by pulling the list has not ended yet.
  bool pullRefreshRunning() const { return m_pullRunning; }
  // The draft the tile of a chat shows, if any.
  std::optional<std::string> draftShown(const std::string& chatId) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void startLoad();
  void pullWheel(const QAbstractScrollArea& area, const QWheelEvent& wheel);
  void resetPull();
  // From the published state when given, else from the state holder's.
  void render(const ChatListState* published = nullptr);
  // Builds the current view anew (a new language or palette).
  void rebuild();
  void dropCurrentView();
  // Listens to the drafts of the shown chats; afresh: to all of them again.
  void followDrafts(const std::vector<const ChatListEntry*>& shown, bool afresh);
  // The shown list's rows, changed in place by chat id.
  void updateList(const std::vector<const ChatListEntry*>& shown, int unreadCount);
  QWidget* buildRow(const ChatListEntry& entry);
  void dropRow(QWidget* row);
  QWidget* buildTile(const ChatListEntry& entry);
  QWidget* buildFilterBar(int unreadCount);

  ProviderContainer& m_container;
  const SidebarSection m_section;
  QTimer m_timer;
  QTimer m_pullPause;
  ProviderSubscription m_stateSub;
  ProviderSubscription m_filterSub;
  std::map<std::string, ProviderSubscription> m_draftSubs;
  std::map<std::string, std::optional<std::string>> m_drafts;
  QVBoxLayout* m_layout = nullptr;
  QWidget* m_current = nullptr;
  // The shown list: its scrolled column (filter bar, header, the rows of the chats, end gap), the
  // filter bar with what it was built from, and each chat's row with what it shows.
  QWidget* m_listContent = nullptr;
  ChatRowsColumn* m_rowsColumn = nullptr;
  QVBoxLayout* m_listColumn = nullptr;
  QWidget* m_filterBar = nullptr;
  std::optional<std::pair<int, ChatListFilter>> m_builtFilter;
  struct Row {
    QWidget* widget = nullptr;
    QWidget* divider = nullptr;
    ChatListEntry entry;
    std::optional<std::string> draft;
  };
  std::map<std::string, Row> m_rows;
  bool m_draftsStale = false;
  // A tile's tap is being handled.
  bool m_tapping = false;
  // Moved to another parent: its language scope may be another one.
  bool m_languageStale = true;
  QPushButton* m_fab = nullptr;
  QString m_view;
  int m_loadsStarted = 0;
  bool m_renderQueued = false;
  bool m_seenActive = false;
  bool m_leftForeground = false;
  // Upward scroll gathered at the top since the last reset.
  int m_pullDistance = 0;
  // No pull until the wheel is let go: one has just refreshed, or the gesture began below the
  // top (scrolling up to the top is no pull).
  bool m_pullBlocked = false;
  bool m_pullRunning = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  // The waits of this list for the refreshes it asked for (a pull, the retry); the loads
  // themselves belong to the chat list's holder. Last, so they go first.
  async::TaskScope m_waits;
};

}  // namespace varnel::ui
