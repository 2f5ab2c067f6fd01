/*
 * Shows one chat as a page: an app bar above the conversation, a trust gate or the notice of a
 * removal from the group. Clicks and edits go to ChatDetailScreenState, which answers through the
 * ChatViewHost callbacks it gets at the first show. build() makes the widgets once; render() fills
 * them from the state and picks the visible page. For the timeline, timelineRows() describes the
 * wanted rows, renderTimeline() applies the difference to m_rows and the list, and
 * buildRowsInView() makes widgets for rows near the view. refreshFromContainer() must run before
 * drawing, which reads the theme it caches.
 */
#include "ui/screens/chats/chat_view_page.h"

#include <QAbstractItemDelegate>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionMenuItem>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <set>

#include "ui/l10n/app_localizations.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/widgets/call_history_row.h"
#include "ui/widgets/chat_day_separator.h"
#include "ui/widgets/composer_field.h"
#include "ui/widgets/connection_indicator.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/dialog_button_row.h"
#include "ui/widgets/emoji_picker.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/message_bubble.h"
#include "ui/widgets/mission_briefing_text.h"
#include "ui/widgets/page_scroll.h"
#include "ui/widgets/progress_ring.h"

namespace varnel::ui {

namespace {

// Item data roles of the timeline rows.
constexpr int kIdRole = Qt::UserRole + 1;

// The text is looked up for the place of w in the widget tree, so it is a snapshot: after a change
// of language it has to be fetched again, which render() does for the page's own widgets.
QString txt(const QWidget* w, const char* key) {
  return AppLocalizations::of(w).text(std::string_view(key));
}

// The page's texts carry chat and member names and server messages, which are other people's
// words: shown as they are, never as markup.
QLabel* label(const QString& text, const char* style, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // Qt's default is to guess the format, and a chat named "<b>Ann</b>" would then be drawn in bold
  // instead of with its brackets.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  // A null style leaves the property unset, so the label keeps the ordinary text look.
  if (style) l->setProperty("textStyle", style);
  return l;
}

// A centred column of at most maxWidth pixels inside a scroll area.
QColor primaryOf(const QWidget* w) { return w->palette().color(QPalette::Highlight); }

QLabel* shieldIcon(QWidget* parent, bool verified = false) {
  if (verified) return iconLabel(Icon::verifiedUser, 28, QColor(0x2E, 0x7D, 0x32), parent);
  // Past the first return verified is false, so the size here is 96. The small shield of an
  // unverified group card does not come from here; renderGroupGate() makes it with iconLabel().
  return iconLabel(Icon::shield, verified ? 28 : 96, primaryOf(parent), parent);
}

// Timeline rows are drawn by their widgets alone; the item keeps the text for lookups.
class RowWidgetDelegate : public QAbstractItemDelegate {
 public:
  using QAbstractItemDelegate::QAbstractItemDelegate;
  // buildRow() puts the row's text into the item so that it can be looked up. Painting it would
  // draw that text a second time, behind the row's widget.
  void paint(QPainter*, const QStyleOptionViewItem&, const QModelIndex&) const override {}
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    // The height comes from the item alone, so each item needs a size hint when it is inserted:
    // first the one from estimatedSize(), later the exact one from buildRow() or
    // relayoutTimeline().
    return index.data(Qt::SizeHintRole).toSize();
  }
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex&) const override {
    // The view places item widgets through this call, just as it places editors. The base class
    // does nothing here, so without it the row widgets would not follow their items when the
    // layout changes.
    editor->setGeometry(option.rect);
  }
};

// The row kinds of the timeline, in Qt::UserRole + 4.
constexpr int kKindRole = Qt::UserRole + 4;
// Stored in the item under kKindRole when renderTimeline() inserts it. The values start at 1, so
// an item without the role, which reads as 0, is none of these kinds.
enum RowKind { kSeparatorRow = 1, kMessageRow = 2, kCallRow = 3 };

// The colour is drawn into the icon's image, so the button does not follow a later change of theme
// by itself; render() has to give it a new icon.
QPushButton* iconButton(Icon icon, const QColor& colour, const QString& name, QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setObjectName(name);
  b->setProperty("buttonStyle", "text");
  b->setIcon(iconImage(icon, colour, 22));
  b->setIconSize(QSize(22, 22));
  b->setFixedSize(40, 40);
  return b;
}

// A menu that draws its destructive entries (action property "destructive") in the error
// colour; such an entry, when highlighted, takes the error colour as its highlight.
class ChatActionMenu : public QMenu {
 public:
  using QMenu::QMenu;
  // Called on each renderHeader(), so the entries follow the theme. Until the first call both
  // colours are invalid and the destructive entries look like the others.
  void setErrorColours(const QColor& error, const QColor& onError) {
    m_error = error;
    m_onError = onError;
    update();
  }

 protected:
  void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override {
    // The base class comes first because it fills the option, palette included; the colours set
    // below would otherwise be overwritten.
    QMenu::initStyleOption(option, action);
    if (!action || !m_error.isValid() || !action->property("destructive").toBool()) return;
    // The disabled group is left out, so a disabled destructive entry keeps the usual greyed look.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
      for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        option->palette.setColor(group, role, m_error);
      option->palette.setColor(group, QPalette::Highlight, m_error);
      option->palette.setColor(group, QPalette::HighlightedText, m_onError);
    }
  }

 private:
  QColor m_error;
  QColor m_onError;
};

// A card that runs an action when clicked anywhere on it.
class TapCard : public QFrame {
 public:
  // An empty onTap is allowed and makes a card that ignores clicks, as renderGroupGate() needs for
  // members who are already verified.
  TapCard(std::function<void()> onTap, QWidget* parent)
      : QFrame(parent), m_onTap(std::move(onTap)) {}

 protected:
  // The action runs on release, and only with the pointer still over the card, so a press can be
  // taken back by dragging off it before letting go.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (m_onTap && event->button() == Qt::LeftButton && rect().contains(event->pos())) m_onTap();
  }

 private:
  std::function<void()> m_onTap;
};

}  // namespace

// Nothing is drawn from the state here: build() makes the widgets and the theme is cached, but the
// state is opened and rendered only at the first showEvent(). The state is held by shared_ptr so
// that callbacks in the rows can hold it weakly.
ChatDetailScreen::ChatDetailScreen(ProviderContainer& container, std::string chatId,
                                   std::string chatName, bool isGroup, QWidget* parent)
    : QWidget(parent),
      m_container(container),
      m_state(std::make_shared<ChatDetailScreenState>(container, std::move(chatId),
                                                      std::move(chatName), isGroup)) {
  setObjectName("chatDetailScreen");
  setProperty("themeRole", "page");
  build();
  refreshFromContainer();
  // The order matters: the new theme is cached first, then the rows built in the old colours are
  // dropped, then the page is drawn. Before the first show there is nothing to draw, and
  // showEvent() will use the refreshed values.
  m_themeWatch = std::make_unique<ThemeWatch>(m_container, [this] {
    refreshFromContainer();
    forgetTimelineRows();
    if (m_opened) render();
  });
}

// The state is shared, so another holder could keep it for longer than the page. It is therefore
// closed explicitly instead of leaving that to the end of the last reference.
ChatDetailScreen::~ChatDetailScreen() { m_state->close(); }

void ChatDetailScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A new text scale reaches the title and the rows, whose sizes are their own, only when they
  // are built again.
  if ((event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange ||
       event->type() == QEvent::FontChange) &&
      m_opened) {
    // Dropping the rows is what forces them to be built again. timelineRows() puts neither colours
    // nor font nor language into a row's spec, so renderTimeline() would find the rows unchanged
    // and keep the old widgets.
    forgetTimelineRows();
    render();
  }
}

void ChatDetailScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Qt sends a show event each time the page becomes visible again, for example after a page above
  // it is closed; the state must be opened just once.
  if (m_opened) return;
  m_opened = true;
  QPointer<ChatDetailScreen> self(this);
  // These callbacks are the state's way to the widgets. They hold the page by QPointer, which
  // turns null when the page is destroyed, so one that runs late, say after an awaited dialog,
  // does nothing or gives an empty answer instead of reaching into a deleted widget.
  ChatViewHost host;
  host.context = this;
  host.isShown = [self] { return isShown(self); };
  host.changed = [self] {
    if (!self) return;
    // The user id and theme are read anew before drawing, since the rows that render() describes
    // and builds use the cached copies.
    self->refreshFromContainer();
    self->render();
  };
  host.composerText = [self] { return self ? self->m_composer->text() : QString(); };
  host.setComposerText = [self](const QString& text) {
    if (self) self->m_composer->setText(text);
  };
  host.focusComposer = [self] {
    if (self) self->m_composer->setFocus();
  };
  host.blurComposer = [self] {
    if (self) self->m_composer->clearFocus();
  };
  // The distance is in pixels. An empty timeline gives no value rather than 0, which would read as
  // standing at the end. With a maximum of 1200 and the bar at 1150 the answer is 50.
  host.distanceToEnd = [self]() -> std::optional<int> {
    if (!self || self->m_timeline->count() == 0) return std::nullopt;
    QScrollBar* bar = self->m_timeline->verticalScrollBar();
    return bar->maximum() - bar->value();
  };
  host.scrollToEnd = [self](bool instant) {
    if (!self) return;
    QScrollBar* bar = self->m_timeline->verticalScrollBar();
    // Already at the end: an animation to where the bar stands would tick for nothing.
    if (bar->value() == bar->maximum()) return;
    if (instant || platformDisablesAnimations()) {
      bar->setValue(bar->maximum());
      return;
    }
    // No start value is set, so the movement begins where the bar stands. The animation belongs to
    // the bar and so goes with it if the page closes midway; otherwise it deletes itself when it
    // stops.
    auto* anim = new QPropertyAnimation(bar, "value", bar);
    anim->setDuration(300);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    anim->setEndValue(bar->maximum());
    anim->start(QAbstractAnimation::DeleteWhenStopped);
  };
  // The callbacks that open other pages capture this pointer by value, so they need not go through
  // the page to find the container.
  ProviderContainer* container = &m_container;
  // The strings are taken by value because a coroutine may still need them after its caller's own
  // have gone. The task lasts until pushForResult() completes, and the result itself is dropped.
  host.openSafetyNumberPage = [self, container](std::string userId,
                                                std::string title) -> Task<void> {
    if (!self) co_return;
    Navigator* nav = Navigator::of(self);
    if (!nav) co_return;
    (void)co_await nav->pushForResult(createSafetyNumberScreen(*container, userId, title));
  };
  host.confirmResend = [self](ChatViewHost::ResendPrompt prompt) -> Task<bool> {
    if (!self) co_return false;
    ConfirmSpec spec;
    spec.title = txt(self, "chatSend.retryDialogTitle");
    spec.message = prompt.message;
    spec.confirmText = prompt.confirmText;
    // Without offersCancel the spec's cancel text stays as ConfirmSpec sets it up; only a prompt
    // that offers cancelling gets the button text from here.
    if (prompt.offersCancel) spec.cancelText = txt(self, "chatSend.retryCancel");
    co_return co_await showConfirmDialog(self, spec);
  };
  // The answer has three forms: no value when the dialog is cancelled or ends without a result, an
  // empty string for the reset button, and the field's text for Save or Enter. Saving an emptied
  // field therefore gives the same answer as a reset. The caller must keep "no value" and "empty"
  // apart.
  host.editName = [self](QString current) -> Task<std::optional<QString>> {
    if (!self) co_return std::nullopt;
    auto* content = new QWidget;
    content->setObjectName("chatView.renameDialog");
    auto* column = new QVBoxLayout(content);
    // 360 wide where the window has the room; a narrower window gets a narrower dialog.
    column->addSpacerItem(new QSpacerItem(360, 0, QSizePolicy::Preferred, QSizePolicy::Fixed));
    auto* title = label(txt(self, "chatHeader.renameTitle"), "titleLarge", content);
    column->addWidget(title);
    auto* field = new QLineEdit(current, content);
    field->setObjectName("chatView.renameField");
    // The limit counts UTF-16 units, so an emoji may use two or more of it. A current name longer
    // than this is cut here, when the limit is set.
    field->setMaxLength(255);
    field->setPlaceholderText(txt(self, "chatHeader.renameHint"));
    column->addWidget(field);
    auto* reset = new QPushButton(txt(self, "chatHeader.renameReset"), content);
    reset->setObjectName("chatView.renameReset");
    reset->setProperty("buttonStyle", "text");
    auto* cancel = new QPushButton(txt(self, "chatHeader.renameCancel"), content);
    cancel->setObjectName("chatView.renameCancel");
    cancel->setProperty("buttonStyle", "text");
    auto* save = new QPushButton(txt(self, "chatHeader.renameSave"), content);
    save->setObjectName("chatView.renameSave");
    save->setProperty("buttonStyle", "filled");
    column->addWidget(new DialogButtonRow(reset, {cancel, save}, content));
    QObject::connect(reset, &QPushButton::clicked, content,
                     [content] { DialogLayer::closeDialogOf(content, QVariant(QString())); });
    QObject::connect(cancel, &QPushButton::clicked, content,
                     [content] { DialogLayer::closeDialogOf(content); });
    // The text is read when the user confirms, not when the dialog is built. Save and Enter share
    // this answer so that both give the same result.
    auto answer = [content, field] { DialogLayer::closeDialogOf(content, QVariant(field->text())); };
    QObject::connect(save, &QPushButton::clicked, content, answer);
    QObject::connect(field, &QLineEdit::returnPressed, content, answer);
    // The focus is asked for in the next turn of the event loop, because at this point the content
    // is not yet part of a dialog on screen. With the field as context, the call is dropped if the
    // field is gone by then.
    QTimer::singleShot(0, field, [field] { field->setFocus(); });
    const std::optional<QVariant> result = co_await showDialog(self, content, DialogOptions{});
    if (!result) co_return std::nullopt;
    co_return result->toString();
  };
  host.confirm = [self](QString title, QString text, QString cancel,
                        QString confirm) -> Task<bool> {
    if (!self) co_return false;
    ConfirmSpec spec;
    spec.title = title;
    spec.message = text;
    spec.cancelText = cancel;
    spec.confirmText = confirm;
    spec.destructive = true;
    co_return co_await showConfirmDialog(self, spec);
  };
  host.showSnackBar = [self](const QString& text) {
    if (self) showSnackBar(self, text);
  };
  host.openInCall = [self, container] {
    if (!self) return;
    if (Navigator* nav = Navigator::of(self)) nav->push(createInCallScreen(*container));
  };
  host.openGroupSettings = [self, container] {
    if (!self) return;
    if (Navigator* nav = Navigator::of(self))
      nav->push(createGroupSettingsScreen(*container, self->m_state->chatId()));
  };
  host.closePage = [self] {
    if (!self) return;
    if (Navigator* nav = Navigator::of(self)) nav->remove(self);
  };
  // The callbacks are all set before the host is moved into the state, and the local host must not
  // be used afterwards. render() follows so that the first drawing shows the state as open()
  // leaves it.
  m_state->open(std::move(host));
  render();
  // Needed besides the focus call in render(): m_conversation is the first page of m_body and so
  // already the current one, and render() moves the focus only when it switches to that page.
  m_composer->setFocus();
}

// Fills the cached copies that the drawing methods read. A changed theme or user is not seen by
// them until this runs, so it goes before render() wherever either may have changed.
void ChatDetailScreen::refreshFromContainer() {
  m_theme = currentTheme(m_container);
  m_scheme = m_container.read(themeSchemeProvider);
  m_userId = m_state->currentUserId();
}

void ChatDetailScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The widths of the bubbles depend on the window's width as well as on the timeline's, so a
  // resize of the page lays the rows out again. Before the first show there are no rows.
  if (m_opened) relayoutTimeline();
}

bool ChatDetailScreen::eventFilter(QObject* watched, QEvent* event) {
  if (m_timeline && watched == m_timeline->viewport() && event->type() == QEvent::Resize) {
    const auto* resize = static_cast<QResizeEvent*>(event);
    // The line breaks in the rows depend on the width, so a change of the viewport's height alone
    // starts no relayout from here.
    if (resize->oldSize().width() != resize->size().width()) {
      QPointer<ChatDetailScreen> self(this);
      // A filter sees the event before the viewport does. Waiting for the next turn of the event
      // loop lets the view finish its own resize first, so that relayoutTimeline() works with the
      // settled width.
      QTimer::singleShot(0, this, [self] {
        if (self) self->relayoutTimeline();
      });
    }
  }
  return QWidget::eventFilter(watched, event);
}

// The values are the strings build() gives the menu's actions; the two lists must be changed
// together, since an unknown value is ignored without a sign.
void ChatDetailScreen::runMenu(const QString& value) {
  if (value == "safety_number") {
    m_tasks.add(m_state->openSafetyNumber());
  } else if (value == "reset_session") {
    (void)m_state->confirmResetSession();
  } else if (value == "delete") {
    (void)m_state->confirmDeleteDirectChat();
  }
}

// Makes the widgets once, mostly without text, which render() sets. Several labels have no member
// and are found again by object name, for example "trustGate.title", so a name changed here must
// be changed in render() too, or the label stays empty.
void ChatDetailScreen::build() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  QPointer<ChatDetailScreen> self(this);
  // Gives the palette's text colour at the moment of the call. It serves for the first icons only;
  // render() replaces them with icons in the theme's colours.
  auto ink = [self] {
    return self ? self->palette().color(QPalette::WindowText) : QColor(Qt::black);
  };

  // ---- app bar
  auto* bar = new QWidget(this);
  bar->setObjectName("chatView.appBar");
  bar->setProperty("themeRole", "appBar");
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(4, 4, 8, 4);
  auto* back = new QPushButton(QStringLiteral("\u2190"), bar);
  back->setObjectName("chatView.back");
  back->setProperty("buttonStyle", "text");
  back->setFixedWidth(40);
  QObject::connect(back, &QPushButton::clicked, this, [this] {
    if (Navigator* nav = Navigator::of(this)) nav->remove(this);
  });
  barLayout->addWidget(back);
  m_titleArea = new TapCard([this] { (void)m_state->showEditNameDialog(); }, bar);
  m_titleArea->setObjectName("chatView.titleArea");
  m_titleArea->setCursor(Qt::PointingHandCursor);
  auto* titleRow = new QHBoxLayout(m_titleArea);
  titleRow->setContentsMargins(0, 0, 0, 0);
  titleRow->setSpacing(6);
  auto* titleColumn = new QVBoxLayout;
  titleColumn->setSpacing(0);
  auto* titleLine = new QHBoxLayout;
  titleLine->setSpacing(6);
  // The typing effect belongs to the tactical scheme only.
  m_title = new MissionBriefingText(
      QString(), m_container.read(themeSchemeProvider) == AppThemeScheme::tactical, m_titleArea);
  m_title->setObjectName("chatView.title");
  m_title->setElideMode(Qt::ElideRight);
  m_title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // The title takes the room up to its whole width before the space behind the edit icon gets
  // any; with less room it gives way and is cut, so the actions stay on the bar. Its size hint
  // is of no use here: once cut, it is the width of the cut text.
  titleLine->addWidget(m_title, 1000);
  m_editIcon = new QLabel(m_titleArea);
  m_editIcon->setObjectName("chatView.editIcon");
  titleLine->addWidget(m_editIcon);
  titleLine->addStretch(1);
  titleColumn->addLayout(titleLine);
  m_groupCaption = label({}, "caption", m_titleArea);
  m_groupCaption->setObjectName("chatView.groupCaption");
  titleColumn->addWidget(m_groupCaption);
  titleRow->addLayout(titleColumn, 1);
  auto* indicator = new ConnectionIndicator(m_container, 10, m_titleArea);
  indicator->setObjectName("chatView.connection");
  titleRow->addWidget(indicator, 0, Qt::AlignVCenter);
  barLayout->addWidget(m_titleArea, 1);

  // The first icon is not the one the user sees: renderHeader() replaces it with a shield whenever
  // it shows this button, which is in a direct chat whose identity has not changed.
  m_trustButton = iconButton(Icon::more, ink(), "chatView.trust", bar);
  QObject::connect(m_trustButton, &QAbstractButton::clicked, this,
                   [this] { m_tasks.add(m_state->openSafetyNumber()); });
  barLayout->addWidget(m_trustButton);
  m_audioButton = iconButton(Icon::phone, ink(), "chatView.audioCall", bar);
  QObject::connect(m_audioButton, &QPushButton::clicked, this,
                   [this] { (void)m_state->startCall("audio"); });
  barLayout->addWidget(m_audioButton);
  m_videoButton = iconButton(Icon::videocam, ink(), "chatView.videoCall", bar);
  QObject::connect(m_videoButton, &QPushButton::clicked, this,
                   [this] { (void)m_state->startCall("video"); });
  barLayout->addWidget(m_videoButton);
  m_groupSettingsButton = new QPushButton(bar);
  m_groupSettingsButton->setObjectName("chatView.groupSettings");
  m_groupSettingsButton->setProperty("buttonStyle", "text");
  m_groupSettingsButton->setFixedSize(40, 40);
  QObject::connect(m_groupSettingsButton, &QPushButton::clicked, this, [this] {
    if (m_state && Navigator::of(this))
      Navigator::of(this)->push(createGroupSettingsScreen(m_container, m_state->chatId()));
  });
  barLayout->addWidget(m_groupSettingsButton);
  m_menuButton = new QToolButton(bar);
  m_menuButton->setObjectName("chatView.menu");
  m_menuButton->setAutoRaise(true);
  m_menuButton->setPopupMode(QToolButton::InstantPopup);
  m_menuButton->setFixedSize(40, 40);
  m_menuButton->setIconSize(QSize(22, 22));
  m_menuButton->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0; }");
  auto* menu = new ChatActionMenu(m_menuButton);
  // The order of these entries is fixed: renderHeader() gives them their texts by position, the
  // first text to the first action and so on. A new or moved entry needs the same change there.
  for (const char* value : {"safety_number", "reset_session", "delete"}) {
    QAction* a = menu->addAction(QString());
    a->setObjectName(QString("chatView.menu.") + value);
    a->setData(QString(value));
    // ChatActionMenu looks for this property when it sets up an entry's colours; of the three,
    // "delete" alone has it set to true.
    a->setProperty("destructive", QStringLiteral("delete") == QLatin1String(value));
    // Capturing the bare pointer is fine here because the values are string literals, which live
    // as long as the program.
    QObject::connect(a, &QAction::triggered, this, [this, value] { runMenu(value); });
  }
  m_menuButton->setMenu(menu);
  barLayout->addWidget(m_menuButton);
  layout->addWidget(bar);

  // Holds four pages, of which render() shows one: the conversation, the gate of a direct chat,
  // the gate of a group and the notice of a removal.
  m_body = new QStackedWidget(this);
  layout->addWidget(m_body, 1);

  // ---- conversation: banner, timeline, composer, emoji picker
  m_conversation = new QWidget(m_body);
  auto* conv = new QVBoxLayout(m_conversation);
  conv->setContentsMargins(0, 0, 0, 0);
  conv->setSpacing(0);
  m_banner = new QFrame(m_conversation);
  m_banner->setObjectName("chatView.sendErrorBanner");
  auto* bannerRow = new QHBoxLayout(m_banner);
  bannerRow->setContentsMargins(12, 6, 6, 6);
  m_bannerIcon = new QLabel(m_banner);
  bannerRow->addWidget(m_bannerIcon);
  m_bannerText = label({}, nullptr, m_banner);
  m_bannerText->setObjectName("chatView.sendError");
  m_bannerClose = new QPushButton(m_banner);
  m_bannerClose->setObjectName("chatView.sendErrorClose");
  m_bannerClose->setProperty("buttonStyle", "text");
  m_bannerClose->setFixedSize(32, 32);
  m_bannerAction = new QPushButton(m_banner);
  m_bannerAction->setObjectName("chatView.sendErrorAction");
  m_bannerAction->setProperty("buttonStyle", "text");
  QObject::connect(m_bannerAction, &QPushButton::clicked, this,
                   [this] { (void)m_state->actOnSendFailure(); });
  bannerRow->addWidget(m_bannerText, 1);
  bannerRow->addWidget(m_bannerAction);
  bannerRow->addWidget(m_bannerClose);
  QObject::connect(m_bannerClose, &QPushButton::clicked, this,
                   [this] { m_state->clearSendError(); });
  conv->addWidget(m_banner);

  // Holds the four views of the timeline area: spinner, load error, empty chat and the list.
  // render() chooses among them, while the banner and the composer around them stay in place.
  m_timelineStack = new QStackedWidget(m_conversation);
  m_spinnerView = new QWidget(m_timelineStack);
  auto* spin = new QVBoxLayout(m_spinnerView);
  spin->addStretch();
  spin->addWidget(new ProgressRing(32, 3, m_spinnerView), 0, Qt::AlignCenter);
  spin->addStretch();
  m_errorView = new QWidget(m_timelineStack);
  auto* err = new QVBoxLayout(m_errorView);
  err->addStretch();
  m_errorIcon = new QLabel(m_errorView);
  err->addWidget(m_errorIcon, 0, Qt::AlignCenter);
  m_errorText = label({}, "error", m_errorView);
  m_errorText->setObjectName("chatView.loadError");
  m_errorText->setAlignment(Qt::AlignCenter);
  err->addWidget(m_errorText);
  m_retryButton = new QPushButton(m_errorView);
  m_retryButton->setObjectName("chatView.retry");
  m_retryButton->setProperty("buttonStyle", "tonal");
  m_retryButton->setIconSize(QSize(18, 18));
  err->addWidget(m_retryButton, 0, Qt::AlignCenter);
  err->addStretch();
  QObject::connect(m_retryButton, &QPushButton::clicked, this,
                   [this] { m_tasks.add(m_state->initE2eeAndLoad()); });
  m_emptyView = new QWidget(m_timelineStack);
  m_emptyView->setObjectName("chatView.emptyView");
  auto* empty = new QVBoxLayout(m_emptyView);
  empty->addStretch();
  m_emptyIcon = new QLabel(m_emptyView);
  empty->addWidget(m_emptyIcon, 0, Qt::AlignCenter);
  auto* emptyTitle = label({}, "titleMedium", m_emptyView);
  emptyTitle->setObjectName("chatView.emptyTitle");
  emptyTitle->setAlignment(Qt::AlignCenter);
  empty->addWidget(emptyTitle);
  auto* emptyHint = label({}, "caption", m_emptyView);
  emptyHint->setObjectName("chatView.emptyHint");
  emptyHint->setAlignment(Qt::AlignCenter);
  empty->addWidget(emptyHint);
  empty->addStretch();
  m_timeline = new QListWidget(m_timelineStack);
  m_timeline->setObjectName("chatView.timeline");
  // A view does not take ownership of its delegate, so the delegate is given the timeline as its
  // parent to be deleted with it.
  m_timeline->setItemDelegate(new RowWidgetDelegate(m_timeline));
  m_timeline->setSelectionMode(QAbstractItemView::NoSelection);
  // With this mode the scroll bar counts pixels. The distance to the end, the kept position and
  // the correction in buildRowsInView() all add and compare pixel heights with the bar's value and
  // depend on it.
  m_timeline->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  m_timeline->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_timeline->setFrameShape(QFrame::NoFrame);
  m_timeline->setStyleSheet("QListWidget { background: transparent; }");
  m_timeline->viewport()->setAutoFillBackground(false);
  m_timeline->setResizeMode(QListView::Adjust);
  // Rows differ in height, from a separator to a long message; uniform sizes would let the view
  // use one row's height for the others.
  m_timeline->setUniformItemSizes(false);
  // Bubble widths follow the timeline's width.
  m_timeline->viewport()->installEventFilter(this);
  // Runs when the user scrolls and also when code moves the bar. buildRowsInView() moves the bar
  // itself, and its m_buildingRows guard keeps that from starting another build within the first.
  QObject::connect(m_timeline->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    buildRowsInView();
    // The distance is measured after the rows are built, since their exact heights can change the
    // bar's maximum.
    QScrollBar* bar = m_timeline->verticalScrollBar();
    if (bar->maximum() - bar->value() < ChatDetailScreenState::kNearBottomPx) {
      m_state->noteTimelineAtEnd();
    }
  });
  // A failed message's resend is offered by its bubble's own tap; a click in the row beside the
  // bubble offers nothing.
  m_timelineStack->addWidget(m_spinnerView);
  m_timelineStack->addWidget(m_errorView);
  m_timelineStack->addWidget(m_emptyView);
  m_timelineStack->addWidget(m_timeline);
  conv->addWidget(m_timelineStack, 1);
  m_newMessagesPill = new QPushButton(m_conversation);
  m_newMessagesPill->setObjectName("chatView.newMessagesPill");
  m_newMessagesPill->setProperty("buttonStyle", "tonal");
  m_newMessagesPill->setVisible(false);
  QObject::connect(m_newMessagesPill, &QPushButton::clicked, this,
                   [this] { m_state->jumpToNewMessages(); });
  conv->addWidget(m_newMessagesPill, 0, Qt::AlignHCenter);

  m_inputBar = new QFrame(m_conversation);
  m_inputBar->setObjectName("chatView.inputBar");
  auto* composerRow = new QHBoxLayout(m_inputBar);
  composerRow->setContentsMargins(8, 8, 8, 8);
  composerRow->setSpacing(6);
  m_emojiToggle = iconButton(Icon::emoji, ink(), "chatView.emojiToggle", m_inputBar);
  composerRow->addWidget(m_emojiToggle, 0, Qt::AlignBottom);
  QObject::connect(m_emojiToggle, &QPushButton::clicked, this,
                   [this] { m_state->toggleEmojiPicker(); });
  m_composer = new ComposerField(m_inputBar);
  // Reports the user's edits with the text and cursor. Drafts do not hang on it; they are stored
  // through the change signals connected further down.
  m_composer->onUserEdit = [this](const QString& text, int cursor, bool shift) {
    m_state->onMessageTextChanged(text, cursor, shift);
  };
  m_composer->onTap = [this] { m_state->closeEmojiPicker(); };
  composerRow->addWidget(m_composer, 1);
  m_sendButton = new QPushButton(m_inputBar);
  m_sendButton->setObjectName("chatView.send");
  m_sendButton->setProperty("buttonStyle", "filled");
  m_sendButton->setFixedSize(44, 44);
  m_sendButton->setIconSize(QSize(20, 20));
  composerRow->addWidget(m_sendButton, 0, Qt::AlignBottom);
  conv->addWidget(m_inputBar);
  m_composerNotice = label({}, "error", m_conversation);
  m_composerNotice->setObjectName("chatView.composerNotice");
  // The left margin lines the notice up with the text in the composer: 8 of row margin, 40 of
  // emoji button, 6 of spacing and 10 of padding inside the field make 64. A change to one of them
  // needs a change here.
  m_composerNotice->setContentsMargins(64, 0, 12, 8);
  m_composerNotice->hide();
  conv->addWidget(m_composerNotice);
  m_emojiPicker = new EmojiPicker(m_conversation);
  m_emojiPicker->onEmoji = [this](const QString& e) { m_composer->insertAtCursor(e); };
  m_emojiPicker->onBackspace = [this] { m_composer->deleteBeforeCursor(); };
  m_emojiPicker->hide();
  conv->addWidget(m_emojiPicker);
  // This signal also comes for text that code puts into the field, so the draft and the length
  // notice follow such changes as well as typing.
  QObject::connect(m_composer, &QPlainTextEdit::textChanged, this, [this] {
    m_state->persistDraft();
    renderComposerNotice();
  });
  QObject::connect(m_composer, &QPlainTextEdit::cursorPositionChanged, this,
                   [this] { m_state->persistDraft(); });
  // Never disabled, not even while an intent is stored: the send ignores a press meanwhile, so
  // nothing goes out twice and the user is not kept from writing on.
  QObject::connect(m_sendButton, &QPushButton::clicked, this,
                   [this] { (void)m_state->sendMessage(); });
  // Being the first page added, the conversation becomes the current one at once. render()
  // compares against the current page to decide whether the composer needs the focus.
  m_body->addWidget(m_conversation);

  // Direct gate.
  const CentredColumn direct = centredColumn(420, 16, m_body);
  m_directGate = direct.scroll;
  QVBoxLayout* column = direct.column;
  m_directGate->setObjectName("chatView.directGate");
  column->addStretch();
  m_gateShield = shieldIcon(m_directGate);
  column->addWidget(m_gateShield, 0, Qt::AlignCenter);
  auto* directTitle = label({}, "headlineSmall", m_directGate);
  directTitle->setObjectName("trustGate.title");
  directTitle->setAlignment(Qt::AlignCenter);
  column->addWidget(directTitle);
  m_directGateText = label({}, nullptr, m_directGate);
  m_directGateText->setObjectName("trustGate.text");
  m_directGateText->setAlignment(Qt::AlignCenter);
  column->addWidget(m_directGateText);
  m_gateButton = new WrapTextButton(m_directGate);
  m_gateButton->setObjectName("trustGate.compare");
  m_gateButton->setProperty("buttonStyle", "filled");
  column->addWidget(m_gateButton, 0, Qt::AlignCenter);
  column->addStretch();
  QObject::connect(m_gateButton, &QPushButton::clicked, this,
                   [this] { m_tasks.add(m_state->openDirectGateTarget()); });
  m_body->addWidget(m_directGate);

  // Group gate.
  const CentredColumn group = centredColumn(480, 16, m_body);
  m_groupGate = group.scroll;
  QVBoxLayout* groupColumn = group.column;
  m_groupGate->setObjectName("chatView.groupGate");
  m_groupShield = shieldIcon(m_groupGate);
  groupColumn->addWidget(m_groupShield, 0, Qt::AlignCenter);
  auto* groupTitle = label({}, "headlineSmall", m_groupGate);
  groupTitle->setObjectName("trustGate.groupTitle");
  groupTitle->setAlignment(Qt::AlignCenter);
  groupColumn->addWidget(groupTitle);
  auto* groupText = label({}, nullptr, m_groupGate);
  groupText->setObjectName("trustGate.groupText");
  groupText->setAlignment(Qt::AlignCenter);
  groupColumn->addWidget(groupText);
  // Stays empty here. renderGroupGate() empties and refills this layout each time the gate is
  // drawn, so nothing else should be added to it.
  m_groupCards = new QVBoxLayout;
  groupColumn->addLayout(m_groupCards);
  groupColumn->addStretch();
  m_body->addWidget(m_groupGate);

  buildRemovedNotice();
}

// The notice of a group the user was removed from, with the way back to the list.
void ChatDetailScreen::buildRemovedNotice() {
  const CentredColumn removed = centredColumn(420, 16, m_body);
  m_removedNotice = removed.scroll;
  m_removedNotice->setObjectName("chatView.removedNotice");
  removed.column->addStretch();
  m_removedIcon = new QLabel(m_removedNotice);
  removed.column->addWidget(m_removedIcon, 0, Qt::AlignCenter);
  auto* removedTitle = label({}, "headlineSmall", m_removedNotice);
  removedTitle->setObjectName("chatView.removedTitle");
  removedTitle->setAlignment(Qt::AlignCenter);
  removed.column->addWidget(removedTitle);
  auto* removedText = label({}, nullptr, m_removedNotice);
  removedText->setObjectName("chatView.removedText");
  removedText->setAlignment(Qt::AlignCenter);
  removed.column->addWidget(removedText);
  m_removedBack = new QPushButton(m_removedNotice);
  m_removedBack->setObjectName("chatView.removedBack");
  m_removedBack->setProperty("buttonStyle", "filled");
  removed.column->addWidget(m_removedBack, 0, Qt::AlignCenter);
  removed.column->addStretch();
  QObject::connect(m_removedBack, &QPushButton::clicked, this,
                   [this] { m_state->leaveRemovedGroup(); });
  m_body->addWidget(m_removedNotice);
}

// Draws the app bar from the state and the cached theme. It also settles which buttons show: the
// trust button and the menu belong to direct chats, the settings to groups, and a removal from the
// group takes away calls and settings.
void ChatDetailScreen::renderHeader() {
  const ChatDetailScreenState& s = *m_state;
  const ColorScheme& cs = m_theme.colorScheme;
  const AppThemeScheme scheme = m_scheme;
  QFont f = m_title->font();
  if (auto family = previewFontFamily(scheme)) f.setFamily(QString::fromStdString(*family));
  f.setPixelSize(scaledTextPixels(this, 16));
  f.setWeight(QFont::DemiBold);
  // The spacing is set even when the scheme has none of its own: f starts from the title's present
  // font, and the 0 clears what an earlier scheme left there.
  f.setLetterSpacing(QFont::AbsoluteSpacing, accentLetterSpacing(scheme).value_or(0));
  m_title->setFont(f);
  m_title->setBriefingText(s.titleText());
  // Room for the whole title and its cursor where the bar has it; a title that does not fit is
  // cut with an ellipsis down to its first letters.
  const QFontMetrics fm(f);
  // The "_" stands for the title's cursor, and 6 pixels are spare. If title and cursor measure 200
  // pixels, whole is 206; at 600 pixels it is held to 420 and the rest is cut.
  const int whole = std::min(fm.horizontalAdvance(s.titleText() + "_") + 6, 420);
  // Taking the smaller of the two keeps the minimum from exceeding the maximum: a one-letter title
  // can be narrower than the "W" with ellipsis and cursor that longer titles may shrink to.
  m_title->setMinimumWidth(std::min(whole, fm.horizontalAdvance(QStringLiteral("W\u2026_")) + 6));
  m_title->setMaximumWidth(whole);
  const QColor ink = toQColor(cs.onSurface);
  const QColor muted = toQColor(cs.onSurfaceVariant);
  m_editIcon->setPixmap(iconPixmap(Icon::editSmall, 14, muted));
  m_groupCaption->setVisible(s.isGroup());
  m_groupCaption->setText(txt(this, "chatHeader.groupCaption"));

  const bool trustShown = !s.isGroup() && !s.identityChanged();
  m_trustButton->setVisible(trustShown);
  if (trustShown) {
    const QColor colour = s.isVerified() ? toQColor(cs.primary) : muted;
    m_trustButton->setProperty("verified", s.isVerified());
    QPointer<ChatDetailScreen> self(this);
    // The second line claims post-quantum protection only when isPostQuantum() equals true; any
    // other answer gets the text for its absence.
    m_trustButton->setToolTip(
        txt(this, s.isVerified() ? "chatHeader.trustTooltipVerified"
                                 : "chatHeader.trustTooltipNotVerified") +
        "\n" +
        txt(this, s.isPostQuantum() == true ? "chatHeader.trustTooltipPostQuantum"
                                            : "chatHeader.trustTooltipNotPostQuantum"));
    m_trustButton->setIcon(
        QIcon(iconPixmap(s.isVerified() ? Icon::verifiedUser : Icon::shield, 24, colour)));
  }
  m_audioButton->setToolTip(txt(this, "chatHeader.audioCall"));
  m_audioButton->setIcon(iconImage(Icon::phone, ink, 22));
  m_videoButton->setToolTip(txt(this, "chatHeader.videoCall"));
  m_videoButton->setIcon(iconImage(Icon::videocam, ink, 22));
  // A group the user was removed from offers nothing to do in it: no calls, no settings.
  const bool removed = s.removedFromGroup();
  m_audioButton->setVisible(!removed);
  m_videoButton->setVisible(!removed);
  m_groupSettingsButton->setVisible(s.isGroup() && !removed);
  m_groupSettingsButton->setToolTip(txt(this, "chatHeader.groupSettings"));
  m_groupSettingsButton->setIcon(iconImage(Icon::settingsOutline, ink, 22));
  m_groupSettingsButton->setIconSize(QSize(22, 22));
  m_menuButton->setVisible(!s.isGroup());
  m_menuButton->setIcon(iconImage(Icon::more, ink, 22));
  const char* labels[] = {"chatHeader.menuSafetyNumber", "chatHeader.menuResetSession",
                          "chatHeader.menuDeleteChat"};
  const QList<QAction*> actions = m_menuButton->menu()->actions();
  // The texts go by position and match the order in which build() adds the actions. The bound of 3
  // is the number of labels and keeps the loop inside the array if the menu grows.
  for (int i = 0; i < actions.size() && i < 3; ++i) actions[i]->setText(txt(this, labels[i]));
  if (auto* menu = dynamic_cast<ChatActionMenu*>(m_menuButton->menu()))
    menu->setErrorColours(toQColor(cs.error), toQColor(cs.onError));
}

// Runs on each change of the composer's text as well as from render(), so that the notice appears
// and goes while the user types.
void ChatDetailScreen::renderComposerNotice() {
  const std::optional<QString> notice = m_state->composerLimitNotice(m_composer->text());
  // The text is set only when it differs, which spares a new layout per keystroke. Without a
  // notice the old text stays in the label, but the label is hidden.
  if (notice && m_composerNotice->text() != *notice) m_composerNotice->setText(*notice);
  m_composerNotice->setVisible(notice.has_value());
}

// Draws the page from the whole state instead of from single changes, so it can be called after
// any change and in any number. It needs an opened state and fresh cached values; renderTimeline()
// limits its own work to rows that differ.
void ChatDetailScreen::render() {
  const ChatDetailScreenState& s = *m_state;
  const ColorScheme& cs = m_theme.colorScheme;
  renderHeader();
  m_sendButton->setToolTip(txt(this, "chatTimeline.sendButtonTooltip"));
  m_sendButton->setIcon(iconImage(Icon::send, toQColor(cs.onPrimary), 20));
  // The dot in the object name is escaped because a style sheet would otherwise read it as the
  // start of a class selector and the rule would not match. The radius of 22 is half the button's
  // fixed 44 pixels, which makes it round.
  m_sendButton->setStyleSheet(QString("QPushButton#chatView\\.send { border-radius: 22px; "
                                      "background: %1; }")
                                  .arg(toQColor(cs.primary).name()));
  m_composer->setPlaceholderText(txt(this, "chatTimeline.composerHint"));
  renderComposerNotice();
  // Fully rounded: a radius above half the field's height would make the style draw square
  // corners instead, so a one-line field, lower than 36 pixels, takes half its height.
  constexpr int kComposerPadY = 6;
  // With a line spacing of 15 and a document margin of 4, this is 15 + 8 + 12 = 35, and the radius
  // becomes 17. With a line spacing of 17 it is 37, and the radius is the full 18.
  const int oneLine = QFontMetrics(m_composer->document()->defaultFont()).lineSpacing() +
                      2 * static_cast<int>(m_composer->document()->documentMargin()) +
                      2 * kComposerPadY;
  m_composer->setStyleSheet(
      QString("QPlainTextEdit#chatView\\.composer { background: %1; color: %2; border: none; "
              "border-radius: %3px; padding: %4px 10px; }")
          .arg(toQColor(cs.surfaceContainerHighest).name(), toQColor(cs.onSurface).name())
          .arg(std::min(18, oneLine / 2))
          .arg(kComposerPadY));
  m_inputBar->setStyleSheet(QString("QFrame#chatView\\.inputBar { border-top: 1px solid %1; }")
                                .arg(toQColor(cs.outlineVariant).name()));
  m_emojiToggle->setToolTip(txt(this, "chatTimeline.emojiTooltip"));
  m_emojiToggle->setIcon(iconImage(s.showEmojiPicker() ? Icon::keyboard : Icon::emoji,
                                   toQColor(cs.onSurfaceVariant), 22));
  m_emojiPicker->setVisible(s.showEmojiPicker());
  m_retryButton->setText(txt(this, "chatTimeline.retry"));
  m_retryButton->setIcon(iconImage(Icon::refresh, toQColor(cs.onSecondaryContainer), 18));
  m_errorIcon->setPixmap(iconPixmap(Icon::error, 48, toQColor(cs.error)));
  m_emptyIcon->setPixmap(iconPixmap(Icon::chatBubbleLine, 56, toQColor(cs.outline)));
  if (auto* t = findChild<QLabel*>("chatView.emptyTitle"))
    t->setText(txt(this, "chatTimeline.emptyViewTitle"));
  if (auto* t = findChild<QLabel*>("chatView.emptyHint"))
    t->setText(txt(this, "chatTimeline.emptyViewHint"));
  if (auto* t = findChild<QLabel*>("trustGate.title")) t->setText(s.directGateTitle());
  if (auto* t = findChild<QLabel*>("trustGate.groupTitle"))
    t->setText(txt(this, "trustGate.groupGateTitle"));
  if (auto* t = findChild<QLabel*>("trustGate.groupText"))
    t->setText(txt(this, "trustGate.groupGateText"));
  m_directGateText->setText(s.directGateText());
  // Set on every render: only a new label is laid out again.
  if (const QString label = s.directGateButton(); m_gateButton->fullText() != label) {
    m_gateButton->setFullText(label);
  }
  m_gateButton->setIcon(QIcon(
      iconPixmap(Icon::verifiedUser, 18, m_gateButton->palette().color(QPalette::ButtonText))));
  m_gateShield->setPixmap(iconPixmap(Icon::shield, 96, primaryOf(this)));
  m_groupShield->setPixmap(iconPixmap(Icon::shield, 96, primaryOf(this)));

  if (auto* t = findChild<QLabel*>("chatView.removedTitle"))
    t->setText(txt(this, "chatView.removedTitle"));
  if (auto* t = findChild<QLabel*>("chatView.removedText"))
    t->setText(txt(this, "chatView.removedText"));
  m_removedBack->setText(txt(this, "chatView.removedBack"));
  m_removedIcon->setPixmap(iconPixmap(Icon::groupOutline, 96, toQColor(cs.outline)));

  QWidget* const before = m_body->currentWidget();
  // The order is one of precedence: a removal from the group hides a gate that would also apply,
  // and a gate hides the conversation.
  if (s.removedFromGroup()) {
    m_body->setCurrentWidget(m_removedNotice);
  } else if (s.showSafetyGate()) {
    if (s.isGroup()) {
      // The cards are filled before the page is switched to, so the gate does not appear with
      // those of an earlier drawing. They are not kept up to date while another page is shown.
      renderGroupGate();
      m_body->setCurrentWidget(m_groupGate);
    } else {
      m_body->setCurrentWidget(m_directGate);
    }
  } else {
    m_body->setCurrentWidget(m_conversation);
    // The gate just lifted: the keys the user types now are meant for the composer, not for the
    // gate's button that had the focus and is gone, nor for the next button in the focus chain.
    if (before != m_conversation) m_composer->setFocus();
  }

  const int arrived = s.newMessagesCount();
  m_newMessagesPill->setVisible(arrived > 0);
  if (arrived > 0) {
    m_newMessagesPill->setText(
        arrived == 1 ? txt(this, "chatView.newMessage")
                     : AppLocalizations::of(this).text(tid::chatView::newMessages,
                                                       {{"count", QString::number(arrived)}}));
    m_newMessagesPill->setIcon(iconImage(Icon::download, toQColor(cs.onSecondaryContainer), 18));
  }
  m_banner->setVisible(s.sendError().has_value());
  m_banner->setStyleSheet(
      QString("QFrame#chatView\\.sendErrorBanner { background: %1; border-bottom: 1px solid %2; }"
              " QLabel { color: %3; }")
          .arg(toQColor(cs.errorContainer).name(), toQColor(cs.error).name(),
               toQColor(cs.onErrorContainer).name()));
  m_bannerIcon->setPixmap(iconPixmap(Icon::error, 20, toQColor(cs.error)));
  m_bannerClose->setIcon(iconImage(Icon::close, toQColor(cs.onErrorContainer), 18));
  m_bannerText->setText(s.sendError().value_or(QString()));
  // The action is asked for only while there is an error, so a hidden banner has no button text
  // left over from the last failure.
  const std::optional<QString> way = s.sendError() ? s.sendFailureAction() : std::nullopt;
  m_bannerAction->setVisible(way.has_value());
  m_bannerAction->setText(way.value_or(QString()));

  // A loud load shows the spinner also over messages already on screen (the reload after a
  // session reset, say); silent refreshes never set the flag and leave the list in place.
  if (s.isLoading()) {
    m_timelineStack->setCurrentWidget(m_spinnerView);
  } else if (s.loadError() && s.messages().empty()) {
    // This branch needs an empty message list: when a load fails with messages already there, they
    // stay on screen and this error view is not shown.
    m_errorText->setText(*s.loadError());
    m_timelineStack->setCurrentWidget(m_errorView);
  } else if (s.messages().empty()) {
    m_timelineStack->setCurrentWidget(m_emptyView);
  } else {
    m_timelineStack->setCurrentWidget(m_timeline);
  }
  // Runs whichever view is on top. With no messages timelineRows() is empty, so this also clears
  // old rows from the hidden list.
  renderTimeline();
}

namespace {

// What a message row draws: its status only through the tick of an own sent message, so a
// delivery mark of someone else's message changes nothing on screen.
DisplayMessage drawnPart(const DisplayMessage& m) {
  DisplayMessage drawn = m;
  // The specs made from this are compared on each render, so a status left in would have the
  // bubble built again for a change nobody can see. That a message failed is not lost, as isFailed
  // stays.
  if (!m.isMine || m.isFailed) drawn.status.clear();
  return drawn;
}

}  // namespace

// Describes the timeline as it should be, without touching a widget. Each row gets a key that
// names it across renders; renderTimeline() uses the keys to tell a changed row from a new one, so
// they must be unique and stable.
std::vector<ChatDetailScreen::RowSpec> ChatDetailScreen::timelineRows() const {
  const ChatDetailScreenState& s = *m_state;
  std::vector<RowSpec> rows;
  // Without a message there are no rows at all, not even for calls, since render() never shows the
  // list in that case.
  if (s.messages().empty()) return rows;
  const QDate today = QDate::currentDate();
  std::optional<QDateTime> previous;
  for (TimelineItem& entry : s.timelineItems()) {
    const QDateTime when = ChatDetailScreenState::itemTime(entry);
    // A separator comes before the first item and wherever the day differs from that of the item
    // before. This counts on items in time order: a day that came back after another would get a
    // second separator with the same key.
    if (!previous || !sameChatDay(*previous, when)) {
      RowSpec sep;
      sep.kind = RowSpec::separatorRow;
      sep.key = "s:" + when.date().toString(Qt::ISODate).toStdString();
      sep.day = when.date();
      // buildRow() makes the separator from the instant alone. The current day is carried in the
      // spec so that specs made before and after midnight differ.
      sep.today = today;
      sep.instant = when;
      rows.push_back(std::move(sep));
    }
    previous = when;
    RowSpec row;
    if (auto* call = std::get_if<Call>(&entry)) {
      row.kind = RowSpec::callRow;
      // The prefix keeps a call and a message with the same id apart. The key is taken before the
      // call is moved from, which may empty its id.
      row.key = "c:" + call->id;
      row.call = std::move(*call);
      row.userId = m_userId;
    } else {
      auto& m = std::get<DisplayMessage>(entry);
      row.kind = RowSpec::messageRow;
      row.key = "m:" + m.id;
      if (auto it = s.memberNames().find(m.senderId); it != s.memberNames().end())
        row.senderName = QString::fromStdString(it->second);
      // A message the user has expanded keeps its larger count here under its id, so it stays
      // expanded when its row is built again. The others start at the bubble's own limit.
      auto shown = m_shownChars.find(m.id);
      row.shownChars = shown == m_shownChars.end() ? MessageBubble::kShownChars : shown->second;
      row.message = drawnPart(m);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// For changes of look that the specs do not show. It leaves the timeline empty, so a render has to
// follow. The position is kept only if there were rows; a second call before that render therefore
// does not replace it with that of an empty list.
void ChatDetailScreen::forgetTimelineRows() {
  // The rows drawn anew stand where these stood.
  if (!m_rows.empty()) m_keptPosition = m_timeline->verticalScrollBar()->value();
  // The rows go before the items because they hold plain pointers to them. clear() deletes the
  // items and can move the scroll bar, whose signal walks over m_rows and must not meet deleted
  // ones.
  m_rows.clear();
  m_timeline->clear();
}

// Turns m_rows into the wanted rows with few changes, keeping m_rows[i] and list item i the same
// row throughout. From A B C to A C D, B is removed, A and C are kept, and D is inserted. From A B
// C to A C B, C is taken out of its old place and made anew at position 1, after which B matches.
void ChatDetailScreen::renderTimeline() {
  std::vector<RowSpec> wanted = timelineRows();
  QScrollBar* bar = m_timeline->verticalScrollBar();
  const int position = m_keptPosition.value_or(bar->value());
  // A timeline filled for the first time opens at its end (the first load scrolls there): the
  // rows are built from the end, not from a top the user never sees.
  const bool firstFill = m_rows.empty() && !m_keptPosition;
  // The kept position serves for one drawing. It is cleared even if nothing turns out to have
  // changed, so that it cannot pull a later render back to an old place.
  m_keptPosition.reset();
  bool touched = false;

  // Rows that left the timeline go; the others stay where they are unless they moved.
  std::set<std::string> keys;
  for (const RowSpec& r : wanted) keys.insert(r.key);
  // Going from the end keeps the indexes still to be visited valid after a removal, in the list as
  // well as in m_rows.
  for (int i = static_cast<int>(m_rows.size()) - 1; i >= 0; --i) {
    if (keys.count(m_rows[i].spec.key)) continue;
    // takeItem() hands the item over to the caller, so it has to be deleted here.
    delete m_timeline->takeItem(i);
    m_rows.erase(m_rows.begin() + i);
    touched = true;
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (i < m_rows.size() && m_rows[i].spec.key == wanted[i].key) {
      if (!(m_rows[i].spec == wanted[i])) {
        // Changed in place: built anew when it is (or comes) in view.
        m_rows[i].spec = std::move(wanted[i]);
        m_rows[i].built = false;
        // Takes the outdated widget away now. If the row is out of view it has none until it comes
        // near, and the estimate below holds its place.
        m_timeline->setItemWidget(m_rows[i].item, nullptr);
        m_rows[i].item->setSizeHint(estimatedSize(m_rows[i].spec));
        touched = true;
      }
      continue;
    }
    // A row that moved is taken out where it was and comes in here.
    for (size_t k = i + 1; k < m_rows.size(); ++k) {
      if (m_rows[k].spec.key != wanted[i].key) continue;
      delete m_timeline->takeItem(static_cast<int>(k));
      m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(k));
      break;
    }
    TimelineRow row;
    row.spec = std::move(wanted[i]);
    row.item = new QListWidgetItem;
    // The kind is set once, on insertion. That is enough because the prefix of the key fixes the
    // kind, and a row with another key gets a new item.
    row.item->setData(kKindRole, row.spec.kind == RowSpec::separatorRow ? kSeparatorRow
                                 : row.spec.kind == RowSpec::callRow    ? kCallRow
                                                                     : kMessageRow);
    if (row.spec.kind == RowSpec::messageRow) {
      row.item->setData(kIdRole, QString::fromStdString(row.spec.message.id));
    } else if (row.spec.kind == RowSpec::separatorRow) {
      row.item->setFlags(Qt::ItemIsEnabled);
    }
    row.item->setSizeHint(estimatedSize(row.spec));
    // The list owns the item from here on, and the row keeps a plain pointer. The same index is
    // used for m_rows in the next line to keep the two in step.
    m_timeline->insertItem(static_cast<int>(i), row.item);
    m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(i), std::move(row));
    touched = true;
  }
  // If nothing changed, the scroll position is left alone, so a render caused by something else,
  // such as the emoji picker, does not disturb reading.
  if (!touched) return;
  // The view would otherwise lay the rows out later, and the bar's maximum and the row positions
  // read next would still be those from before the change.
  m_timeline->doItemsLayout();
  // The view stays where it was; the load that brought the rows scrolls on if it should.
  bar->setValue(firstFill ? bar->maximum() : position);
  // Setting the bar signals only when its value changes. If it already stood there, no signal has
  // built the new rows, hence the direct call.
  buildRowsInView();
}

// Gives a row's height without building its widget. With a viewport of 600, a window of 1000, 7
// pixels per character and a line spacing of 17, the text width is min(580, 750) - 28 = 552, or 78
// characters a line. A text of 200 characters takes 3 lines, which makes 6 + 16 + 51 + 18 = 91,
// and 109 with a sender's name.
QSize ChatDetailScreen::estimatedSize(const RowSpec& spec) const {
  const int rowWidth = m_timeline->viewport()->width();
  if (spec.kind == RowSpec::separatorRow) return QSize(rowWidth, 40);
  if (spec.kind == RowSpec::callRow) return QSize(rowWidth, 40);
  // Lines of the shown text at the bubble's widest, from the font's average character: close
  // enough to place the rows out of view, which get their exact height once built.
  const int windowWidth = window() ? window()->width() : width();
  // The floor of 40 keeps the width positive while the viewport is still very narrow or has no
  // size yet.
  const int textWidth = std::max(40, std::min(rowWidth - 20, windowWidth * 3 / 4) - 28);
  QFont f = font();
  f.setPixelSize(scaledTextPixels(this, 14));
  const QFontMetrics fm(f);
  // Both lower limits of 1 guard the divisions here and below against zero, whatever the font
  // reports.
  const int perLine = std::max(1, textWidth / std::max(1, fm.averageCharWidth()));
  const int chars = std::min<int>(static_cast<int>(spec.message.text.size()), spec.shownChars);
  int lines = 1 + chars / perLine;
  // Each line break within the shown part adds a line to those from the length: "a\nb\nc" has 5
  // characters and two breaks, which gives 1 + 0 + 2 = 3 lines. Breaks beyond the shown characters
  // do not count.
  for (size_t at = spec.message.text.find('\n');
       at != std::string::npos && at < static_cast<size_t>(chars);
       at = spec.message.text.find('\n', at + 1)) {
    ++lines;
  }
  int height = 6 + 16 + lines * fm.lineSpacing() + 18;
  if (spec.senderName || (m_state->isGroup() && !spec.message.isMine)) height += 18;
  return QSize(rowWidth, height);
}

// Makes the widget of one row and replaces the estimated height with the exact one. The list takes
// ownership of the widget. The other rows move only with the next layout, so the caller has to run
// doItemsLayout() afterwards.
void ChatDetailScreen::buildRow(TimelineRow& row) {
  const ColorScheme& cs = m_theme.colorScheme;
  const QString timeFormat = QStringLiteral("HH:mm");
  row.built = true;
  const RowSpec& spec = row.spec;
  if (spec.kind == RowSpec::separatorRow) {
    auto* sep = new ChatDaySeparator(spec.instant, m_timeline->viewport());
    row.item->setSizeHint(QSize(m_timeline->viewport()->width(), sep->sizeHint().height()));
    m_timeline->setItemWidget(row.item, sep);
    return;
  }
  if (spec.kind == RowSpec::callRow) {
    auto* callRow = new CallHistoryRow(spec.call, cs, timeFormat, spec.userId,
                                       m_timeline->viewport());
    // The delegate paints no text, so this is never seen; it lets the row be found by what it
    // says.
    row.item->setText(callRow->label()->text());
    row.item->setSizeHint(QSize(m_timeline->viewport()->width(), callRow->sizeHint().height()));
    m_timeline->setItemWidget(row.item, callRow);
    return;
  }
  const DisplayMessage& m = spec.message;
  std::function<void()> onRetry;
  // A resend is offered only if the original text is still known, because the retry dialog is
  // given that text.
  if (m.isFailed && m.originalText) {
    // The weak pointer keeps a bubble from holding the state alive after the page. The id and text
    // are copied because the row's spec can be replaced while the callback still exists.
    std::weak_ptr<ChatDetailScreenState> weak = m_state;
    const std::string id = m.id;
    const std::string original = *m.originalText;
    onRetry = [weak, id, original] {
      if (auto st = weak.lock()) (void)st->showRetryDialog(id, original);
    };
  }
  // The bubble shows the message's own status, not the part of it that is drawn.
  DisplayMessage shown = m;
  // drawnPart() empties the status of others' and failed messages in the spec, so the full one is
  // fetched by id. A message no longer in the state keeps what the spec has. Later changes to such
  // an emptied status do not rebuild the bubble, which goes on with the one found here.
  for (const DisplayMessage& d : m_state->messages()) {
    if (d.id == m.id) {
      shown.status = d.status;
      break;
    }
  }
  auto* bubble = new MessageBubble(shown, cs, timeFormat, m.isMine, m_state->isGroup(),
                                   spec.senderName, onRetry, m_timeline->viewport(),
                                   spec.shownChars);
  QPointer<ChatDetailScreen> self(this);
  const std::string id = m.id;
  bubble->onShowMore = [self, id](int next) {
    if (!self) return;
    // The larger count enters the row's spec at the next render, so that the row differs from its
    // old spec and is the one built again. Nothing here changes the bubble directly.
    self->m_shownChars[id] = next;
    // Out of the click's own handler: the bubble that was clicked is replaced.
    QTimer::singleShot(0, self, [self] {
      if (self) self->renderTimeline();
    });
  };
  row.item->setText(bubble->textLabel()->text() + "\n" + m.time.toString(timeFormat));
  // These two roles hold the failed flag and the status. Nothing in the drawing reads them; like
  // the item's text, they describe the row to a lookup.
  row.item->setData(Qt::UserRole + 2, m.isFailed);
  row.item->setData(Qt::UserRole + 3, QString::fromStdString(shown.status));
  const int windowWidth = window() ? window()->width() : width();
  // layoutFor() fits the bubble to the two widths and returns the height it then needs. It has to
  // run again whenever one of them changes, as relayoutTimeline() does.
  row.item->setSizeHint(QSize(m_timeline->viewport()->width(),
                              bubble->layoutFor(m_timeline->viewport()->width(), windowWidth)));
  m_timeline->setItemWidget(row.item, bubble);
}

// Keeps long chats cheap by building widgets only near the view. It must run after whatever moves
// or resizes rows: a scroll, a changed list or a new width.
void ChatDetailScreen::buildRowsInView() {
  // Moving the bar below sends its signal, which calls this method again. The inner call has to
  // return, or it would walk and change the rows in the middle of this pass.
  if (m_buildingRows) return;
  m_buildingRows = true;
  QScrollBar* bar = m_timeline->verticalScrollBar();
  // Rows within a screen's height above and below the view are built; the rest wait until they
  // scroll near. Built rows take their exact heights, which may bring further rows into reach.
  for (int pass = 0; pass < 4; ++pass) {
    const int viewHeight = std::max(1, m_timeline->viewport()->height());
    // Noted before rows are built, because their exact heights change the maximum and a view that
    // stood at the end would no longer look so.
    const bool atEnd = bar->value() >= bar->maximum();
    bool builtAny = false;
    // What the rows above the view grew by: the view moves with them, so what it shows stays.
    int aboveGrowth = 0;
    for (TimelineRow& row : m_rows) {
      if (row.built) continue;
      const QRect r = m_timeline->visualItemRect(row.item);
      // The rectangles are relative to the viewport's top. With a view 600 high, rows that end
      // above -600 or begin below 1200 are left for later.
      if (r.bottom() < -viewHeight || r.top() > 2 * viewHeight) continue;
      const int estimated = row.item->sizeHint().height();
      buildRow(row);
      // Only rows wholly above the view count, as they alone push its content down. One estimated
      // at 91 and built at 109 adds 18, and a bar at 500 goes to 518; a row that turns out lower
      // than estimated moves it back.
      if (r.bottom() < 0) aboveGrowth += row.item->sizeHint().height() - estimated;
      builtAny = true;
    }
    // Usually the loop ends here, once no unbuilt row is in reach; the limit of four passes bounds
    // the work of one call, and a later scroll goes on from there.
    if (!builtAny) break;
    // Read before the layout, since the layout may itself change the bar's value and the growth
    // must be added to the old one.
    const int value = bar->value();
    m_timeline->doItemsLayout();
    bar->setValue(atEnd ? bar->maximum() : value + aboveGrowth);
  }
  m_buildingRows = false;
}

// Gives the rows heights for a new width without building them anew. Rows not yet built get a
// fresh estimate, bubbles are wrapped again, and separators and calls keep their own height with
// only the width changed.
void ChatDetailScreen::relayoutTimeline() {
  const int rowWidth = m_timeline->viewport()->width();
  const int windowWidth = window() ? window()->width() : width();
  for (TimelineRow& row : m_rows) {
    QListWidgetItem* item = row.item;
    if (!row.built) {
      item->setSizeHint(estimatedSize(row.spec));
      continue;
    }
    auto* bubble = dynamic_cast<MessageBubble*>(m_timeline->itemWidget(item));
    if (!bubble) {
      if (QWidget* w = m_timeline->itemWidget(item))
        item->setSizeHint(QSize(rowWidth, w->sizeHint().height()));
      continue;
    }
    item->setSizeHint(QSize(rowWidth, bubble->layoutFor(rowWidth, windowWidth)));
  }
  // Lays the rows out now, so their widgets stand in place before the next paint.
  m_timeline->doItemsLayout();
  // Rows that have become lower bring further ones into reach, and these may not have a widget
  // yet.
  buildRowsInView();
}

// Replaces the cards as a whole instead of comparing them, which is simple and enough for a list
// of members.
void ChatDetailScreen::renderGroupGate() {
  while (QLayoutItem* item = m_groupCards->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      // Hidden and detached at once, the old card cannot show beside the new ones. It is deleted
      // later because this can run from a click on that very card, whose handler is then still on
      // the stack.
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  for (const ChatDetailScreenState::GateCard& card : m_state->groupGateCards()) {
    std::function<void()> tap;
    // A card gets an action unless its value equals true, so a member whose state is false or not
    // known can be compared too. A verified member's card gets an empty function and ignores
    // clicks.
    if (card.value != true) {
      // The id and title are copied, since the action outlives the card data of this loop.
      const std::string userId = card.userId;
      const std::string title = card.title.toStdString();
      std::weak_ptr<ChatDetailScreenState> weak = m_state;
      tap = [weak, userId, title] {
        if (auto s = weak.lock()) (void)s->openSafetyNumberFor(userId, title);
      };
    }
    auto* frame = new TapCard(tap, m_groupGate);
    frame->setProperty("themeRole", "card");
    frame->setObjectName(QString::fromStdString("trustGate.card." + card.userId));
    if (tap) frame->setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(frame);
    row->addWidget(card.value == true ? shieldIcon(frame, true)
                                      : iconLabel(Icon::shield, 28, primaryOf(this), frame));
    auto* texts = new QVBoxLayout;
    texts->addWidget(label(card.title, "titleMedium", frame));
    if (card.value == true)
      texts->addWidget(label(txt(this, "trustGate.verified"), "caption", frame));
    row->addLayout(texts, 1);
    if (card.value != true) {
      auto* compare = new QPushButton(txt(this, "trustGate.cardButton"), frame);
      compare->setProperty("buttonStyle", "outlined");
      // The button takes the mouse events itself and the card below does not see them. It is
      // therefore given the same action, and one click still runs it once.
      QObject::connect(compare, &QPushButton::clicked, this, tap);
      row->addWidget(compare);
    }
    m_groupCards->addWidget(frame);
  }
}

// The page is returned without a parent and unopened: whoever receives it must place it in a
// widget tree or delete it, and its state opens when it is first shown.
QWidget* createChatDetailScreen(ProviderContainer& container, std::string chatId,
                                std::string chatName, bool isGroup) {
  return new ChatDetailScreen(container, std::move(chatId), std::move(chatName), isGroup);
}

}  // namespace varnel::ui
