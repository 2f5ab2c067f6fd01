#include "ui/screens/chats/chat_list_screen.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <QVariant>
#include <QWheelEvent>
#include <set>

#include "core/async/async.h"
#include "core/log_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_scroll.h"
#include "ui/widgets/progress_ring.h"

namespace varnel::ui {

namespace {

QString txt(const QWidget* w, const char* key) {
  return AppLocalizations::of(w).text(std::string_view(key));
}

// Chat names, message previews and server messages are other people's words: a label shows
// them as they are, never as markup.
QLabel* text(const QString& t, QWidget* parent, const char* style = nullptr) {
  auto* l = new QLabel(t, parent);
  l->setTextFormat(Qt::PlainText);
  if (style) l->setProperty("textStyle", style);
  return l;
}

// A tooltip reads any text that looks like markup as markup; this one shows t as it is.
QString plainToolTip(const QString& t) { return Qt::convertFromPlainText(t); }

// A row that runs an action when clicked.
class Tile : public QFrame {
 public:
  explicit Tile(std::function<void()> onTap, QWidget* parent)
      : QFrame(parent), m_onTap(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->pos()) && m_onTap) m_onTap();
  }

 private:
  std::function<void()> m_onTap;
};

// The page of nav that holds w (w itself or one of its ancestors), or null.
QWidget* routeHolding(const Navigator& nav, const QWidget* w) {
  for (QWidget* page : nav.pages()) {
    if (page && (page == w || page->isAncestorOf(w))) return page;
  }
  return nullptr;
}

// A view of its own in the middle: icon, headline and line below.
QWidget* centredMessage(Icon icon, const QString& headline, const QString& line, const char* name,
                        QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName(name);
  auto* col = new QVBoxLayout(w);
  col->addStretch();
  col->addWidget(iconLabel(icon, 64, parent->palette().color(QPalette::PlaceholderText), w), 0,
                 Qt::AlignCenter);
  auto* h = text(headline, w, "titleLarge");
  h->setObjectName(QString(name) + ".headline");
  h->setAlignment(Qt::AlignCenter);
  col->addWidget(h);
  auto* l = text(line, w, "caption");
  l->setObjectName(QString(name) + ".line");
  l->setAlignment(Qt::AlignCenter);
  col->addWidget(l);
  col->addStretch();
  return w;
}

}  // namespace

// The tiles of the shown list, one under the other. It places only the rows in view and hides
// the others, so a list of many chats costs about what its
// visible part costs when a row changes or moves.
class ChatRowsColumn : public QWidget {
 public:
  explicit ChatRowsColumn(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }

  // The rows in display order (each a child of this column).
  void setRows(std::vector<QWidget*> rows) {
    m_rows = std::move(rows);
    m_tops.resize(m_rows.size());
    int y = 0;
    for (size_t i = 0; i < m_rows.size(); ++i) {
      m_tops[i] = y;
      y += rowHeight(m_rows[i]);
    }
    if (y != m_height) {
      m_height = y;
      setFixedHeight(y);
    }
    place();
  }
  // Forgets a row's height (it was built anew).
  void forget(QWidget* row) { m_heights.erase(row); }

  // Shows and places the rows that the scroll area's viewport shows now.
  void place() {
    QWidget* viewport = parentWidget() ? parentWidget()->parentWidget() : nullptr;
    QRect view = rect();
    if (viewport) view = QRect(mapFrom(viewport, QPoint(0, 0)), viewport->size());
    // A little beyond the view, so a row scrolling in stands in place before it is painted.
    constexpr int margin = 48;
    std::set<QWidget*> wanted;
    for (size_t i = 0; i < m_rows.size(); ++i) {
      QWidget* row = m_rows[i];
      const int h = rowHeight(row);
      if (m_tops[i] + h < view.top() - margin || m_tops[i] > view.bottom() + margin) continue;
      wanted.insert(row);
      const QRect g(0, m_tops[i], width(), h);
      if (row->geometry() != g) row->setGeometry(g);
      if (row->isHidden()) row->show();
    }
    for (QWidget* row : m_shown) {
      if (!wanted.count(row) && std::find(m_rows.begin(), m_rows.end(), row) != m_rows.end())
        row->hide();
    }
    m_shown = std::move(wanted);
  }

  QSize sizeHint() const override { return QSize(QWidget::sizeHint().width(), m_height); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (event->oldSize().width() != event->size().width()) {
      // Heights follow the width only through the tiles' own layouts, which are fixed.
      place();
    }
  }

 private:
  int rowHeight(QWidget* row) {
    auto it = m_heights.find(row);
    if (it != m_heights.end()) return it->second;
    const int h = row->sizeHint().height();
    m_heights[row] = h;
    return h;
  }

  std::vector<QWidget*> m_rows;
  std::vector<int> m_tops;
  std::map<QWidget*, int> m_heights;
  std::set<QWidget*> m_shown;
  int m_height = -1;
};

ChatListScreen::ChatListScreen(ProviderContainer& container, SidebarSection section,
                               QWidget* parent)
    : QWidget(parent), m_container(container), m_section(section) {
  setObjectName("chatListScreen");
  m_layout = new QVBoxLayout(this);
  m_layout->setContentsMargins(0, 0, 0, 0);

  m_fab = new QPushButton(QStringLiteral("\u270E"), this);
  m_fab->setObjectName("chatList.newChat");
  m_fab->setProperty("buttonStyle", "fab");
  m_fab->setToolTip(txt(this, "chatList.newChat"));
  m_fab->setFixedSize(56, 56);
  QObject::connect(m_fab, &QPushButton::clicked, this, [this] { (void)navigateToNewChat(); });

  m_stateSub = m_container.listen(
      chatListProvider, [this](const ChatListState&, const ChatListState& next) { render(&next); });
  m_filterSub = m_container.listen(
      chatListFilterProvider, [this](const ChatListFilter&, const ChatListFilter&) { render(); });

  // The first load runs right after set-up, not inside it.
  QPointer<ChatListScreen> self(this);
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (self) self->startLoad();
      },
      Qt::QueuedConnection);
  m_timer.setInterval(kRefreshMs);
  QObject::connect(&m_timer, &QTimer::timeout, this, [this] { startLoad(); });
  m_timer.start();
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this,
                   [this](Qt::ApplicationState state) {
                     // Only a return to the foreground loads, not the first activation.
                     if (state != Qt::ApplicationActive) {
                       if (m_seenActive) m_leftForeground = true;
                       return;
                     }
                     m_seenActive = true;
                     if (m_leftForeground) startLoad();
                     m_leftForeground = false;
                   });
  m_seenActive = QGuiApplication::applicationState() == Qt::ApplicationActive;
  m_pullPause.setSingleShot(true);
  m_pullPause.setInterval(kPullPauseMs);
  QObject::connect(&m_pullPause, &QTimer::timeout, this, [this] { resetPull(); });
  render();
}

ChatListScreen::~ChatListScreen() {
  *m_alive = false;
  m_timer.stop();
}

void ChatListScreen::startLoad() {
  ++m_loadsStarted;
  // The holder owns the load: it may outlive this list (the home screen replaces it) and ends
  // with the holder.
  m_container.notifier(chatListProvider)->refresh();
}

Task<void> ChatListScreen::onRefresh() {
  ++m_loadsStarted;
  auto notifier = m_container.notifier(chatListProvider);
  // Nothing of this widget is touched after the wait: the new-chat flow waits here while the
  // home screen may replace this list by the one of the other section.
  try {
    co_await notifier->loadChats();
  } catch (const std::exception& e) {
    LogService::instance().w(std::string("[ChatList] Laden fehlgeschlagen: ") + e.what());
  }
}

void ChatListScreen::navigateToChat(const std::string& chatId, const std::string& title,
                                    bool isGroup) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  nav->push(createChatDetailScreen(m_container, chatId, title, isGroup));
}

Task<void> ChatListScreen::navigateToNewChat() {
  QPointer<ChatListScreen> self(this);
  Navigator* nav = Navigator::of(this);
  if (!nav) co_return;
  ProviderContainer& container = m_container;
  const std::optional<QVariant> result =
      co_await nav->pushForResult(createNewChatScreen(container));
  if (!result || !result->canConvert<ChatData>() || !isShown(self)) co_return;
  const ChatData chat = result->value<ChatData>();
  // A chat of the other section makes the home screen replace this list while the reload
  // below runs; the new chat still opens on this navigator as long as the page that held
  // this list (home) is still shown there, which a sign-out or a lock ends.
  const QPointer<Navigator> navigator(nav);
  const QPointer<QWidget> home(routeHolding(*nav, this));
  container.set(sidebarSectionProvider,
                chat.type == ChatType::group ? SidebarSection::groups : SidebarSection::chats);
  container.set(chatListFilterProvider, ChatListFilter::all);
  co_await onRefresh();
  const bool listShown = isShown(self) && Navigator::of(self.data());
  if (!listShown && !(navigator && isShown(home))) co_return;
  std::optional<std::string> title;
  for (const ChatListEntry& e : container.read(chatListProvider).chats) {
    if (e.chatId() == chat.id) {
      title = e.displayName();
      break;
    }
  }
  if (!title) title = chat.displayName;
  if (title->empty()) title = chat.name;
  const bool group = chat.type == ChatType::group;
  if (listShown) {
    self->navigateToChat(chat.id, *title, group);
  } else {
    navigator->push(createChatDetailScreen(container, chat.id, *title, group));
  }
}

std::optional<QString> ChatListScreen::previewText(const QWidget* context,
                                                   const ChatListEntry& entry) {
  switch (entry.previewKind()) {
    case ChatPreviewKind::historyUnavailable:
      return txt(context, "chatList.historyUnavailable");
    case ChatPreviewKind::plain:
      if (!entry.previewText()) return std::nullopt;
      return QString::fromStdString(*entry.previewText());
    case ChatPreviewKind::own:
      if (!entry.previewText()) return std::nullopt;
      return txt(context, "chatList.youPrefix") + QString::fromStdString(*entry.previewText());
    case ChatPreviewKind::placeholder:
      return txt(context, "chatList.placeholderMessage");
    case ChatPreviewKind::keyNotYetReceived:
      return txt(context, "chatList.keyNotYetReceived");
    case ChatPreviewKind::sentBeforeDevice:
      return txt(context, "chatList.sentBeforeDevice");
    case ChatPreviewKind::decryptionFailed:
      return txt(context, "chatList.decryptionFailed");
  }
  return std::nullopt;
}

QString ChatListScreen::tileTitle(const QWidget* context, const ChatListEntry& entry) {
  if (!entry.displayName().empty()) return QString::fromStdString(entry.displayName());
  if (!entry.name().empty()) return QString::fromStdString(entry.name());
  return txt(context, "chatList.unknownChat");
}

std::optional<std::string> ChatListScreen::draftShown(const std::string& chatId) const {
  auto it = m_drafts.find(chatId);
  if (it == m_drafts.end() || !it->second || it->second->empty()) return std::nullopt;
  return it->second;
}

void ChatListScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) rebuild();
}

void ChatListScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Back from a chat: its draft may have changed while this screen was covered, and the
  // listeners of a draft the chat view changed are gone with its old value.
  m_draftsStale = true;
  // Built before it had a place in the window, the list took the texts of no language scope.
  if (m_languageStale) {
    m_languageStale = false;
    rebuild();
    return;
  }
  render();
}

bool ChatListScreen::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) m_languageStale = true;
  return QWidget::event(event);
}

bool ChatListScreen::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(watched->parent())) {
      pullWheel(*area, *static_cast<QWheelEvent*>(event));
    }
  }
  // A taller view shows more rows.
  if (event->type() == QEvent::Resize && m_rowsColumn) m_rowsColumn->place();
  return QWidget::eventFilter(watched, event);
}

void ChatListScreen::resetPull() {
  m_pullDistance = 0;
  m_pullBlocked = false;
}

void ChatListScreen::pullWheel(const QAbstractScrollArea& area, const QWheelEvent& wheel) {
  // A touchpad says when the fingers rest or lift; a wheel only stops turning.
  if (wheel.phase() == Qt::ScrollBegin || wheel.phase() == Qt::ScrollEnd) {
    m_pullPause.stop();
    resetPull();
    return;
  }
  // The glide after a flick is no pull of the user's.
  if (wheel.phase() == Qt::ScrollMomentum) return;
  const int up = wheel.angleDelta().y();
  if (up == 0) return;
  if (wheel.phase() == Qt::NoScrollPhase) m_pullPause.start();
  const QScrollBar* bar = area.verticalScrollBar();
  if (bar && bar->value() > bar->minimum()) {
    m_pullDistance = 0;
    m_pullBlocked = true;
    return;
  }
  if (up < 0) {
    m_pullDistance = 0;
    return;
  }
  // A gesture that goes on while a refresh runs is spent too.
  if (m_pullRunning) m_pullBlocked = true;
  if (m_pullBlocked) return;
  m_pullDistance += up;
  if (m_pullDistance < kPullThreshold) return;
  m_pullDistance = 0;
  m_pullBlocked = true;
  m_pullRunning = true;
  auto pull = [](QPointer<ChatListScreen> s, Task<void> refresh) -> Task<void> {
    co_await std::move(refresh);
    if (s) s->m_pullRunning = false;
  };
  m_waits.add(pull(QPointer<ChatListScreen>(this), onRefresh()));
}

void ChatListScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  m_fab->move(width() - m_fab->width() - kFabMargin, height() - m_fab->height() - kFabMargin);
  m_fab->raise();
}

QWidget* ChatListScreen::buildFilterBar(int unreadCount) {
  auto* bar = new QWidget;
  bar->setObjectName("chatList.filterBar");
  auto* row = new QHBoxLayout(bar);
  const ChatListFilter filter = m_container.read(chatListFilterProvider);
  auto* all = new QPushButton(txt(this, "chatList.all"), bar);
  all->setObjectName("chatList.filterAll");
  all->setCheckable(true);
  all->setChecked(filter == ChatListFilter::all);
  all->setProperty("buttonStyle", filter == ChatListFilter::all ? "filled" : "outlined");
  const QString unreadLabel =
      unreadCount < 1 ? txt(this, "chatList.unread")
                      : AppLocalizations::of(this).text(tid::chatList::unreadCount,
                                                        {{"count", QString::number(unreadCount)}});
  auto* unread = new QPushButton(unreadLabel, bar);
  unread->setObjectName("chatList.filterUnread");
  unread->setCheckable(true);
  unread->setChecked(filter == ChatListFilter::unread);
  unread->setProperty("buttonStyle", filter == ChatListFilter::unread ? "filled" : "outlined");
  ProviderContainer* c = &m_container;
  // A checkable chip flips at every click, also the one already selected, whose filter then
  // stays as it was and redraws nothing: the chips are put back to the filter after each click.
  auto choose = [c, all = QPointer<QPushButton>(all),
                 unread = QPointer<QPushButton>(unread)](ChatListFilter chosen) {
    c->set(chatListFilterProvider, chosen);
    const ChatListFilter now = c->read(chatListFilterProvider);
    if (all) all->setChecked(now == ChatListFilter::all);
    if (unread) unread->setChecked(now == ChatListFilter::unread);
  };
  QObject::connect(all, &QPushButton::clicked, bar, [choose] { choose(ChatListFilter::all); });
  QObject::connect(unread, &QPushButton::clicked, bar,
                   [choose] { choose(ChatListFilter::unread); });
  row->addWidget(all);
  row->addWidget(unread);
  row->addStretch();
  return bar;
}

QWidget* ChatListScreen::buildTile(const ChatListEntry& entry) {
  const std::string chatId = entry.chatId();
  const std::string openTitle = !entry.displayName().empty() ? entry.displayName() : entry.name();
  const bool isGroup = entry.isGroup();
  auto* tile = new Tile(
      [this, chatId, openTitle, isGroup] {
        m_tapping = true;
        navigateToChat(chatId, openTitle, isGroup);
        m_tapping = false;
      },
      nullptr);
  tile->setObjectName(QString::fromStdString("chatList.tile." + chatId));
  tile->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(tile);
  auto* avatar = new QLabel(tile);
  avatar->setObjectName("chatList.avatar");
  avatar->setFixedSize(40, 40);
  avatar->setAlignment(Qt::AlignCenter);
  avatar->setPixmap(iconPixmap(isGroup ? Icon::groupLine : Icon::personLine, 24,
                               isGroup ? QColor(0x31, 0x11, 0x1D) : QColor(0x21, 0x00, 0x5D)));
  avatar->setStyleSheet(isGroup ? "background: #FFD8E4; border-radius: 20px;"
                                : "background: #EADDFF; border-radius: 20px;");
  row->addWidget(avatar);

  auto* texts = new QVBoxLayout;
  const QString fullTitle = tileTitle(this, entry);
  auto* title = text(QString(), tile);
  title->setObjectName("chatList.tileTitle");
  QFont tf = title->font();
  tf.setWeight(entry.hasUnread() ? QFont::Bold : QFont::DemiBold);
  title->setFont(tf);
  title->setText(QFontMetrics(tf).elidedText(fullTitle, Qt::ElideRight, 420));
  title->setToolTip(plainToolTip(fullTitle));
  texts->addWidget(title);
  QString subtitle;
  QString subtitleStyle;
  if (auto draft = draftShown(chatId)) {
    subtitle = txt(this, "chatList.draft") + ": " + QString::fromStdString(*draft);
    subtitleStyle = "draft";
  } else if (auto preview = previewText(this, entry)) {
    subtitle = *preview;
    subtitleStyle = entry.hasUnread() ? "unread" : "muted";
  } else {
    subtitle = txt(this, isGroup ? "chatList.groupChat" : "chatList.noMessages");
    subtitleStyle = "muted";
  }
  auto* sub = text(QString(), tile);
  sub->setObjectName("chatList.tileSubtitle");
  sub->setProperty("subtitleKind", subtitleStyle);
  sub->setText(sub->fontMetrics().elidedText(subtitle.split('\n').first(), Qt::ElideRight, 420));
  sub->setToolTip(plainToolTip(subtitle));
  if (subtitleStyle == "draft") {
    QFont sf = sub->font();
    sf.setWeight(QFont::DemiBold);
    sub->setFont(sf);
    sub->setStyleSheet("color: palette(highlight);");
  } else if (subtitleStyle == "muted") {
    sub->setProperty("textStyle", "caption");
  } else {
    QFont sf = sub->font();
    sf.setWeight(QFont::DemiBold);
    sub->setFont(sf);
  }
  texts->addWidget(sub);
  row->addLayout(texts, 1);

  auto* trailing = new QVBoxLayout;
  trailing->addStretch();
  if (entry.timeLabel()) {
    auto* time = text(QString::fromStdString(*entry.timeLabel()), tile);
    time->setObjectName("chatList.tileTime");
    QFont f = time->font();
    f.setPixelSize(scaledTextPixels(time, 12));
    if (entry.hasUnread()) f.setBold(true);
    time->setFont(f);
    time->setStyleSheet(entry.hasUnread() ? "color: palette(highlight);"
                                          : "color: palette(placeholder-text);");
    trailing->addWidget(time, 0, Qt::AlignRight);
  }
  if (entry.hasUnread()) {
    trailing->addSpacing(6);
    auto* dot = new QLabel(tile);
    dot->setObjectName("chatList.unreadDot");
    dot->setFixedSize(10, 10);
    dot->setStyleSheet("background: palette(highlight); border-radius: 5px;");
    trailing->addWidget(dot, 0, Qt::AlignRight);
  }
  trailing->addStretch();
  row->addLayout(trailing);
  return tile;
}

void ChatListScreen::dropCurrentView() {
  m_rows.clear();
  m_listContent = nullptr;
  m_listColumn = nullptr;
  m_rowsColumn = nullptr;
  m_filterBar = nullptr;
  m_builtFilter.reset();
  if (!m_current) return;
  // Out of the tree at once (finders see only the new view), deleted once the event that may
  // have come from inside it has been handled.
  m_layout->removeWidget(m_current);
  m_current->hide();
  m_current->setParent(nullptr);
  m_current->deleteLater();
  m_current = nullptr;
}

void ChatListScreen::rebuild() {
  dropCurrentView();
  m_view.clear();
  render();
}

void ChatListScreen::followDrafts(const std::vector<const ChatListEntry*>& shown, bool afresh) {
  // A chat view that changed a draft discards the draft's value, and with it the listeners of
  // the old one: when the list is shown again (afresh) every tile listens anew.
  if (afresh) m_draftSubs.clear();
  std::set<std::string> ids;
  for (const ChatListEntry* e : shown) {
    const std::string& id = e->chatId();
    ids.insert(id);
    if (m_draftSubs.count(id)) continue;
    QPointer<ChatListScreen> self(this);
    m_draftSubs[id] = m_container.listen(
        chatDraftProvider(id), [self, id](const AsyncValue<std::optional<std::string>>&,
                                          const AsyncValue<std::optional<std::string>>& next) {
          if (!self) return;
          self->m_drafts[id] = next.hasValue() ? next.value() : std::nullopt;
          if (self->m_renderQueued) return;
          self->m_renderQueued = true;
          QMetaObject::invokeMethod(
              self.data(),
              [self] {
                if (!self) return;
                self->m_renderQueued = false;
                self->render();
              },
              Qt::QueuedConnection);
        });
    const AsyncValue<std::optional<std::string>> now = m_container.read(chatDraftProvider(id));
    m_drafts[id] = now.hasValue() ? now.value() : std::nullopt;
  }
  std::erase_if(m_draftSubs, [&](const auto& kv) { return !ids.count(kv.first); });
}

void ChatListScreen::render(const ChatListState* published) {
  if (!m_layout || !m_fab) return;
  std::optional<ChatListState> read;
  if (!published) read = m_container.read(chatListProvider);
  const ChatListState& state = published ? *published : *read;
  const bool groups = m_section == SidebarSection::groups;
  QString kind;
  int unreadCount = 0;
  std::vector<const ChatListEntry*> shownEntries;
  const ChatListFilter filter = m_container.read(chatListFilterProvider);
  if (state.isLoading && state.chats.empty()) {
    kind = "spinner";
  } else if (state.error && state.chats.empty()) {
    kind = "error";
  } else if (state.chats.empty()) {
    kind = "empty";
  } else {
    for (const ChatListEntry& e : state.chats) {
      if (e.hasUnread() && e.isGroup() == groups) ++unreadCount;
    }
    for (const ChatListEntry& e : state.chats) {
      if (filter == ChatListFilter::unread && !e.hasUnread()) continue;
      if (e.isGroup() != groups) continue;
      shownEntries.push_back(&e);
    }
    kind = shownEntries.empty() ? "sectionEmpty" : "list";
    followDrafts(shownEntries, m_draftsStale);
    m_draftsStale = false;
  }

  // The list stays the same widget while it is shown: its rows change in place, so the scroll
  // position and the focus stay where the user left them.
  if (kind == "list" && m_view == "list" && m_listColumn) {
    updateList(shownEntries, unreadCount);
    return;
  }
  dropCurrentView();
  m_view = kind;
  QWidget* view = nullptr;
  if (kind == "spinner") {
    view = new QWidget(this);
    auto* col = new QVBoxLayout(view);
    col->addStretch();
    col->addWidget(new ProgressRing(32, 3, view), 0, Qt::AlignCenter);
    col->addStretch();
  } else if (kind == "error") {
    view = new QWidget(this);
    view->setObjectName("chatList.errorView");
    auto* col = new QVBoxLayout(view);
    col->addStretch();
    col->addWidget(iconLabel(Icon::cloudOff, 64, palette().color(QPalette::BrightText), view), 0,
                   Qt::AlignCenter);
    auto* headline = text(txt(this, "chatList.errorLoadingChats"), view, "titleLarge");
    headline->setWordWrap(true);
    headline->setAlignment(Qt::AlignCenter);
    col->addWidget(headline);
    auto* message = text(QString::fromStdString(*state.error), view);
    message->setObjectName("chatList.errorText");
    message->setWordWrap(true);
    message->setAlignment(Qt::AlignCenter);
    col->addWidget(message);
    auto* retry = new QPushButton(txt(this, "chatList.retry"), view);
    retry->setObjectName("chatList.retry");
    retry->setProperty("buttonStyle", "tonal");
    retry->setIconSize(QSize(18, 18));
    retry->setIcon(iconImage(
        Icon::refresh, toQColor(currentTheme(m_container).colorScheme.onSecondaryContainer), 18));
    QObject::connect(retry, &QPushButton::clicked, view, [this] { m_waits.add(onRefresh()); });
    col->addWidget(retry, 0, Qt::AlignCenter);
    col->addStretch();
  } else if (kind == "empty") {
    view = centredMessage(Icon::chatBubbleLine, txt(this, "chatList.noChatsYet"),
                          txt(this, "chatList.emptyHint"), "chatList.emptyView", this);
  } else {
    view = new QWidget(this);
    auto* outer = new QVBoxLayout(view);
    outer->setContentsMargins(0, 0, 0, 0);
    if (kind == "sectionEmpty") {
      outer->addWidget(buildFilterBar(unreadCount));
      if (filter == ChatListFilter::unread) {
        outer->addWidget(
            centredMessage(Icon::mailRead, txt(this, "chatList.noUnreadChats"),
                           txt(this, "chatList.noUnreadChatsHint"), "chatList.sectionEmpty", view),
            1);
      } else if (!groups) {
        outer->addWidget(centredMessage(Icon::personLine, txt(this, "chatList.noDirectMessages"),
                                        txt(this, "chatList.noDirectMessagesHint"),
                                        "chatList.sectionEmpty", view),
                         1);
      } else {
        outer->addWidget(
            centredMessage(Icon::groupLine, txt(this, "chatList.noGroups"),
                           txt(this, "chatList.noGroupsHint"), "chatList.sectionEmpty", view),
            1);
      }
    } else {
      auto* scroll = new QScrollArea(view);
      scroll->setObjectName("chatList.list");
      showPageThrough(scroll);
      scroll->viewport()->installEventFilter(this);
      m_listContent = new QWidget;
      m_listColumn = new QVBoxLayout(m_listContent);
      auto* header = new QWidget(m_listContent);
      header->setObjectName("chatList.sectionHeader");
      auto* hrow = new QHBoxLayout(header);
      hrow->addWidget(iconLabel(groups ? Icon::groupLine : Icon::personLine, 20,
                                palette().color(QPalette::Highlight), header));
      auto* htext = text(txt(this, groups ? "chatList.groups" : "chatList.directMessages"), header,
                         "titleMedium");
      htext->setObjectName("chatList.sectionHeaderText");
      hrow->addWidget(htext, 1);
      // The filter bar comes in front of the header with the first update.
      m_listColumn->addWidget(header);
      m_rowsColumn = new ChatRowsColumn(m_listContent);
      m_listColumn->addWidget(m_rowsColumn);
      m_listColumn->addSpacing(m_fab->height() + kFabMargin + kFabGap);
      m_listColumn->addStretch();
      scroll->setWidget(m_listContent);
      m_listContent->setAutoFillBackground(false);
      QObject::connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, m_rowsColumn,
                       [column = m_rowsColumn] { column->place(); });
      outer->addWidget(scroll);
      updateList(shownEntries, unreadCount);
    }
  }
  m_current = view;
  m_layout->addWidget(view);
  m_fab->setToolTip(txt(this, "chatList.newChat"));
  m_fab->raise();
}

void ChatListScreen::updateList(const std::vector<const ChatListEntry*>& shown, int unreadCount) {
  const ChatListFilter filter = m_container.read(chatListFilterProvider);
  const std::pair<int, ChatListFilter> filterInputs{unreadCount, filter};
  if (m_builtFilter != filterInputs && m_filterBar) {
    // In place: the bar leaving the window would walk the window's whole focus chain.
    auto* all = m_filterBar->findChild<QPushButton*>("chatList.filterAll");
    auto* unread = m_filterBar->findChild<QPushButton*>("chatList.filterUnread");
    if (all && unread) {
      unread->setText(unreadCount < 1 ? txt(this, "chatList.unread")
                                      : AppLocalizations::of(this).text(
                                            tid::chatList::unreadCount,
                                            {{"count", QString::number(unreadCount)}}));
      for (auto [chip, chipFilter] :
           {std::pair{all, ChatListFilter::all}, std::pair{unread, ChatListFilter::unread}}) {
        const bool selected = filter == chipFilter;
        chip->setChecked(selected);
        const char* style = selected ? "filled" : "outlined";
        if (chip->property("buttonStyle").toString() != style) {
          chip->setProperty("buttonStyle", style);
          chip->style()->unpolish(chip);
          chip->style()->polish(chip);
        }
      }
      m_builtFilter = filterInputs;
    }
  }
  if (m_builtFilter != filterInputs) {
    QWidget* bar = buildFilterBar(unreadCount);
    bar->setParent(m_listContent);
    if (m_filterBar) {
      m_listColumn->replaceWidget(m_filterBar, bar);
      m_filterBar->hide();
      m_filterBar->setParent(nullptr);
      m_filterBar->deleteLater();
    } else {
      m_listColumn->insertWidget(0, bar);
    }
    m_filterBar = bar;
    m_builtFilter = filterInputs;
  }

  // Rows whose chat left the list go; a row whose entry or draft changed is built anew in its
  // place; the others stay the same widgets.
  std::set<std::string> ids;
  for (const ChatListEntry* e : shown) ids.insert(e->chatId());
  for (auto it = m_rows.begin(); it != m_rows.end();) {
    if (ids.count(it->first)) {
      ++it;
      continue;
    }
    dropRow(it->second.widget);
    it = m_rows.erase(it);
  }
  std::vector<QWidget*> order;
  order.reserve(shown.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    const ChatListEntry& e = *shown[i];
    const std::optional<std::string> draft = draftShown(e.chatId());
    auto it = m_rows.find(e.chatId());
    if (it != m_rows.end() && (it->second.entry != e || it->second.draft != draft)) {
      dropRow(it->second.widget);
      QWidget* fresh = buildRow(e);
      it->second = Row{fresh, fresh->findChild<QWidget*>("chatList.divider"), e, draft};
    } else if (it == m_rows.end()) {
      QWidget* fresh = buildRow(e);
      it = m_rows
               .emplace(e.chatId(),
                        Row{fresh, fresh->findChild<QWidget*>("chatList.divider"), e, draft})
               .first;
    }
    // Consecutive tiles are parted by a divider; the first has none.
    if (it->second.divider && it->second.divider->isHidden() == (i > 0)) {
      it->second.divider->setVisible(i > 0);
      m_rowsColumn->forget(it->second.widget);
    }
    order.push_back(it->second.widget);
  }
  m_rowsColumn->setRows(std::move(order));
}

void ChatListScreen::dropRow(QWidget* row) {
  m_rowsColumn->forget(row);
  if (m_tapping) {
    // The row's own tap is running: it goes once that has ended.
    row->hide();
    row->setParent(nullptr);
    row->deleteLater();
    return;
  }
  // At once rather than out of the window first: a widget that leaves the window walks the
  // window's whole focus chain, which holds every row's widgets.
  delete row;
}

QWidget* ChatListScreen::buildRow(const ChatListEntry& entry) {
  // Built apart and put in the list once: every widget that joins the window walks the window's
  // whole focus chain, which holds every row's widgets.
  auto* row = new QWidget;
  row->setObjectName("chatList.row");
  auto* column = new QVBoxLayout(row);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Indented to the tiles' text, past the avatar.
  auto* indent = new QWidget(row);
  indent->setObjectName("chatList.divider");
  auto* indentRow = new QHBoxLayout(indent);
  indentRow->setContentsMargins(72, 0, 0, 0);
  auto* divider = new QFrame(indent);
  divider->setProperty("themeRole", "divider");
  indentRow->addWidget(divider);
  column->addWidget(indent);
  QWidget* tile = buildTile(entry);
  tile->setParent(row);
  column->addWidget(tile);
  row->setParent(m_rowsColumn);
  row->hide();
  return row;
}

QWidget* createChatListScreen(ProviderContainer& container, SidebarSection section) {
  return new ChatListScreen(container, section);
}

}  // namespace varnel::ui
