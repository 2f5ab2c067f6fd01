/*
 * Builds the wide and the narrow layout of the page once and keeps both in a stack, while a single
 * chat list widget moves between their bodies. The window's width decides through applyWidth()
 * which layout shows, the section provider decides through applySection() which list exists, and
 * the position provider only turns the wide row round. All three are safe to repeat: an unchanged
 * width class or section builds and moves nothing. The unread badges live in the narrow layout
 * alone, so the chat list state is listened to only while that layout shows. The drawn helper
 * widgets read their colours from the screen's own copy of the theme.
 */
#include "ui/screens/home/home_screen.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/widgets/app_status_bar.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/section_destination.h"
#include "ui/widgets/sidebar.h"

namespace varnel::ui {

namespace {

constexpr int kAppBarHeight = 56;
constexpr int kBottomBarHeight = 80;
constexpr QSize kEntryIndicator{64, 32};

// An app bar: the title centred over the whole bar (moved left only when the actions need the
// room), the actions at the right edge.
class HomeAppBar : public QWidget {
 public:
  // Takes the title over as its child and leaves the action row empty for the caller to fill
  // through actions(). The bar itself has no layout: place() sets both geometries by hand, which
  // is what allows the title to be centred over the whole bar and not just over the room beside
  // the actions.
  HomeAppBar(QLabel* title, QWidget* parent) : QWidget(parent), m_title(title) {
    setProperty("themeRole", "appBar");
    // A plain QWidget subclass paints no style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(kAppBarHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_title->setParent(this);
    m_title->setProperty("themeRole", "appBarTitle");
    m_actions = new QWidget(this);
    m_actionRow = new QHBoxLayout(m_actions);
    m_actionRow->setContentsMargins(0, 0, 4, 0);
    m_actionRow->setSpacing(0);
  }

  QHBoxLayout* actions() const { return m_actionRow; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    place();
  }
  // With no layout on the bar, nobody else reacts when the title's text or an action changes its
  // size hint. Qt reports that to the parent as a LayoutRequest, and Show catches what changed
  // while the bar was hidden.
  bool event(QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show ||
        event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) {
      place();
    }
    return QWidget::event(event);
  }

 private:
  // Example: a bar 600 wide with actions of 200 has actionsX 400 and 376 pixels available. A title
  // of 300 would be centred at 150 and run into the actions, so it is moved left to 400 - 8 - 300
  // = 92 and ends 8 pixels before them. A title of 100 stays centred at 250.
  void place() {
    const QSize actions = m_actions->sizeHint();
    const int actionsX = width() - actions.width();
    m_actions->setGeometry(actionsX, (height() - actions.height()) / 2, actions.width(),
                           actions.height());
    constexpr int kEdge = 16;
    // Never negative: with hardly any room left the title shrinks to width 0 instead of getting an
    // invalid geometry.
    const int available = std::max(0, actionsX - 8 - kEdge);
    const int titleWidth = std::min(m_title->sizeHint().width(), available);
    int x = (width() - titleWidth) / 2;
    // The inner max keeps the upper bound at or above kEdge; std::clamp is undefined when its
    // bounds are reversed.
    x = std::clamp(x, kEdge, std::max(kEdge, actionsX - 8 - titleWidth));
    const int titleHeight = m_title->sizeHint().height();
    m_title->setGeometry(x, (height() - titleHeight) / 2, titleWidth, titleHeight);
  }

  QLabel* m_title;
  QWidget* m_actions;
  QHBoxLayout* m_actionRow;
};

// The one-pixel line between the sidebar and the main column.
class VerticalRule : public QWidget {
 public:
  // Keeps the address of the theme, not a copy. The object must outlive the widget and be changed
  // in place; a repaint is then enough to show a new theme.
  VerticalRule(const ThemeData* theme, QWidget* parent) : QWidget(parent), m_theme(theme) {
    setObjectName("homeScreen.divider");
    setFixedWidth(1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), toQColor(m_theme->divider.color));
  }

 private:
  const ThemeData* m_theme;
};

// The bar under the narrow layout's list.
class BottomBar : public QWidget {
 public:
  BottomBar(const ThemeData* theme, QWidget* parent) : QWidget(parent), m_theme(theme) {
    setObjectName("homeScreen.bottomBar");
    setFixedHeight(kBottomBarHeight);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), toQColor(m_theme->colorScheme.surfaceContainer));
  }

 private:
  const ThemeData* m_theme;
};

}  // namespace

// The order matters towards the end: both layouts must be complete before the first
// applySection(), applyPosition() and retranslate(), which touch widgets of either one, and the
// width comes last because it puts the list into its place.
HomeScreen::HomeScreen(ProviderContainer& container, QWidget* parent)
    : QWidget(parent),
      m_container(container),
      m_theme(currentTheme(container)),
      m_themeWatch(container, [this] {
        // Assigned into the same object, since the divider, the bottom bar and its entries hold
        // its address. They are not told about the change, hence the update() of every descendant.
        m_theme = currentTheme(m_container);
        for (QWidget* w : findChildren<QWidget*>()) w->update();
      }) {
  setObjectName("homeScreen");
  setProperty("themeRole", "page");
  setAttribute(Qt::WA_StyledBackground);
  m_stack = new QStackedLayout(this);
  m_stack->setContentsMargins(0, 0, 0, 0);

  // A function and not a colour, so that each call reads the theme as it is then.
  const auto appBarColor = [this] { return toQColor(m_theme.appBar.foreground); };

  // Wide: sidebar, divider, main column (the row turns round for a sidebar at the right).
  m_wideView = new QWidget(this);
  m_wideView->setObjectName("homeScreen.wide");
  m_wideRow = new QHBoxLayout(m_wideView);
  m_wideRow->setContentsMargins(0, 0, 0, 0);
  m_wideRow->setSpacing(0);
  m_sidebar = new Sidebar(container, m_wideView);
  m_divider = new VerticalRule(&m_theme, m_wideView);
  m_mainColumn = new QWidget(m_wideView);
  m_mainColumn->setObjectName("homeScreen.main");
  auto* main = new QVBoxLayout(m_mainColumn);
  main->setContentsMargins(0, 0, 0, 0);
  main->setSpacing(0);
  // Created without a parent; the app bar adopts it.
  m_wideTitle = new QLabel;
  m_wideTitle->setObjectName("homeScreen.title");
  auto* wideBar = new HomeAppBar(m_wideTitle, m_mainColumn);
  wideBar->setObjectName("homeScreen.appBar");
  m_wideSettings = new IconButton(Icon::settingsOutline, appBarColor);
  m_wideSettings->setObjectName("homeScreen.settings");
  m_profileButton = new IconButton(Icon::personOutline, appBarColor);
  m_profileButton->setObjectName("homeScreen.profile");
  m_statusBar = new AppStatusBar(container);
  m_logoutButton = new IconButton(Icon::logout, appBarColor);
  m_logoutButton->setObjectName("homeScreen.logout");
  wideBar->actions()->addWidget(m_wideSettings);
  wideBar->actions()->addWidget(m_profileButton);
  wideBar->actions()->addSpacing(4);
  wideBar->actions()->addWidget(m_statusBar);
  wideBar->actions()->addSpacing(4);
  wideBar->actions()->addWidget(m_logoutButton);
  main->addWidget(wideBar);
  // Stays empty until placeChatList() puts the list in. The same holds for m_narrowBody.
  m_wideBody = new QVBoxLayout;
  m_wideBody->setContentsMargins(0, 0, 0, 0);
  main->addLayout(m_wideBody, 1);
  m_wideRow->addWidget(m_sidebar);
  m_wideRow->addWidget(m_divider);
  m_wideRow->addWidget(m_mainColumn, 1);
  m_stack->addWidget(m_wideView);

  // Narrow: app bar with settings alone, the list, the bottom bar.
  m_narrowView = new QWidget(this);
  m_narrowView->setObjectName("homeScreen.narrow");
  auto* narrow = new QVBoxLayout(m_narrowView);
  narrow->setContentsMargins(0, 0, 0, 0);
  narrow->setSpacing(0);
  m_narrowTitle = new QLabel;
  m_narrowTitle->setObjectName("homeScreen.title");
  auto* narrowBar = new HomeAppBar(m_narrowTitle, m_narrowView);
  narrowBar->setObjectName("homeScreen.appBar");
  m_narrowSettings = new IconButton(Icon::settingsOutline, appBarColor);
  m_narrowSettings->setObjectName("homeScreen.settings");
  narrowBar->actions()->addWidget(m_narrowSettings);
  narrow->addWidget(narrowBar);
  m_narrowBody = new QVBoxLayout;
  m_narrowBody->setContentsMargins(0, 0, 0, 0);
  narrow->addLayout(m_narrowBody, 1);
  m_bottomBar = new BottomBar(&m_theme, m_narrowView);
  auto* entries = new QHBoxLayout(m_bottomBar);
  entries->setContentsMargins(8, 0, 8, 0);
  entries->setSpacing(8);
  // The bar's entries keep their outline icons when selected; the pill and the label show it.
  const SectionDestination::Look chats{Icon::chatBubbleOutline, Icon::chatBubbleOutline,
                                       kEntryIndicator, 12, 4, true};
  const SectionDestination::Look groups{Icon::groupsOutline, Icon::groupsOutline, kEntryIndicator,
                                        12, 4, true};
  // The index is fixed throughout the class: 0 is chats, 1 is groups. The selection, the badges
  // and the labels rely on it, and the casts in badgeText() and updateBadges() rely on both
  // entries being SectionDestination objects.
  m_bottomEntries[0] = new SectionDestination(chats, &m_theme, m_bottomBar);
  m_bottomEntries[0]->setObjectName("homeScreen.bottomChats");
  m_bottomEntries[1] = new SectionDestination(groups, &m_theme, m_bottomBar);
  m_bottomEntries[1]->setObjectName("homeScreen.bottomGroups");
  for (QAbstractButton* entry : m_bottomEntries) {
    entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // 64 for the pill and 8 on either side, so at least 80 pixels for each entry.
    entry->setMinimumWidth(kEntryIndicator.width() + 16);
    entries->addWidget(entry);
  }
  // A section can reach applySection() from here and from the subscription below. The second
  // arrival finds m_section already set and only renews the checked marks, so no list is built
  // twice.
  bindSectionDestinations(container, m_bottomEntries, this,
                          [this](SidebarSection section) { applySection(section); });
  narrow->addWidget(m_bottomBar);
  m_stack->addWidget(m_narrowView);

  connect(m_wideSettings, &QAbstractButton::clicked, this, [this] { openSettings(); });
  connect(m_narrowSettings, &QAbstractButton::clicked, this, [this] { openSettings(); });
  connect(m_profileButton, &QAbstractButton::clicked, this, [this] { openProfile(); });
  connect(m_logoutButton, &QAbstractButton::clicked, this, [this] { logout(); });

  // The subscriptions pass on the next value of a change; the values that hold now are read
  // separately below.
  m_sectionSub = container.listen(
      sidebarSectionProvider, [this](SidebarSection, SidebarSection next) { applySection(next); });
  m_positionSub =
      container.listen(sidebarPositionProvider,
                       [this](SidebarPosition, SidebarPosition next) { applyPosition(next); });
  // Set before applySection() is called with the same value, so that call builds no second list
  // and only marks the selected entry.
  m_section = container.read(sidebarSectionProvider);
  m_chatList = createChatListScreen(container, m_section);
  applySection(m_section);
  applyPosition(container.read(sidebarPositionProvider));
  retranslate();
  m_widthWatch = new WindowWidthWatch(this, [this](int w) { applyWidth(w); });
  // m_layoutKnown is still false until the first applyWidth(), which therefore goes through even
  // for a narrow window, although m_wide already has the matching value. Only then is the list
  // placed.
  applyWidth(m_widthWatch->width());
}

// The callbacks capture this and reach into child widgets and members, so they are cut off before
// either is destroyed.
HomeScreen::~HomeScreen() {
  m_sectionSub.close();
  m_positionSub.close();
  m_chatListSub.close();
  m_themeWatch.close();
}

// Each layout has a settings button of its own, both with the same object name; this gives the one
// in the current layout.
IconButton* HomeScreen::settingsButton() const {
  return m_wide ? m_wideSettings : m_narrowSettings;
}

// Sorts by the real x positions, so a change of direction shows here only after the row has been
// laid out again.
std::array<QWidget*, 3> HomeScreen::wideRow() const {
  std::array<QWidget*, 3> row{m_sidebar, m_divider, m_mainColumn};
  std::sort(row.begin(), row.end(),
            [](const QWidget* a, const QWidget* b) { return a->x() < b->x(); });
  return row;
}

// The index must be 0 or 1; the array access does not check it.
QAbstractButton* HomeScreen::bottomEntry(int index) const { return m_bottomEntries[index]; }

int HomeScreen::selectedBottomEntry() const { return m_section == SidebarSection::groups ? 1 : 0; }

std::optional<QString> HomeScreen::badgeText(int index) const {
  return static_cast<SectionDestination*>(m_bottomEntries[index])->badgeText();
}

// Counts entries and not messages: a chat with several unread messages adds one.
int HomeScreen::unreadCount(const ChatListState& state, bool groups) {
  return static_cast<int>(std::count_if(
      state.chats.begin(), state.chats.end(),
      [groups](const ChatListEntry& e) { return e.isGroup() == groups && e.hasUnread(); }));
}

// 599 pixels give the narrow layout, 600 the wide one. Resizing within one layout returns early,
// so the list is not moved and the subscription is not renewed on every step of a drag.
void HomeScreen::applyWidth(int windowWidth) {
  const bool wide = windowWidth >= kWideMinWidth;
  if (m_layoutKnown && wide == m_wide) return;
  m_layoutKnown = true;
  // Must be set before placeChatList(), which chooses the target body by it.
  m_wide = wide;
  m_stack->setCurrentWidget(wide ? m_wideView : m_narrowView);
  placeChatList();
  // Only the narrow layout shows the unread counts.
  listenToChatList(!wide);
}

void HomeScreen::applySection(SidebarSection section) {
  if (section != m_section) {
    m_section = section;
    if (m_chatList) {
      // The old list may be the one whose click changed the section: let it finish first.
      m_chatList->hide();
      // The old list remains an item of its body until the event loop deletes it. Being hidden, it
      // takes no room beside the new one.
      m_chatList->deleteLater();
    }
    m_chatList = createChatListScreen(m_container, section);
    placeChatList();
  }
  // Runs for an unchanged section too, so that the marks follow m_section whatever a click did to
  // a button's checked state.
  for (int i = 0; i < 2; ++i) m_bottomEntries[i]->setChecked(i == selectedBottomEntry());
}

// Turning the direction reverses the order on screen while the items keep their places in the
// layout; nothing is taken out or added again.
void HomeScreen::applyPosition(SidebarPosition position) {
  m_wideRow->setDirection(position == SidebarPosition::left ? QBoxLayout::LeftToRight
                                                            : QBoxLayout::RightToLeft);
}

// Does nothing before the first width is known; applyWidth() calls it again then. Removing the
// list from a body that does not hold it is harmless, and the indexOf() test keeps it from being
// inserted twice.
void HomeScreen::placeChatList() {
  if (!m_chatList || !m_layoutKnown) return;
  QBoxLayout* body = m_wide ? m_wideBody : m_narrowBody;
  QBoxLayout* other = m_wide ? m_narrowBody : m_wideBody;
  other->removeWidget(m_chatList);
  if (body->indexOf(m_chatList) < 0) body->addWidget(m_chatList, 1);
  // Qt hides a widget when its parent changes, as it does on the way from one layout to the other.
  m_chatList->show();
}

void HomeScreen::listenToChatList(bool on) {
  if (!on) {
    m_chatListSub.close();
    return;
  }
  m_chatListSub = m_container.listen(
      chatListProvider, [this](const ChatListState&, const ChatListState&) { updateBadges(); });
  // Counts once right away: changes made while the wide layout was showing did not reach the
  // badges.
  updateBadges();
}

// Reads the state itself and ignores what the listener was handed, so that the first count and
// later changes take the same path.
void HomeScreen::updateBadges() {
  const ChatListState state = m_container.read(chatListProvider);
  static_cast<SectionDestination*>(m_bottomEntries[0])->setBadge(unreadCount(state, false));
  static_cast<SectionDestination*>(m_bottomEntries[1])->setBadge(unreadCount(state, true));
}

// Sets the texts of both layouts, the hidden one included, so that switching the layout needs no
// new texts.
void HomeScreen::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  for (QLabel* title : {m_wideTitle, m_narrowTitle}) title->setText(l.text(tid::home::title));
  for (IconButton* b : {m_wideSettings, m_narrowSettings}) {
    b->setToolTip(l.text(tid::home::settingsTooltip));
  }
  m_profileButton->setToolTip(l.text(tid::home::profileTooltip));
  m_logoutButton->setToolTip(l.text(tid::home::logoutTooltip));
  m_bottomEntries[0]->setText(l.text(tid::home::chats));
  m_bottomEntries[1]->setText(l.text(tid::home::groups));
}

bool HomeScreen::event(QEvent* event) {
  // Built before it was placed: the scope it lands in may speak another language.
  if (event->type() == QEvent::ParentChange) LocalizationScope::notifySubtree(this);
  if (event->type() == QEvent::Polish) {
    // Polish comes before the first showing, when the screen has its place in the widget tree; the
    // constructor read the texts before that. The event can live on the stack because
    // changeEvent() is called directly and nothing is queued.
    QEvent reread(QEvent::LanguageChange);
    changeEvent(&reread);
  }
  return QWidget::event(event);
}

void HomeScreen::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

void HomeScreen::openSettings() {
  // Without a navigator above the screen nothing happens, and no page is created that nobody would
  // own.
  if (Navigator* nav = Navigator::of(this)) nav->push(createSettingsScreen(m_container));
}

void HomeScreen::openProfile() {
  if (Navigator* nav = Navigator::of(this)) nav->push(createProfileScreen(m_container));
}

void HomeScreen::logout() {
  // Not awaited: the root returns to its first route once the account state has left
  // authenticated.
  auto task = m_container.notifier(authProvider)->logout();
  (void)task;
}

QWidget* createHomeScreen(ProviderContainer& container) { return new HomeScreen(container); }

}  // namespace varnel::ui
