/*
 * Builds the settings pages from one widget class: without a section it lists the sections as
 * cards, and with one it shows that section's cards. The constructor lays out the bar and scroll
 * column, runs the matching build method, and only then fills in texts and styles, because both
 * work on widgets that already exist. A tapped card hands a new page to the Navigator found from
 * this widget, or starts a coroutine that asks for confirmation first. Language changes run
 * through retranslate(), which finds cards by object name, while theme and text scale changes run
 * through restyle().
 */
#include "ui/screens/settings/settings_screen.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/log_service.h"
#include "e2ee/message_cache_service.h"
#include "storage/storage_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/settings/devices_card.h"
#include "ui/screens/settings/language_card.h"
#include "ui/screens/settings/local_security_card.h"
#include "ui/screens/settings/sidebar_position_card.h"
#include "ui/screens/settings/text_size_card.h"
#include "ui/screens/settings/theme_mode_card.h"
#include "ui/screens/settings/theme_scheme_card.h"
#include "ui/screens/settings/update_check_card.h"
#include "ui/widgets/brand.h"

namespace varnel::ui {

namespace {

constexpr int kAppBarHeight = 56;
constexpr int kMaxContentWidth = 720;
// The width from which the home screen has a sidebar.
constexpr int kSidebarMinWidth = 600;

// The help case leaves the switch for the final return, so every path yields a title.
// sectionIcon() and sectionName() are built the same way.
TextId sectionTitle(SettingsSection s) {
  switch (s) {
    case SettingsSection::account:
      return tid::settings::sectionAccount;
    case SettingsSection::appearance:
      return tid::settings::sectionAppearance;
    case SettingsSection::security:
      return tid::settings::sectionSecurity;
    case SettingsSection::help:
      break;
  }
  return tid::settings::sectionHelp;
}

Icon sectionIcon(SettingsSection s) {
  switch (s) {
    case SettingsSection::account:
      return Icon::personBust;
    case SettingsSection::appearance:
      return Icon::palette;
    case SettingsSection::security:
      return Icon::shieldBold;
    case SettingsSection::help:
      break;
  }
  return Icon::helpOutline;
}

// Untranslated key of a section. It becomes part of object names, and buildOverview() and
// retranslate() must use the same key for a card to get its text.
const char* sectionName(SettingsSection s) {
  switch (s) {
    case SettingsSection::account:
      return "account";
    case SettingsSection::appearance:
      return "appearance";
    case SettingsSection::security:
      return "security";
    case SettingsSection::help:
      break;
  }
  return "help";
}

// The scroll area's column: the content at most kMaxContentWidth wide, centred.
class CenteredColumn : public QWidget {
 public:
  // The inner widget has the only non-zero stretch, so it takes the width first, up to its
  // maximum; the side stretches share what is left. At 1000 px the margins leave 968, the content
  // gets 720 and each side 124. At 400 px the content gets all 368.
  explicit CenteredColumn(QWidget* parent) : QWidget(parent) {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 24);
    outer->addStretch(0);
    m_inner = new QWidget(this);
    m_inner->setMaximumWidth(kMaxContentWidth);
    m_list = new QVBoxLayout(m_inner);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(12);
    outer->addWidget(m_inner, 1);
    outer->addStretch(0);
  }
  QVBoxLayout* list() const { return m_list; }

 private:
  QWidget* m_inner;
  QVBoxLayout* m_list;
};

}  // namespace

// Joins version and build number: "1.4.0" and "27" give "v1.4.0+27", while an empty build number
// gives "v1.4.0" without a dangling plus.
QString formatAppVersion(const std::string& version, const std::string& buildNumber) {
  QString text = "v" + QString::fromStdString(version);
  if (!buildNumber.empty()) text += "+" + QString::fromStdString(buildNumber);
  return text;
}

SettingsScreen::SettingsScreen(ProviderContainer& container, std::optional<SettingsSection> section,
                               QWidget* parent)
    : QWidget(parent),
      m_container(container),
      m_section(section),
      m_theme(currentTheme(container)),
      m_themeWatch(container, [this] {
        // The copy is replaced before restyle(), since the back button's colour function reads
        // m_theme whenever it is called.
        m_theme = currentTheme(m_container);
        restyle();
      }) {
  setObjectName(section ? QStringLiteral("settingsScreen.") + sectionName(*section)
                        : QStringLiteral("settingsScreen"));
  setProperty("themeRole", "page");
  // A plain QWidget subclass needs this attribute to paint a background set by a style sheet.
  setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QWidget(this);
  bar->setObjectName("settingsScreen.appBar");
  bar->setProperty("themeRole", "appBar");
  bar->setAttribute(Qt::WA_StyledBackground);
  bar->setFixedHeight(kAppBarHeight);
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(4, 0, 16, 0);
  barRow->setSpacing(8);
  m_back = new RoundIconButton(
      Icon::arrowBack, 40, 24, [this] { return toQColor(m_theme.appBar.foreground); }, bar);
  m_back->setObjectName("settingsScreen.back");
  barRow->addWidget(m_back);
  m_title = new QLabel(bar);
  m_title->setObjectName("settingsScreen.title");
  m_title->setProperty("themeRole", "appBarTitle");
  barRow->addWidget(m_title, 1);
  // Keeps a centred title in the middle of the bar.
  barRow->addSpacing(40);
  layout->addWidget(bar);
  connect(m_back, &QAbstractButton::clicked, this, [this] {
    if (Navigator* nav = Navigator::of(this)) nav->pop();
  });

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("settingsScreen.scroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Neither the viewport nor the column fills itself, so the page's own background shows through.
  scroll->viewport()->setAutoFillBackground(false);
  auto* column = new CenteredColumn(scroll);
  column->setAutoFillBackground(false);
  scroll->setWidget(column);
  layout->addWidget(scroll, 1);

  QVBoxLayout* list = column->list();
  if (!section) {
    buildOverview(list);
  } else {
    switch (*section) {
      case SettingsSection::account:
        buildAccount(list);
        break;
      case SettingsSection::appearance:
        buildAppearance(list);
        break;
      case SettingsSection::security:
        buildSecurity(list);
        break;
      case SettingsSection::help:
        buildHelp(list);
        break;
    }
  }
  // Takes up the spare height so that a short list stays at the top instead of spreading out.
  list->addStretch(1);
  retranslate();
  restyle();
}

// The callbacks capture this, so they are closed before the members they use are destroyed. The
// package and scale subscriptions are opened only by the help section; on other pages close() runs
// on ones that were never assigned.
SettingsScreen::~SettingsScreen() {
  m_themeWatch.close();
  m_packageSub.close();
  m_scaleSub.close();
}

// The name is the card's lookup key for entry() and must be unique on the page. No text is set
// here; retranslate() supplies it, so a new entry needs a line there too.
EntryCard* SettingsScreen::addEntry(QVBoxLayout* list, const QString& name, Icon icon,
                                    std::function<void()> fn) {
  auto* card = new EntryCard(m_container, icon, this);
  card->setObjectName("settingsScreen.entry." + name);
  card->setOnClicked(std::move(fn));
  // The layout moves the card under the column's inner widget. entry() still finds it because
  // findChild() searches all descendants.
  list->addWidget(card);
  return card;
}

// Gives null when this page has no card of that name, which retranslate() relies on to skip
// entries of other sections.
EntryCard* SettingsScreen::entry(const QString& name) const {
  return dynamic_cast<EntryCard*>(findChild<QWidget*>("settingsScreen.entry." + name));
}

// Takes over a page that has no parent yet. Without a Navigator nobody else would own it, so it is
// deleted here.
void SettingsScreen::push(QWidget* page) {
  if (Navigator* nav = Navigator::of(this)) {
    nav->push(page);
  } else {
    delete page;
  }
}

void SettingsScreen::buildOverview(QVBoxLayout* list) {
  for (SettingsSection s : {SettingsSection::account, SettingsSection::appearance,
                            SettingsSection::security, SettingsSection::help}) {
    // The section is captured by value because the click comes long after the loop variable is
    // gone.
    addEntry(list, sectionName(s), sectionIcon(s),
             [this, s] { push(createSettingsScreen(m_container, s)); });
  }
  list->addWidget(new BrandByline(this), 0, Qt::AlignHCenter);
}

void SettingsScreen::buildAccount(QVBoxLayout* list) {
  addEntry(list, "profile", Icon::personBust, [this] { push(createProfileScreen(m_container)); });
  EntryCard* logout = addEntry(list, "logout", Icon::logoutThin, [this] {
    // The root returns to its first route once the account has left authenticated.
    auto task = m_container.notifier(authProvider)->logout();
    (void)task;
  });
  // Logging out opens no further page, so the card drops the arrow.
  logout->setChevron(false);
}

// The heading stays empty until retranslate() sets the same title as in the bar.
void SettingsScreen::buildAppearance(QVBoxLayout* list) {
  m_sectionHeading = new QLabel(this);
  m_sectionHeading->setObjectName("settingsScreen.sectionHeading");
  m_sectionHeading->setProperty("textStyle", "headlineSmall");
  list->addWidget(m_sectionHeading);
  list->addWidget(new ThemeSchemeCard(m_container, this));
  list->addWidget(new LanguageCard(m_container, this));
  list->addWidget(new ThemeModeCard(m_container, this));
  m_sidebarCard = new SidebarPositionCard(m_container, this);
  list->addWidget(m_sidebarCard);
  list->addWidget(new TextSizeCard(m_container, this));
  auto* watch = new WindowWidthWatch(
      this, [this](int width) { m_sidebarCard->setVisible(width >= kSidebarMinWidth); });
  // Sets the starting state from the current width; the watch handles later changes. At 599 px the
  // card is hidden, at 600 px it shows.
  m_sidebarCard->setVisible(watch->width() >= kSidebarMinWidth);
}

void SettingsScreen::buildSecurity(QVBoxLayout* list) {
  list->addWidget(new LocalSecurityCard(m_container, this));
  list->addWidget(new DevicesCard(m_container, this));
  addEntry(list, "linkDevice", Icon::qrCode,
           [this] { push(createOldDeviceLinkScreen(m_container)); });
  addEntry(list, "importIdentity", Icon::importIdentity,
           [this] { (void)confirmAndStartDeviceLinkImport(); });
  addEntry(list, "deleteHistory", Icon::deleteForever, [this] {
    (void)confirmClearLocalHistory();
  })->setDanger(true);
}

// The version label starts hidden and appears once package info has a value. The direct
// updateVersionLine() call at the end covers info that was already loaded before the subscription.
void SettingsScreen::buildHelp(QVBoxLayout* list) {
  addEntry(list, "logViewer", Icon::article, [this] { push(createLogViewerScreen(m_container)); });
  list->addWidget(new UpdateCheckCard(m_container, this));
  m_version = new QLabel(this);
  m_version->setObjectName("settingsScreen.version");
  m_version->setAlignment(Qt::AlignCenter);
  m_version->setProperty("textStyle", "caption");
  m_version->hide();
  list->addWidget(m_version);
  m_packageSub = m_container.listen(
      packageInfoProvider, [this](const AsyncValue<PackageInfo>&, const AsyncValue<PackageInfo>&) {
        updateVersionLine();
      });
  // Only this section follows the text scale here, because the version label is the only text that
  // restyle() sizes.
  m_scaleSub = m_container.listen(textScaleProvider, [this](double, double) { restyle(); });
  updateVersionLine();
}

// Reads the provider afresh instead of taking the listener's arguments, so the listener and the
// first call share one path. Loading or failed info without a value hides the line.
void SettingsScreen::updateVersionLine() {
  if (!m_version) return;
  const AsyncValue<PackageInfo> info = m_container.read(packageInfoProvider);
  if (!info.hasValue()) {
    m_version->hide();
    return;
  }
  // The product's name and version are not translated.
  m_version->setText("Varnel " + formatAppVersion(info.value().version, info.value().buildNumber));
  m_version->show();
}

QLabel* SettingsScreen::versionLine() const {
  // isHidden() reports only an explicit hide, so the label counts as present even while the page
  // itself is not on screen yet.
  return m_version && !m_version->isHidden() ? m_version : nullptr;
}

// Does nothing without a signed-in user. The user id and container pointer are kept as locals
// because the screen may be destroyed while the dialog is open; after the wait, members are
// reached only through the QPointer.
Task<void> SettingsScreen::confirmAndStartDeviceLinkImport() {
  const std::optional<std::string> userId = m_container.read(authProvider).userId;
  if (!userId) co_return;
  QPointer<SettingsScreen> self(this);
  ProviderContainer* c = &m_container;
  const AppLocalizations& l = AppLocalizations::of(this);
  ConfirmSpec spec;
  spec.title = l.text(tid::settings::importDialogTitle);
  spec.message = l.text(tid::settings::importDialogBody);
  spec.confirmText = l.text(tid::settings::importConfirm);
  spec.cancelText = l.text(tid::settings::cancel);
  spec.destructive = true;
  const bool confirmed = co_await showConfirmDialog(this, spec);
  if (!confirmed || !isShown(self)) co_return;
  self->push(createNewDeviceLinkScreen(*c, *userId, false));
}

// Asks first, then clears the cached messages. m_deletingHistory is set only after the
// confirmation, so it blocks a second run during the deletion but not a second dialog.
Task<void> SettingsScreen::confirmClearLocalHistory() {
  QPointer<SettingsScreen> self(this);
  ProviderContainer* c = &m_container;
  const AppLocalizations& l = AppLocalizations::of(this);
  ConfirmSpec spec;
  spec.title = l.text(tid::settings::historyDialogTitle);
  spec.message = l.text(tid::settings::historyDialogBody);
  spec.confirmText = l.text(tid::settings::historyConfirm);
  spec.cancelText = l.text(tid::settings::cancel);
  spec.destructive = true;
  if (m_deletingHistory) co_return;
  const bool confirmed = co_await showConfirmDialog(this, spec);
  // Checked again because another dialog may have been confirmed during the wait. If the screen is
  // gone, a confirmed deletion still goes ahead through the container pointer.
  if (!confirmed || (self && self->m_deletingHistory)) co_return;
  if (self) self->m_deletingHistory = true;
  int64_t deleted = 0;
  try {
    deleted = co_await c->read(messageCacheServiceProvider)->clearAllHistory();
  } catch (const std::exception& e) {
    LogService::instance().w(std::string("[Settings] ") + e.what());
    // The flag must be reset on failure as well, or the entry would stay dead for the life of this
    // screen.
    if (self) self->m_deletingHistory = false;
    co_return;
  }
  if (self) self->m_deletingHistory = false;
  // The deletion is complete at this point; the chat list reload and the message with the count
  // follow only while the screen is shown.
  if (!isShown(self)) co_return;
  auto reload = c->notifier(chatListProvider)->loadChats();
  (void)reload;
  showSnackBar(self, AppLocalizations::of(self).text(tid::settings::historySnackBar,
                                                     {{"n", QString::number(deleted)}}));
}

// Safe to repeat: it runs from the constructor, on polish and on each language change, and only
// overwrites texts.
void SettingsScreen::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_title->setText(m_section ? l.text(sectionTitle(*m_section))
                             : l.text(tid::settings::overviewTitle));
  // The heading exists only on the appearance page, where m_section is set, so the dereference
  // holds.
  if (m_sectionHeading) m_sectionHeading->setText(l.text(sectionTitle(*m_section)));
  if (!m_section) {
    for (SettingsSection s : {SettingsSection::account, SettingsSection::appearance,
                              SettingsSection::security, SettingsSection::help}) {
      if (EntryCard* e = entry(sectionName(s))) e->setTexts(l.text(sectionTitle(s)), {});
    }
    return;
  }
  // The calls below cover the entries of all sections; names this page did not build are passed
  // over.
  const auto set = [&](const char* name, TextId title, std::optional<TextId> line) {
    if (EntryCard* e = entry(name)) e->setTexts(l.text(title), line ? l.text(*line) : QString());
  };
  set("profile", tid::settings::profileEntry, std::nullopt);
  set("logout", tid::settings::logoutEntry, std::nullopt);
  set("linkDevice", tid::settings::linkEntry, tid::settings::linkEntryLine);
  set("importIdentity", tid::settings::importEntry, tid::settings::importEntryLine);
  set("deleteHistory", tid::settings::historyEntry, tid::settings::historyEntryLine);
  set("logViewer", tid::settings::logViewerEntry, tid::settings::logViewerEntryLine);
}

// Only the help page has a version label. The back button needs just a repaint, as it takes its
// colour from m_theme.
void SettingsScreen::restyle() {
  if (m_version) {
    QFont f = m_version->font();
    f.setPixelSize(scaledPixels(settings_text::kSmall, m_container.read(textScaleProvider)));
    m_version->setFont(f);
  }
  m_back->update();
}

bool SettingsScreen::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) LocalizationScope::notifySubtree(this);
  // Polish arrives before the first show, when the page has usually been given its parent. Pages
  // from createSettingsScreen() are built without one, so the constructor's texts are looked up
  // again here.
  if (event->type() == QEvent::Polish) retranslate();
  return QWidget::event(event);
}

void SettingsScreen::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

// The page is returned without a parent, so the caller must hand it on or delete it, as push()
// does.
QWidget* createSettingsScreen(ProviderContainer& container,
                              std::optional<SettingsSection> section) {
  return new SettingsScreen(container, section);
}

}  // namespace varnel::ui
