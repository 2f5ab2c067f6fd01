/*
 * Shows a group chat's members and runs the actions on them, with the whole page drawn from four
 * fields: the chat, the error text, and the loading and busy flags. Methods change those fields
 * and call render, which empties the body and builds it anew, so nothing kept in a body widget
 * outlives a redraw. The actions are coroutines that mostly follow one path: ask in a dialog, set
 * busy, await the server, then check that the screen is still shown before touching it. A
 * successful change replaces the chat, by a reload or from the reply, or closes the page when the
 * user has left or the group is deleted.
 */
#include "ui/screens/chats/group_settings_screen.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <set>

#include "server/chat_service.h"
#include "e2ee/group_key_distribution_service.h"
#include "e2ee/message_cache_service.h"
#include "storage/storage_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_app_bar.h"
#include "ui/widgets/page_scroll.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/user_avatar.h"
#include "ui/widgets/user_picker.h"
#include "ui/widgets/wrapped_text.h"

namespace varnel::ui {

namespace {

// Compared with the "code" entry of a failed removal's details; confirmRemoveMember then shows a
// text of its own in place of the server's message.
constexpr const char* kAdminMustTransfer = "ADMIN_MUST_TRANSFER_BEFORE_LEAVING";

bool isAdminMustTransfer(const ApiError& error) {
  // Details are optional and may be any JSON value, so the shape is tested step by step. The
  // string test has to come before get, which throws on a value of another type. Anything
  // unexpected counts as "no" and the general failure text is used.
  if (!error.details || !error.details->is_object()) return false;
  auto it = error.details->find("code");
  return it != error.details->end() && it->is_string() &&
         it->get<std::string>() == kAdminMustTransfer;
}

// The two app-bar icons.
QIcon actionIcon(bool trash, const QColor& colour) {
  // Drawn at 48 while the buttons show 24, so there is detail to scale down from on a dense
  // screen.
  return QIcon(iconPixmapAt(trash ? Icon::trash : Icon::personAdd, 48, colour, 1.0));
}

// A one-line name that is cut with an ellipsis at whatever width the row leaves it, so a long
// name never pushes the chip and the menu button out of a narrow window.
class ElidedName : public QLabel {
 public:
  ElidedName(QString text, QWidget* parent) : QLabel(parent), m_full(std::move(text)) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // A tooltip reads anything that looks like markup as rich text; the member chose this name,
    // so it is escaped to show exactly as typed.
    setToolTip(Qt::convertFromPlainText(m_full));
    setText(m_full);
  }
  // Measured from the full name, not from the text shown at the moment. Otherwise a name once cut
  // would ask only for its cut width and never grow back when the window widens. It also keeps the
  // hint unchanged when resizeEvent sets a new text, so the layout has no reason to start over.
  QSize sizeHint() const override {
    return {fontMetrics().horizontalAdvance(m_full) + 2, QLabel::sizeHint().height()};
  }
  // Lets the layout squeeze the name down to 40 pixels; a plain label would insist on the width of
  // its text.
  QSize minimumSizeHint() const override { return {40, QLabel::minimumSizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    // Cuts from m_full each time, so a wider row brings back letters that a narrower one had
    // dropped.
    setText(fontMetrics().elidedText(m_full, Qt::ElideRight, width()));
  }

 private:
  QString m_full;
};

// Closes page and the chat view right below it. A page pushed above them meanwhile (the
// incoming-call screen comes over every route) stays: popping the top twice would close that one
// instead and leave this page behind.
void closeWithPageBelow(QWidget* page) {
  // The pages run from bottom to top. With home, chat, settings, call and settings as the page,
  // the one below is chat; both go and home and call remain. If settings stands directly on home,
  // only settings goes, since the first route is never removed here.
  Navigator* nav = Navigator::of(page);
  if (!nav) return;
  const std::vector<QWidget*> pages = nav->pages();
  const auto it = std::find(pages.begin(), pages.end(), page);
  if (it == pages.end()) return;
  // Looked up before the first removal, while the position found in the copied list still
  // describes the stack.
  QWidget* below = it == pages.begin() ? nullptr : *(it - 1);
  nav->remove(page);
  if (below && below != nav->firstRoute()) nav->remove(below);
}

}  // namespace

GroupSettingsScreen::GroupSettingsScreen(ProviderContainer& container, std::string chatId,
                                         QWidget* parent)
    : QWidget(parent), m_container(container), m_chatId(std::move(chatId)) {
  setObjectName("groupSettingsScreen");
  setProperty("themeRole", "page");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  const TextAppBar appBar = textAppBar(this, "groupSettings.back");
  QWidget* bar = appBar.bar;
  QHBoxLayout* barRow = appBar.row;
  m_title = appBar.title;
  m_addAction = new QToolButton(bar);
  m_addAction->setObjectName("groupSettings.addMember");
  m_addAction->setIconSize(QSize(24, 24));
  m_addAction->setAutoRaise(true);
  QObject::connect(m_addAction, &QToolButton::clicked, this,
                   [this] { (void)openAddMemberSheet(); });
  barRow->addWidget(m_addAction);
  m_deleteAction = new QToolButton(bar);
  m_deleteAction->setObjectName("groupSettings.deleteGroup");
  m_deleteAction->setIconSize(QSize(24, 24));
  m_deleteAction->setAutoRaise(true);
  QObject::connect(m_deleteAction, &QToolButton::clicked, this,
                   [this] { (void)confirmDeleteGroup(); });
  barRow->addWidget(m_deleteAction);
  layout->addWidget(bar);

  m_body = new QWidget(this);
  m_bodyLayout = new QVBoxLayout(m_body);
  m_bodyLayout->setContentsMargins(0, 0, 0, 0);
  m_bodyLayout->setSpacing(0);
  layout->addWidget(m_body, 1);

  // Comes after all the widgets are made, because its callback is render, which uses the title,
  // both actions and the body layout without checking them. The render that follows shows the
  // progress ring, as m_loading starts out true.
  m_themeWatch = std::make_unique<ThemeWatch>(container, [this] { render(); });
  render();
  (void)load();
}

std::optional<std::string> GroupSettingsScreen::myUserId() const {
  return m_container.read(authProvider).userId;
}

bool GroupSettingsScreen::canManage() const {
  if (!m_chat) return false;
  // A group without an admin can be managed by every member; with one, only by that user. While
  // the chat is unknown or nobody is signed in to such a group, the answer is no.
  if (!m_chat->adminUserId) return true;
  const auto me = myUserId();
  return me && *m_chat->adminUserId == *me;
}

void GroupSettingsScreen::snack(const QString& text) {
  if (isShown(this)) showSnackBar(this, text);
}

void GroupSettingsScreen::setBusy(bool busy) {
  // Redraws at once, so the flag takes effect on the page before the caller awaits its request:
  // the member menus are gone and the app-bar actions are disabled, which keeps a second change
  // from being started there.
  m_busy = busy;
  render();
}

// Can be called again after the first load, as confirmRemoveMember does. A failure sets the error
// text but leaves m_chat as it was; render tests the error first, so the old member list is not
// shown.
Task<void> GroupSettingsScreen::load() {
  QPointer<GroupSettingsScreen> self(this);
  m_loading = true;
  m_error.reset();
  render();
  auto chats = m_container.read(chatServiceProvider);
  ApiResult<ChatData> result = co_await chats->getChat(m_chatId);
  // The screen may have been destroyed during the wait. The guarded pointer is tested before any
  // member is used, and the same holds after the other awaits that go on to use the screen.
  if (!isShown(self)) co_return;
  if (const auto* ok = result.ok()) {
    m_chat = ok->data;
  } else {
    m_error = QString::fromStdString(result.error()->message);
  }
  m_loading = false;
  render();
}

// Takes the member by value: the coroutine outlives the menu row it was started from, and a reload
// replaces the list that the member came from.
Task<void> GroupSettingsScreen::confirmRemoveMember(ChatMemberProfile member) {
  QPointer<GroupSettingsScreen> self(this);
  const auto me = myUserId();
  // Leaving and removing are the same server call. This flag picks the wording, and after success
  // whether the page closes or reloads.
  const bool isSelf = me && member.id == *me;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  ConfirmSpec spec;
  if (isSelf) {
    spec.title = l10n.text(tid::groupSettings::leaveGroupTitle);
    spec.message = l10n.text(tid::groupSettings::leaveGroupText);
    spec.confirmText = l10n.text(tid::groupSettings::leave);
  } else {
    spec.title = l10n.text(tid::groupSettings::removeMemberTitle);
    spec.message = l10n.text(tid::groupSettings::removeMemberText,
                             {{"name", QString::fromStdString(member.displayName)}});
    spec.confirmText = l10n.text(tid::groupSettings::remove);
  }
  spec.cancelText = l10n.text(tid::groupSettings::cancel);
  spec.destructive = true;
  const bool confirmed = co_await showConfirmDialog(this, spec);
  if (!confirmed || !isShown(self)) co_return;
  setBusy(true);
  auto chats = m_container.read(chatServiceProvider);
  ApiResult<OrderedJson> result = co_await chats->removeMember(m_chatId, member.id);
  if (!isShown(self)) co_return;
  if (const ApiError* error = result.error()) {
    setBusy(false);
    // The texts are fetched anew instead of through l10n from above, since the language may have
    // changed during the waits.
    snack(isAdminMustTransfer(*error)
              ? AppLocalizations::of(this).text(tid::groupSettings::adminMustTransfer)
              : AppLocalizations::of(this).text(
                    tid::groupSettings::failed,
                    {{"message", QString::fromStdString(error->message)}}));
    co_return;
  }
  if (isSelf) {
    // This page and the chat view below it: the user is no member any more.
    closeWithPageBelow(this);
    co_return;
  }
  // Busy stays set across the reload and the key rotation. The page shows the ring first, then the
  // new list under the busy bar, and the menus return only at the end.
  co_await load();
  if (!isShown(self)) co_return;
  // Holds after a failed reload too, because the earlier chat is kept, so the keys are still
  // rotated for a removal that the server has accepted.
  if (m_chat) {
    try {
      co_await m_container.read(groupKeyDistributionServiceProvider)
          ->rotateAndRedistribute(m_chatId);
    } catch (...) {
      // A member device that is not verified yet stops the rotation; the membership stands.
    }
    if (!isShown(self)) co_return;
  }
  setBusy(false);
}

Task<void> GroupSettingsScreen::confirmTransferAdmin(ChatMemberProfile member) {
  QPointer<GroupSettingsScreen> self(this);
  const AppLocalizations& l10n = AppLocalizations::of(this);
  ConfirmSpec spec;
  spec.title = l10n.text(tid::groupSettings::transferAdminTitle);
  spec.message = l10n.text(tid::groupSettings::transferAdminText,
                           {{"name", QString::fromStdString(member.displayName)}});
  spec.confirmText = l10n.text(tid::groupSettings::transfer);
  spec.cancelText = l10n.text(tid::groupSettings::cancel);
  const bool confirmed = co_await showConfirmDialog(this, spec);
  if (!confirmed || !isShown(self)) co_return;
  setBusy(true);
  ApiResult<ChatData> result =
      co_await m_container.read(chatServiceProvider)->transferAdmin(m_chatId, member.id);
  if (!isShown(self)) co_return;
  if (const auto* ok = result.ok()) {
    // The reply carries the whole chat, so no reload is needed. The redraw in setBusy judges
    // canManage by the new admin: a user who has just handed the role over loses the app-bar
    // actions and keeps a menu only on their own row.
    m_chat = ok->data;
    setBusy(false);
    co_return;
  }
  setBusy(false);
  snack(AppLocalizations::of(this).text(
      tid::groupSettings::transferFailed,
      {{"message", QString::fromStdString(result.error()->message)}}));
}

Task<void> GroupSettingsScreen::confirmDeleteGroup() {
  QPointer<GroupSettingsScreen> self(this);
  // The dialog names the group, so there is nothing to ask before the chat has loaded.
  if (!m_chat) co_return;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  ConfirmSpec spec;
  spec.title = l10n.text(tid::groupSettings::deleteGroupTitle);
  spec.message = l10n.text(tid::groupSettings::deleteGroupText,
                           {{"name", QString::fromStdString(m_chat->name)}});
  spec.confirmText = l10n.text(tid::groupSettings::deleteConfirm);
  spec.cancelText = l10n.text(tid::groupSettings::cancel);
  spec.destructive = true;
  const bool confirmed = co_await showConfirmDialog(this, spec);
  if (!confirmed || !isShown(self)) co_return;
  setBusy(true);
  // The clean-up runs on when the screen goes away meanwhile; it holds the services itself, so
  // it never reaches into a container that may be gone by then.
  const std::string chatId = m_chatId;
  auto storage = m_container.read(storageServiceProvider);
  auto cache = m_container.read(messageCacheServiceProvider);
  auto chatList = m_container.notifier(chatListProvider);
  ApiResult<OrderedJson> result =
      co_await m_container.read(chatServiceProvider)->deleteChat(chatId);
  // Unlike in the other actions, the result is looked at before the screen is. Only the failure
  // branch stops when the screen is gone; success goes on to the local clean-up either way.
  if (const ApiError* error = result.error()) {
    if (!isShown(self)) co_return;
    setBusy(false);
    snack(AppLocalizations::of(this).text(tid::groupSettings::deleteFailed,
                                          {{"message", QString::fromStdString(error->message)}}));
    co_return;
  }
  // The group is gone on the server: a failed local clean-up must not keep the user here, and
  // the next start finds nothing that refers to it.
  try {
    co_await storage->deleteSenderKeys(chatId);
  } catch (...) {
  }
  // Has a try block of its own, so that failing to delete the sender keys does not skip the
  // message cache.
  try {
    co_await cache->clearChat(chatId);
  } catch (...) {
  }
  (void)chatList->loadChats();
  if (!isShown(self)) co_return;
  closeWithPageBelow(this);
}

Task<void> GroupSettingsScreen::openAddMemberSheet() {
  QPointer<GroupSettingsScreen> self(this);
  if (!m_chat) co_return;
  std::set<std::string> excluded;
  // Present members are handed to the picker as excluded, so that nobody is offered twice.
  for (const ChatMemberProfile& m : m_chat->members) excluded.insert(m.id);
  // Shared between the picker's callback and this coroutine, which reads it after the sheet has
  // closed. A reference into the sheet's widgets could be dangling by then.
  auto choice = std::make_shared<UserSelection>();

  const AppLocalizations& l10n = AppLocalizations::of(this);
  auto* sheet = new QWidget;
  sheet->setObjectName("groupSettings.addSheet");
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(0, 0, 0, 0);
  auto* header = new QHBoxLayout;
  // In a narrow window the title gives way, cut with an ellipsis; the button keeps its label.
  auto* title = new ElidedLabel(l10n.text(tid::groupSettings::addMember), sheet);
  title->setObjectName("groupSettings.addSheetTitle");
  title->setProperty("textStyle", "titleLarge");
  header->addWidget(title, 1);
  auto* add = new QPushButton(l10n.text(tid::groupSettings::add), sheet);
  add->setObjectName("groupSettings.addButton");
  add->setProperty("buttonStyle", "filled");
  add->setEnabled(false);
  add->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  header->addWidget(add);
  column->addLayout(header);
  auto* picker = new UserPicker(
      m_container, excluded,
      [choice, add](const UserSelection& selection) {
        *choice = selection;
        // Follows each change of the selection, so the button is disabled again when the last
        // choice is taken back.
        add->setEnabled(!choice->empty());
      },
      sheet);
  column->addWidget(picker, 1);
  QObject::connect(add, &QPushButton::clicked, add,
                   [add] { DialogLayer::closeDialogOf(add, QVariant(true)); });

  DialogOptions sheetOptions;
  sheetOptions.bottomSheet = true;
  // Three quarters of the window whatever the picker lists; a desktop has no on-screen keyboard
  // for the sheet to move above.
  sheetOptions.sheetHeightFactor = 0.75;
  const std::optional<QVariant> closed = co_await showDialog(this, sheet, sheetOptions);
  // Only the add button closes the sheet with true. A sheet dismissed in another way gives no
  // value or a false one, and the choice made so far is dropped.
  if (!closed || !closed->toBool() || !isShown(self) || choice->empty()) co_return;
  std::vector<std::string> ids;
  for (const auto& [id, name] : *choice) ids.push_back(id);
  co_await addMembers(std::move(ids));
}

Task<void> GroupSettingsScreen::addMembers(std::vector<std::string> ids) {
  QPointer<GroupSettingsScreen> self(this);
  setBusy(true);
  ApiResult<ChatData> result =
      co_await m_container.read(chatServiceProvider)->addMembers(m_chatId, std::move(ids));
  if (!isShown(self)) co_return;
  if (const ApiError* error = result.error()) {
    setBusy(false);
    snack(AppLocalizations::of(this).text(tid::groupSettings::addFailed,
                                          {{"message", QString::fromStdString(error->message)}}));
    co_return;
  }
  // There is a value here because the error branch has returned. The reply is the updated chat, so
  // the new members appear without a reload.
  m_chat = result.ok()->data;
  // Released before the rotation, unlike after a removal: the page can be used while the keys are
  // sent out. Nothing after that await touches the screen, which is why no check follows it.
  setBusy(false);
  try {
    co_await m_container.read(groupKeyDistributionServiceProvider)->rotateAndRedistribute(m_chatId);
  } catch (...) {
    // Not reported: the new membership stands on the server either way.
  }
}

void GroupSettingsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The texts are set from code and do not translate themselves, so a language change needs a full
  // redraw.
  if (event->type() == QEvent::LanguageChange) render();
}

QWidget* GroupSettingsScreen::buildMemberRow(const ChatMemberProfile& member) {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  // Made without a parent; render adds it to the layout of the list, which then becomes its owner.
  auto* row = new QWidget;
  row->setObjectName(QString::fromStdString("groupSettings.member." + member.id));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(16, 8, 8, 8);
  h->setSpacing(12);
  h->addWidget(new UserAvatar(m_container, member.avatarUrl,
                              QString::fromStdString(member.displayName), 20, row));
  auto* name = new ElidedName(QString::fromStdString(member.displayName), row);
  name->setObjectName("groupSettings.memberName");
  h->addWidget(name);
  // The role is read from the chat, not from the member. Without an admin id no row gets the chip.
  const bool isAdmin = m_chat && m_chat->adminUserId && *m_chat->adminUserId == member.id;
  if (isAdmin) {
    const ColorScheme scheme = currentTheme(m_container).colorScheme;
    auto* chip = new QLabel(l10n.text(tid::groupSettings::admin), row);
    chip->setObjectName("groupSettings.adminChip");
    chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    chip->setStyleSheet(QString("QLabel { background: %1; color: %2; border-radius: 8px; "
                                "padding: 1px 8px; font-size: %3px; }")
                            .arg(toQColor(scheme.secondaryContainer).name(),
                                 toQColor(scheme.onSecondaryContainer).name())
                            .arg(scaledTextPixels(chip, 11)));
    h->addWidget(chip, 0, Qt::AlignVCenter);
  }
  // Takes up the spare width, so the chip stays next to a short name while the menu button sits at
  // the right edge.
  h->addStretch(1);
  const auto me = myUserId();
  const bool isSelf = me && member.id == *me;
  // Everybody may leave, so the own row has a menu in any case; the other rows need canManage.
  // With admin A and members B and C, B sees one menu, on B's row, and A sees three. While busy
  // there are none.
  if (!m_busy && (isSelf || canManage())) {
    auto* menuButton = new QToolButton(row);
    menuButton->setObjectName("groupSettings.memberMenu");
    menuButton->setText(QStringLiteral("\u22EE"));
    menuButton->setAutoRaise(true);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0; }");
    QFont menuFont = menuButton->font();
    menuFont.setPixelSize(20);
    menuButton->setFont(menuFont);
    // The button is made the parent because setMenu does not take ownership; this way the menu
    // goes when the row is deleted.
    auto* menu = new QMenu(menuButton);
    if (isSelf) {
      QAction* leave = menu->addAction(l10n.text(tid::groupSettings::leaveGroup));
      // Carries the same data as the remove entry below, since confirmRemoveMember finds out by
      // itself whether the member is the user.
      leave->setData("remove");
    } else {
      QAction* remove = menu->addAction(l10n.text(tid::groupSettings::remove));
      remove->setData("remove");
      // The role cannot be handed to the one who holds it. In a group without an admin each of the
      // other members has this entry.
      if (!isAdmin) {
        QAction* transfer = menu->addAction(l10n.text(tid::groupSettings::transferAdminRole));
        transfer->setData("transfer");
      }
    }
    // Captures a copy of the member, as the one passed in belongs to m_chat, which may be replaced
    // while the row still exists.
    QObject::connect(menu, &QMenu::triggered, this, [this, member](QAction* action) {
      if (action->data().toString() == "remove") {
        (void)confirmRemoveMember(member);
      } else if (action->data().toString() == "transfer") {
        (void)confirmTransferAdmin(member);
      }
    });
    menuButton->setMenu(menu);
    h->addWidget(menuButton);
  }
  return row;
}

void GroupSettingsScreen::render() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  m_title->setText(l10n.text(tid::groupSettings::title));
  // Hidden when the user has no right to them or the chat is loading, but only disabled while
  // busy, so the app bar does not jump during a request.
  const bool actions = canManage() && !m_loading;
  m_addAction->setVisible(actions);
  m_deleteAction->setVisible(actions);
  m_addAction->setEnabled(!m_busy);
  m_deleteAction->setEnabled(!m_busy);
  m_addAction->setToolTip(l10n.text(tid::groupSettings::addMember));
  m_deleteAction->setToolTip(l10n.text(tid::groupSettings::deleteGroup));
  const ColorScheme colours = currentTheme(m_container).colorScheme;
  // The colours are drawn into the pixmaps, so the icons are made again on each redraw to follow
  // the theme.
  m_addAction->setIcon(actionIcon(false, toQColor(colours.onSurface)));
  m_deleteAction->setIcon(actionIcon(true, toQColor(colours.error)));

  // takeAt hands the item over, so it is deleted here, and its widget separately; stretches have
  // none. The widget is hidden at once because deleteLater acts only when control is back in the
  // event loop, and until then it would lie over the new content. Deleting it directly could
  // destroy a widget whose own signal led to this redraw.
  while (QLayoutItem* item = m_bodyLayout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  // The states are tested in order of precedence: loading hides an older error or chat, and an
  // error hides an older chat.
  if (m_loading) {
    m_bodyLayout->addStretch();
    auto* ring = new ProgressRing(32, 3, m_body);
    ring->setObjectName("groupSettings.spinner");
    m_bodyLayout->addWidget(ring, 0, Qt::AlignCenter);
    m_bodyLayout->addStretch();
    return;
  }
  if (m_error) {
    // The server's message, shown as it came: its "<" is a character, not markup, and a word in
    // it longer than the line is broken rather than cut at the edge.
    auto* text = new WrappedText(QString(), m_body);
    text->setPreferredWidthLimit(kWrappedMessageWidth);
    text->setObjectName("groupSettings.error");
    text->setText(*m_error);
    text->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    text->setProperty("textStyle", "error");
    m_bodyLayout->addStretch();
    m_bodyLayout->addWidget(text);
    m_bodyLayout->addStretch();
    return;
  }
  if (!m_chat) return;
  if (m_busy) {
    auto* bar = new QProgressBar(m_body);
    bar->setObjectName("groupSettings.busyBar");
    // An empty range makes the bar run without showing a share done, as the length of a request is
    // unknown.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(3);
    m_bodyLayout->addWidget(bar);
  }
  auto* scroll = new QScrollArea(m_body);
  showPageThrough(scroll);
  auto* list = new QWidget;
  list->setObjectName("groupSettings.members");
  list->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  bool first = true;
  for (const ChatMemberProfile& member : m_chat->members) {
    // A line goes before each row but the first, so three members have two lines and none trails
    // after the last.
    if (!first) {
      auto* divider = new QHBoxLayout;
      divider->setContentsMargins(72, 0, 0, 0);
      auto* line = new QFrame(list);
      line->setProperty("themeRole", "divider");
      line->setFixedHeight(1);
      divider->addWidget(line);
      column->addLayout(divider);
    }
    first = false;
    column->addWidget(buildMemberRow(member));
  }
  // Keeps a few rows together at the top instead of spreading them over the height.
  column->addStretch();
  // Handed over once its layout is in place, as QScrollArea requires; the scroll area owns the
  // list from here on.
  scroll->setWidget(list);
  m_bodyLayout->addWidget(scroll, 1);
}

QWidget* createGroupSettingsScreen(ProviderContainer& container, std::string chatId) {
  // Has no parent yet, so the caller has to take the page over.
  return new GroupSettingsScreen(container, std::move(chatId));
}

}  // namespace varnel::ui
