#pragma once
// The first route while signed in with the vault unlocked: the chat list of the current sidebar
// section in one of two layouts, chosen by the window's width. From 600 pixels on, the sidebar
// beside the main column, whose app bar carries settings, profile, the status bar and logout;
// below that, an app bar with settings alone and a bottom bar of the two sections with their
// unread counts.
#include <QWidget>
#include <array>
#include <optional>

#include "ui/state/chat_list_notifier.h"
#include "ui/models/shell_values.h"
#include "ui/provider_container.h"
#include "ui/widgets/current_theme.h"

class QAbstractButton;
class QBoxLayout;
class QLabel;
class QStackedLayout;

namespace varnel::ui {

class AppStatusBar;
class IconButton;
class Sidebar;

class HomeScreen : public QWidget {
 public:
  static constexpr int kWideMinWidth = 600;

  explicit HomeScreen(ProviderContainer& container, QWidget* parent = nullptr);
  ~HomeScreen() override;

  bool isWide() const { return m_wide; }
  SidebarSection section() const { return m_section; }
  QWidget* chatList() const { return m_chatList; }

  // Wide layout.
  Sidebar* sidebar() const { return m_sidebar; }
  AppStatusBar* statusBar() const { return m_statusBar; }
  IconButton* settingsButton() const;
  IconButton* profileButton() const { return m_profileButton; }
  IconButton* logoutButton() const { return m_logoutButton; }
  // Left to right: the sidebar, the divider and the main column, in their order on screen.
  std::array<QWidget*, 3> wideRow() const;

  // Narrow layout: the bottom bar's entries (0 chats, 1 groups) and their badges.
  QAbstractButton* bottomEntry(int index) const;
  int selectedBottomEntry() const;
  // The badge's label, or none while the badge is hidden.
  std::optional<QString> badgeText(int index) const;

  // The unread chats (false) or groups (true) of the list.
  static int unreadCount(const ChatListState& state, bool groups);

 private:
  void applyWidth(int windowWidth);
  void applySection(SidebarSection section);
  void applyPosition(SidebarPosition position);
  void placeChatList();
  void listenToChatList(bool on);
  void updateBadges();
  void retranslate();
  void openSettings();
  void openProfile();
  void logout();

 protected:
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  ProviderContainer& m_container;
  ThemeData m_theme;
  bool m_wide = false;
  bool m_layoutKnown = false;
  SidebarSection m_section = SidebarSection::chats;
  QWidget* m_chatList = nullptr;

  QStackedLayout* m_stack = nullptr;
  QWidget* m_wideView = nullptr;
  QBoxLayout* m_wideRow = nullptr;
  Sidebar* m_sidebar = nullptr;
  QWidget* m_divider = nullptr;
  QWidget* m_mainColumn = nullptr;
  QBoxLayout* m_wideBody = nullptr;
  QLabel* m_wideTitle = nullptr;
  IconButton* m_wideSettings = nullptr;
  IconButton* m_profileButton = nullptr;
  AppStatusBar* m_statusBar = nullptr;
  IconButton* m_logoutButton = nullptr;

  QWidget* m_narrowView = nullptr;
  QBoxLayout* m_narrowBody = nullptr;
  QLabel* m_narrowTitle = nullptr;
  IconButton* m_narrowSettings = nullptr;
  QWidget* m_bottomBar = nullptr;
  std::array<QAbstractButton*, 2> m_bottomEntries{};

  ProviderSubscription m_sectionSub;
  ProviderSubscription m_positionSub;
  ProviderSubscription m_chatListSub;
  ThemeWatch m_themeWatch;
  WindowWidthWatch* m_widthWatch = nullptr;
};

}  // namespace varnel::ui
