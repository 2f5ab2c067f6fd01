#pragma once
// The navigation rail between the two chat sections on wide windows: the chat mark at its top,
// then "Chats" and "Groups" with their labels always shown. It takes no space while the window
// is narrower than 600 pixels. Choosing a destination sets sidebarSectionProvider.
#include <QAbstractButton>
#include <QWidget>
#include <array>

#include "ui/models/shell_values.h"
#include "ui/provider_container.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/icons.h"

class QLabel;

namespace varnel::ui {

class Sidebar : public QWidget {
 public:
  static constexpr int kMinWindowWidth = 600;
  // The rail's width unless a label needs more.
  static constexpr int kRailWidth = 80;

  explicit Sidebar(ProviderContainer& container, QWidget* parent = nullptr);
  ~Sidebar() override;

  // Whether the rail shows (the window is wide enough).
  bool railShown() const { return m_railShown; }
  int selectedIndex() const { return m_selected; }
  // Destination 0 (chats) or 1 (groups).
  QAbstractButton* destination(int index) const { return m_destinations[index]; }
  QLabel* mark() const { return m_mark; }
  // The width the rail takes while shown.
  int railWidth() const { return m_railWidth; }

  // Destination 1 is groups, anything else chats.
  static SidebarSection sectionForIndex(int index);
  static int indexForSection(SidebarSection section);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void measure();
  void applyWidth(int windowWidth);
  void applySection(SidebarSection section);
  void retranslate();
  void restyle();

  ProviderContainer& m_container;
  ThemeData m_theme;
  bool m_railShown = false;
  bool m_widthApplied = false;
  int m_railWidth = kRailWidth;
  int m_selected = 0;
  QWidget* m_leadingIcon = nullptr;
  QLabel* m_mark = nullptr;
  std::array<QAbstractButton*, 2> m_destinations{};
  ProviderSubscription m_sectionSub;
  ThemeWatch m_themeWatch;
  WindowWidthWatch* m_widthWatch = nullptr;
};

}  // namespace varnel::ui
