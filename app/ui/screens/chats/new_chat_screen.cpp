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
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) render();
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

  m_chips = new QWidget(this);
  m_chipRow = new WrapLayout(m_chips, 6);
  body->addWidget(m_chips);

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

  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(16, 8, 16, 16);
  m_action = new QPushButton(this);
  m_action->setObjectName("newChat.create");
  m_action->setProperty("buttonStyle", "filled");
  m_action->setMinimumHeight(44);
  auto* inner = new QHBoxLayout(m_action);
  inner->setContentsMargins(0, 0, 0, 0);
  m_actionRing = new ProgressRing(18, 2, m_action);
  inner->addWidget(m_actionRing, 0, Qt::AlignCenter);
  QObject::connect(m_action, &QPushButton::clicked, this, [this] { (void)createChat(); });
  bottom->addWidget(m_action);
  layout->addLayout(bottom);
}

void NewChatScreen::render() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_title->setText(l.text(m_groupMode ? tid::newChat::createGroup : tid::newChat::newChat));
  m_modeButton->setShownIcon(m_groupMode ? Icon::person : Icon::group);
  m_modeButton->setToolTip(l.text(m_groupMode ? tid::newChat::directChat : tid::newChat::groupChat));
  m_groupRow->setVisible(m_groupMode);
  m_groupName->setPlaceholderText(l.text(tid::newChat::groupName));
  m_search->setPlaceholderText(l.text(tid::newChat::searchHint));

  const ColorScheme cs = currentTheme(m_container).colorScheme;
  m_errorLine->setVisible(m_error.has_value());
  m_errorLabel->setText(m_error.value_or(QString()));
  m_errorLine->setStyleSheet(QString("QFrame#newChat\\.errorLine { background: %1; border-radius: 8px; }"
                                     " QLabel { color: %2; }")
                                 .arg(toQColor(cs.errorContainer).name(),
                                      toQColor(cs.onErrorContainer).name()));
  m_errorIcon->setPixmap(iconPixmap(Icon::warning, 18, toQColor(cs.onErrorContainer)));
  // At the size the field draws its side icons, so it is not scaled.
  const int iconSize = m_search->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, m_search);
  m_searchIcon->setIcon(iconImage(Icon::search, toQColor(cs.onSurfaceVariant), iconSize));

  renderChips();
  renderResults();

  m_action->setVisible(!m_selection.empty());
  m_action->setEnabled(!m_creating);
  m_action->setText(m_creating ? QString()
                               : l.text(m_groupMode ? tid::newChat::createGroup
                                                    : tid::newChat::startChat));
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

void NewChatScreen::renderResults() {
  const AppLocalizations& l = AppLocalizations::of(this);
  if (m_searching) {
    m_resultStack->setCurrentIndex(0);
    return;
  }
  if (m_results.empty()) {
    m_emptyLabel->setText(l.text(m_search->text().isEmpty() ? tid::newChat::enterName
                                                            : tid::newChat::noUsersFound));
    m_resultStack->setCurrentWidget(m_emptyLabel);
    m_list->clear();
    return;
  }
  const ColorScheme cs = currentTheme(m_container).colorScheme;
  m_list->clear();
  const size_t rows = std::min(m_results.size(), kMaxResultRows);
  for (size_t i = 0; i < rows; ++i) {
    const UserResult& r = m_results[i];
    const bool selected = m_selectedNames.count(r.id) > 0;
    auto* row = new QWidget;
    auto* rowLayout = new QVBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);
    auto* line = new QHBoxLayout;
    // A nested layout takes its parent's spacing, which is none here.
    line->setSpacing(12);
    line->setContentsMargins(16, 8, 16, 8);
    line->addWidget(new LetterAvatar(
        initialOf(r.name),
        toQColor(selected ? cs.primaryContainer : cs.surfaceContainerHighest),
        toQColor(selected ? cs.onPrimaryContainer : cs.onSurfaceVariant), row));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    // Names and addresses come from other users' profiles: shown as typed, never as markup.
    auto* name = new QLabel(QString::fromStdString(r.name), row);
    name->setObjectName("newChat.resultName");
    name->setTextFormat(Qt::PlainText);
    name->setProperty("textStyle", "titleMedium");
    auto* email = new QLabel(QString::fromStdString(r.email), row);
    email->setObjectName("newChat.resultEmail");
    email->setTextFormat(Qt::PlainText);
    email->setProperty("textStyle", "caption");
    // A long name or address is cut at the row's edge rather than widening the row, which would
    // push the selection mark out of sight and make the list scroll sideways.
    for (QLabel* l : {name, email}) {
      l->setSizePolicy(QSizePolicy::Ignored, l->sizePolicy().verticalPolicy());
      l->setMinimumWidth(1);
    }
    texts->addWidget(name);
    texts->addWidget(email);
    line->addLayout(texts, 1);
    line->addWidget(new SelectionMark(selected, toQColor(selected ? cs.primary : cs.outline),
                                      toQColor(cs.onPrimary), row));
    rowLayout->addLayout(line);
    if (i + 1 < rows) {
      // The divider starts after the avatar.
      auto* rule = new QFrame(row);
      rule->setFixedHeight(1);
      rule->setStyleSheet(QString("background: %1; margin-left: 72px;")
                              .arg(toQColor(cs.outlineVariant).name()));
      rowLayout->addWidget(rule);
    }
    auto* item = new QListWidgetItem(QString::fromStdString(r.name), m_list);
    item->setForeground(Qt::transparent);
    item->setSizeHint(row->sizeHint());
    m_list->setItemWidget(item, row);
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
      const std::string name =
          p.displayName && !p.displayName->empty() ? *p.displayName : p.email;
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
  render();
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
  m_error = failure ? QString::fromStdString(*failure)
                    : QString::fromStdString(result->error()->message);
  render();
}

QWidget* createNewChatScreen(ProviderContainer& container) { return new NewChatScreen(container); }

}  // namespace varnel::ui
