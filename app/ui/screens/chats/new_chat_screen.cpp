#include "ui/screens/chats/new_chat_screen.h"

#include <QAction>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "core/errors.h"
#include "server/auth_service.h"
#include "server/chat_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_app_bar.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/user_picker.h"
#include "ui/widgets/wrap_layout.h"

namespace varnel::ui {

namespace {

QString initialOf(const std::string& name) {
  const QString n = QString::fromStdString(name);
  if (n.isEmpty()) return QStringLiteral("?");
  // The first character, a surrogate pair included.
  const int len = n.at(0).isHighSurrogate() && n.size() > 1 ? 2 : 1;
  return n.left(len).toUpper();
}

// The round letter avatar of a result row.
class LetterAvatar : public QWidget {
 public:
  LetterAvatar(QString letter, QColor fill, QColor ink, QWidget* parent)
      : QWidget(parent), m_letter(std::move(letter)), m_fill(fill), m_ink(ink) {
    setFixedSize(40, 40);
  }
  void setColours(QColor fill, QColor ink) {
    m_fill = fill;
    m_ink = ink;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_fill);
    p.drawEllipse(rect());
    p.setPen(m_ink);
    QFont f = font();
    f.setPixelSize(scaledTextPixels(this, 17));
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.drawText(rect(), Qt::AlignCenter, m_letter);
  }

 private:
  QString m_letter;
  QColor m_fill, m_ink;
};

// The selection mark at the end of a row: a filled check or an empty circle.
class SelectionMark : public QWidget {
 public:
  SelectionMark(bool selected, QColor colour, QColor check, QWidget* parent)
      : QWidget(parent), m_selected(selected), m_colour(colour), m_check(check) {
    setFixedSize(24, 24);
    setObjectName(selected ? "newChat.checked" : "newChat.unchecked");
  }
  void setSelected(bool selected, QColor colour) {
    m_selected = selected;
    m_colour = colour;
    setObjectName(selected ? "newChat.checked" : "newChat.unchecked");
    update();
  }
  void setCheckColour(QColor check) {
    m_check = check;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (!m_selected) {
      p.setPen(QPen(m_colour, 2));
      p.drawEllipse(r);
      return;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(m_colour);
    p.drawEllipse(r);
    QPen pen(m_check, 2.2);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(10.5, 15.5), QPointF(16.5, 9)}));
  }

 private:
  bool m_selected;
  QColor m_colour, m_check;
};

// One result: the letter avatar, the name above the address, the selection mark. The list lays
// its rows out by their items' size hints, which are taken before the style sheet gives the
// name its font and are not told of a new text size: the row passes its own height on to its
// item whenever its layout changes, so the name's descenders never run into the address.
class ResultRow : public QWidget {
 public:
  ResultRow(const UserResult& r, bool selected, bool divider, const ColorScheme& cs)
      : m_divided(divider) {
    auto* rowLayout = new QVBoxLayout(this);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);
    auto* line = new QHBoxLayout;
    // A nested layout takes its parent's spacing, which is none here.
    line->setSpacing(12);
    line->setContentsMargins(16, kPadding, 16, kPadding);
    m_avatar = new LetterAvatar(initialOf(r.name), QColor(), QColor(), this);
    line->addWidget(m_avatar);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    // Names and addresses come from other users' profiles: shown as typed, never as markup.
    m_name = new QLabel(QString::fromStdString(r.name), this);
    m_name->setObjectName("newChat.resultName");
    m_name->setTextFormat(Qt::PlainText);
    m_name->setProperty("textStyle", "titleMedium");
    m_email = new QLabel(QString::fromStdString(r.email), this);
    m_email->setObjectName("newChat.resultEmail");
    m_email->setTextFormat(Qt::PlainText);
    m_email->setProperty("textStyle", "caption");
    // A long name or address is cut at the row's edge rather than widening the row, which would
    // push the selection mark out of sight and make the list scroll sideways.
    for (QLabel* l : {m_name, m_email}) {
      l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
      l->setMinimumWidth(1);
    }
    texts->addWidget(m_name);
    texts->addWidget(m_email);
    line->addLayout(texts, 1);
    m_mark = new SelectionMark(selected, QColor(), QColor(), this);
    line->addWidget(m_mark);
    rowLayout->addLayout(line);
    if (divider) {
      // The divider starts after the avatar.
      auto* rule = new QFrame(this);
      rule->setFixedHeight(1);
      rule->setStyleSheet(
          QString("background: %1; margin-left: 72px;").arg(toQColor(cs.outlineVariant).name()));
      rowLayout->addWidget(rule);
    }
    setSelected(selected, cs);
  }

  void attach(QListWidgetItem* item) {
    m_item = item;
    passHeightOn();
  }
  // Before the list lets go of the item: the row itself is deleted later, and a layout request
  // may still reach it.
  void detach() { m_item = nullptr; }

  void setSelected(bool selected, const ColorScheme& cs) {
    m_avatar->setColours(toQColor(selected ? cs.primaryContainer : cs.surfaceContainerHighest),
                         toQColor(selected ? cs.onPrimaryContainer : cs.onSurfaceVariant));
    m_mark->setSelected(selected, toQColor(selected ? cs.primary : cs.outline));
    m_mark->setCheckColour(toQColor(cs.onPrimary));
  }

  // Both lines at their fonts' full heights, or the avatar where it is taller.
  int neededHeight() const {
    const int lines =
        QFontMetrics(m_name->font()).height() + QFontMetrics(m_email->font()).height();
    return std::max(lines, m_avatar->height()) + 2 * kPadding + (m_divided ? 1 : 0);
  }
  QSize sizeHint() const override { return {QWidget::sizeHint().width(), neededHeight()}; }

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::LayoutRequest) passHeightOn();
    return QWidget::event(e);
  }

 private:
  static constexpr int kPadding = 8;

  void passHeightOn() {
    if (!m_item) return;
    const QSize hint = sizeHint();
    if (m_item->sizeHint() != hint) m_item->setSizeHint(hint);
  }

  bool m_divided;
  LetterAvatar* m_avatar = nullptr;
  QLabel* m_name = nullptr;
  QLabel* m_email = nullptr;
  SelectionMark* m_mark = nullptr;
  QListWidgetItem* m_item = nullptr;
};

}  // namespace

NewChatScreen::NewChatScreen(ProviderContainer& container, QWidget* parent)
    : QWidget(parent), m_container(container) {
  setObjectName("newChatScreen");
  setProperty("themeRole", "page");
  build();
  render();
}

void NewChatScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // New colours: the rows are built again in them (their dividers carry their colour).
  if (event->type() == QEvent::PaletteChange) m_shownResults.clear();
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) render();
  // A new text size: the room below the list is measured at the new size.
  if (event->type() == QEvent::FontChange) m_bottomHeld = 0;
}

void NewChatScreen::build() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  const TextAppBar bar = textAppBar(this, "newChat.back");
  m_title = bar.title;
  m_title->setObjectName("newChat.title");
  QPointer<NewChatScreen> self(this);
  auto ink = [self] {
    return self ? self->palette().color(QPalette::WindowText) : QColor(Qt::black);
  };
  m_modeButton = new IconButton(Icon::group, ink, bar.bar);
  m_modeButton->setObjectName("newChat.mode");
  QObject::connect(m_modeButton, &QAbstractButton::clicked, this, [this] { switchMode(); });
  bar.row->addWidget(m_modeButton);
  layout->addWidget(bar.bar);

  auto* body = new QVBoxLayout;
  body->setContentsMargins(16, 12, 16, 12);
  body->setSpacing(10);

  m_groupRow = new QFrame(this);
  auto* groupRow = new QHBoxLayout(m_groupRow);
  groupRow->setContentsMargins(0, 0, 0, 0);
  groupRow->addWidget(
      iconLabel(Icon::groupLine, 22, palette().color(QPalette::WindowText), m_groupRow));
  m_groupName = new QLineEdit(m_groupRow);
  m_groupName->setObjectName("newChat.groupName");
  groupRow->addWidget(m_groupName, 1);
  body->addWidget(m_groupRow);

  m_search = new QLineEdit(this);
  m_search->setObjectName("newChat.search");
  m_search->setClearButtonEnabled(true);
  // The search icon leads the field; the clear button keeps its end. Drawn in render, in the
  // current colours.
  m_searchIcon = m_search->addAction(QIcon(), QLineEdit::LeadingPosition);
  m_searchIcon->setObjectName("newChat.searchIcon");
  // Every change, the clear button's included, runs a search: no debounce, no minimum length.
  QObject::connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) {
    (void)searchUsers(text);
    render();
  });
  body->addWidget(m_search);

  m_errorLine = new QFrame(this);
  m_errorLine->setObjectName("newChat.errorLine");
  auto* errRow = new QHBoxLayout(m_errorLine);
  errRow->setContentsMargins(10, 6, 10, 6);
  // Its colour follows the error line's, which render sets for the current scheme.
  m_errorIcon = iconLabel(Icon::warning, 18, QColor(), m_errorLine);
  errRow->addWidget(m_errorIcon);
  m_errorLabel = new QLabel(m_errorLine);
  m_errorLabel->setObjectName("newChat.error");
  // Server messages are shown as they came, never read as markup.
  m_errorLabel->setTextFormat(Qt::PlainText);
  m_errorLabel->setWordWrap(true);
  errRow->addWidget(m_errorLabel, 1);
  body->addWidget(m_errorLine);
  layout->addLayout(body);

  m_resultStack = new QStackedWidget(this);
  auto* spinnerView = new QWidget(m_resultStack);
  auto* spin = new QVBoxLayout(spinnerView);
  spin->addStretch();
  spin->addWidget(new ProgressRing(32, 3, spinnerView), 0, Qt::AlignCenter);
  spin->addStretch();
  m_emptyLabel = new QLabel(m_resultStack);
  m_emptyLabel->setObjectName("newChat.empty");
  m_emptyLabel->setAlignment(Qt::AlignCenter);
  m_emptyLabel->setProperty("textStyle", "caption");
  m_list = new QListWidget(m_resultStack);
  m_list->setObjectName("newChat.results");
  m_list->setSelectionMode(QAbstractItemView::NoSelection);
  m_list->setFrameShape(QFrame::NoFrame);
  // A row brings its own padding above and below: the window's item padding would take that much
  // off the height the row asks for, out of the name and the address.
  m_list->setStyleSheet(
      QStringLiteral("QListWidget::item { padding-top: 0px; padding-bottom: 0px; }"));
  QObject::connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const int row = m_list->row(item);
    if (row < 0 || row >= static_cast<int>(m_results.size())) return;
    const UserResult r = m_results[static_cast<size_t>(row)];
    toggleUserSelection(r.id, r.name);
  });
  m_resultStack->addWidget(spinnerView);
  m_resultStack->addWidget(m_emptyLabel);
  m_resultStack->addWidget(m_list);
  layout->addWidget(m_resultStack, 1);

  // The chosen users and the button stand below the list: a tick adds a chip there, which takes
  // the room from the list's bottom edge and leaves every row where the pointer found it.
  m_bottom = new QWidget(this);
  m_bottom->setObjectName("newChat.bottom");
  auto* bottom = new QVBoxLayout(m_bottom);
  bottom->setContentsMargins(16, 8, 16, 16);
  bottom->setSpacing(8);
  m_chips = new QWidget(m_bottom);
  m_chips->setObjectName("newChat.chips");
  m_chipRow = new WrapLayout(m_chips, 6);
  bottom->addWidget(m_chips);
  m_action = new QPushButton(m_bottom);
  m_action->setObjectName("newChat.create");
  m_action->setProperty("buttonStyle", "filled");
  m_action->setMinimumHeight(44);
  auto* inner = new QHBoxLayout(m_action);
  inner->setContentsMargins(0, 0, 0, 0);
  m_actionRing = new ProgressRing(18, 2, m_action);
  inner->addWidget(m_actionRing, 0, Qt::AlignCenter);
  QObject::connect(m_action, &QPushButton::clicked, this, [this] { (void)createChat(); });
  bottom->addWidget(m_action);
  layout->addWidget(m_bottom);
}

void NewChatScreen::render() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_title->setText(l.text(m_groupMode ? tid::newChat::createGroup : tid::newChat::newChat));
  m_modeButton->setShownIcon(m_groupMode ? Icon::person : Icon::group);
  m_modeButton->setToolTip(
      l.text(m_groupMode ? tid::newChat::directChat : tid::newChat::groupChat));
  m_groupRow->setVisible(m_groupMode);
  m_groupName->setPlaceholderText(l.text(tid::newChat::groupName));
  m_search->setPlaceholderText(l.text(tid::newChat::searchHint));

  const ColorScheme cs = currentTheme(m_container).colorScheme;
  m_errorLine->setVisible(m_error.has_value());
  m_errorLabel->setText(m_error.value_or(QString()));
  m_errorLine->setStyleSheet(
      QString("QFrame#newChat\\.errorLine { background: %1; border-radius: 8px; }"
              " QLabel { color: %2; }")
          .arg(toQColor(cs.errorContainer).name(), toQColor(cs.onErrorContainer).name()));
  m_errorIcon->setPixmap(iconPixmap(Icon::warning, 18, toQColor(cs.onErrorContainer)));
  // At the size the field draws its side icons, so it is not scaled.
  const int iconSize = m_search->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, m_search);
  m_searchIcon->setIcon(iconImage(Icon::search, toQColor(cs.onSurfaceVariant), iconSize));

  renderChips();
  renderResults();

  m_action->setVisible(!m_selection.empty());
  m_bottom->setVisible(!m_selection.empty() || m_bottomHeld > 0);
  holdBottomHeight();
  m_action->setEnabled(!m_creating);
  m_action->setText(
      m_creating ? QString()
                 : l.text(m_groupMode ? tid::newChat::createGroup : tid::newChat::startChat));
  m_actionRing->setVisible(m_creating);
}

void NewChatScreen::renderChips() {
  while (QLayoutItem* item = m_chipRow->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  m_chips->setVisible(!m_selection.empty());
  for (const std::string& id : m_selection) {
    auto it = m_selectedNames.find(id);
    const std::string name = it != m_selectedNames.end() ? it->second : std::string();
    auto* chip = new UserChip(QString::fromStdString(name.empty() ? id : name), m_chips);
    chip->setObjectName(QString::fromStdString("newChat.chip." + id));
    chip->setProperty("buttonStyle", "outlined");
    QObject::connect(chip, &QPushButton::clicked, this,
                     [this, id, name] { toggleUserSelection(id, name); });
    m_chipRow->addWidget(chip);
  }
}

void NewChatScreen::clearRows() {
  for (QWidget* row : m_rows) static_cast<ResultRow*>(row)->detach();
  m_rows.clear();
  m_list->clear();
}

void NewChatScreen::renderResults() {
  const AppLocalizations& l = AppLocalizations::of(this);
  if (m_searching) {
    m_resultStack->setCurrentIndex(0);
    return;
  }
  if (m_results.empty()) {
    m_emptyLabel->setText(
        l.text(m_search->text().isEmpty() ? tid::newChat::enterName : tid::newChat::noUsersFound));
    m_resultStack->setCurrentWidget(m_emptyLabel);
    clearRows();
    m_shownResults.clear();
    return;
  }
  const ColorScheme cs = currentTheme(m_container).colorScheme;
  if (m_results == m_shownResults && m_list->count() == static_cast<int>(m_rows.size())) {
    // The same answer: only the marks change, so the list keeps its rows and its scroll position.
    for (size_t i = 0; i < m_rows.size(); ++i) {
      static_cast<ResultRow*>(m_rows[i])->setSelected(m_selectedNames.count(m_results[i].id) > 0,
                                                      cs);
    }
    m_resultStack->setCurrentWidget(m_list);
    return;
  }
  clearRows();
  // A new list: the room below it is measured afresh.
  m_bottomHeld = 0;
  m_shownResults = m_results;
  const size_t rows = std::min(m_results.size(), kMaxResultRows);
  for (size_t i = 0; i < rows; ++i) {
    const UserResult& r = m_results[i];
    auto* row = new ResultRow(r, m_selectedNames.count(r.id) > 0, i + 1 < rows, cs);
    auto* item = new QListWidgetItem(QString::fromStdString(r.name), m_list);
    item->setForeground(Qt::transparent);
    m_list->setItemWidget(item, row);
    // In the list, under the window's style sheet: the name has its font now.
    row->ensurePolished();
    row->attach(item);
    m_rows.push_back(row);
  }
  m_resultStack->setCurrentWidget(m_list);
}

Task<void> NewChatScreen::searchUsers(QString text) {
  QPointer<NewChatScreen> self(this);
  const uint64_t ticket = ++m_searchTicket;
  const QString query = text.trimmed();
  if (query.isEmpty()) {
    m_results.clear();
    m_searching = false;
    render();
    co_return;
  }
  m_searching = true;
  render();
  ProviderContainer& container = m_container;
  std::optional<ApiResult<std::vector<UserProfile>>> answer;
  std::optional<std::string> failure;
  try {
    answer = co_await container.read(authServiceProvider)->listUsers(query.toStdString());
  } catch (...) {
    failure = exceptionMessage(std::current_exception());
  }
  // A later keystroke has started a newer search: its answer decides what is shown.
  if (!self || ticket != m_searchTicket) co_return;
  m_searching = false;
  if (failure) {
    m_error = AppLocalizations::of(this).text(tid::newChat::searchFailed) +
              QString::fromStdString(*failure);
  } else if (!answer->isOk()) {
    m_error = QString::fromStdString(answer->error()->message);
  } else {
    // The own account is no partner for a new chat.
    const std::optional<std::string> me = container.read(authProvider).userId;
    m_results.clear();
    for (const UserProfile& p : answer->ok()->data) {
      if (me && p.id == *me) continue;
      const std::string name = p.displayName && !p.displayName->empty() ? *p.displayName : p.email;
      m_results.push_back({p.id, name, p.email});
    }
  }
  if (isShown(self)) render();
}

void NewChatScreen::toggleUserSelection(const std::string& userId, const std::string& name) {
  if (m_selectedNames.count(userId)) {
    m_selection.erase(std::remove(m_selection.begin(), m_selection.end(), userId),
                      m_selection.end());
    m_selectedNames.erase(userId);
  } else {
    if (!m_groupMode) {
      m_selection.clear();
      m_selectedNames.clear();
    }
    m_selection.push_back(userId);
    m_selectedNames[userId] = name;
  }
  render();
}

void NewChatScreen::switchMode() {
  m_groupMode = !m_groupMode;
  m_selection.clear();
  m_selectedNames.clear();
  m_error.reset();
  m_bottomHeld = 0;
  render();
}

void NewChatScreen::holdBottomHeight() {
  // Taking a tick back shrinks the room below the list, which would let a list scrolled to its
  // end slide down under the pointer: the room keeps the height it reached until the list is
  // built anew.
  m_bottom->setMinimumHeight(0);
  const int wanted = m_bottom->isHidden() ? 0 : m_bottom->sizeHint().height();
  m_bottomHeld = std::max(m_bottomHeld, wanted);
  m_bottom->setMinimumHeight(m_bottomHeld);
}

Task<void> NewChatScreen::createChat() {
  QPointer<NewChatScreen> self(this);
  const AppLocalizations& l = AppLocalizations::of(this);
  const bool group = m_groupMode;
  const QString name = m_groupName->text().trimmed();
  if (group && name.isEmpty()) {
    m_error = l.text(tid::newChat::enterGroupName);
    render();
    co_return;
  }
  if (m_selection.empty()) {
    m_error = l.text(group ? tid::newChat::selectParticipant : tid::newChat::selectUser);
    render();
    co_return;
  }
  m_creating = true;
  m_error.reset();
  render();
  const std::vector<std::string> ids = m_selection;
  auto chats = m_container.read(chatServiceProvider);
  std::optional<ApiResult<ChatData>> result;
  std::optional<std::string> failure;
  try {
    if (group) {
      result = co_await chats->createGroupChat(name.toStdString(), ids);
    } else {
      result = co_await chats->createDirectChat(ids.front());
    }
  } catch (...) {
    failure = exceptionMessage(std::current_exception());
  }
  if (!self) co_return;
  if (result && result->isOk()) {
    // The creating flag stays: the page is leaving.
    if (isShown(self)) {
      if (Navigator* nav = Navigator::of(this)) {
        // Only this page may be popped: a page pushed above it meanwhile (an incoming call)
        // stays, and this one still goes with the new chat, so it cannot be left behind creating
        // for ever and the chat list still opens the chat.
        const QVariant chat = QVariant::fromValue(result->ok()->data);
        if (nav->top() == this) {
          nav->pop(chat);
        } else {
          nav->remove(this, chat);
        }
      }
    }
    co_return;
  }
  m_creating = false;
  m_error =
      failure ? QString::fromStdString(*failure) : QString::fromStdString(result->error()->message);
  render();
}

QWidget* createNewChatScreen(ProviderContainer& container) { return new NewChatScreen(container); }

}  // namespace varnel::ui
