#include "ui/screens/chat_view_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "ui/l10n/app_localizations.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/screens.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/progress_ring.h"

namespace varnel::ui {

namespace {

// Item data roles of the timeline rows.
constexpr int kIdRole = Qt::UserRole + 1;

QString txt(const QWidget* w, const char* key) {
  return AppLocalizations::of(w).text(std::string_view(key));
}

QLabel* label(const QString& text, const char* style, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  if (style) l->setProperty("textStyle", style);
  return l;
}

// A centred column of at most maxWidth pixels inside a scroll area.
QWidget* centredColumn(int maxWidth, QVBoxLayout*& column, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The page colour shows through the scrolled content.
  scroll->setStyleSheet("QScrollArea { background: transparent; }");
  scroll->viewport()->setAutoFillBackground(false);
  auto* host = new QWidget;
  auto* row = new QHBoxLayout(host);
  auto* inner = new QWidget(host);
  inner->setMaximumWidth(maxWidth);
  column = new QVBoxLayout(inner);
  column->setSpacing(16);
  row->addStretch();
  row->addWidget(inner, 1);
  row->addStretch();
  scroll->setWidget(host);
  host->setAutoFillBackground(false);
  return scroll;
}

QColor primaryOf(const QWidget* w) { return w->palette().color(QPalette::Highlight); }

QLabel* shieldIcon(QWidget* parent, bool verified = false) {
  if (verified) return iconLabel(IconKind::verifiedUser, 28, QColor(0x2E, 0x7D, 0x32), parent);
  return iconLabel(IconKind::shield, verified ? 28 : 96, primaryOf(parent), parent);
}

// A card that runs an action when clicked anywhere on it.
class TapCard : public QFrame {
 public:
  TapCard(std::function<void()> onTap, QWidget* parent)
      : QFrame(parent), m_onTap(std::move(onTap)) {}

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (m_onTap && event->button() == Qt::LeftButton && rect().contains(event->pos())) m_onTap();
  }

 private:
  std::function<void()> m_onTap;
};

}  // namespace

ChatDetailScreen::ChatDetailScreen(ProviderContainer& container, std::string chatId,
                                   std::string chatName, bool isGroup, QWidget* parent)
    : QWidget(parent),
      m_container(container),
      m_state(std::make_shared<ChatDetailScreenState>(container, std::move(chatId),
                                                      std::move(chatName), isGroup)) {
  setObjectName("chatDetailScreen");
  setProperty("themeRole", "page");
  build();
}

ChatDetailScreen::~ChatDetailScreen() { m_state->close(); }

void ChatDetailScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if ((event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) &&
      m_opened) {
    render();
  }
}

void ChatDetailScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (m_opened) return;
  m_opened = true;
  QPointer<ChatDetailScreen> self(this);
  ChatViewHost host;
  host.context = this;
  host.isShown = [self] { return isShown(self); };
  host.changed = [self] {
    if (self) self->render();
  };
  host.composerText = [self] { return self ? self->m_composer->text() : QString(); };
  host.setComposerText = [self](const QString& text) {
    if (!self) return;
    self->m_composer->setText(text);
    self->m_composer->setCursorPosition(static_cast<int>(text.size()));
  };
  host.focusComposer = [self] {
    if (self) self->m_composer->setFocus();
  };
  host.distanceToEnd = [self]() -> std::optional<int> {
    if (!self || self->m_timeline->count() == 0) return std::nullopt;
    QScrollBar* bar = self->m_timeline->verticalScrollBar();
    return bar->maximum() - bar->value();
  };
  host.scrollToEnd = [self](bool instant) {
    if (!self) return;
    QScrollBar* bar = self->m_timeline->verticalScrollBar();
    if (instant) {
      bar->setValue(bar->maximum());
      return;
    }
    auto* anim = new QPropertyAnimation(bar, "value", bar);
    anim->setDuration(300);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    anim->setEndValue(bar->maximum());
    anim->start(QAbstractAnimation::DeleteWhenStopped);
  };
  ProviderContainer* container = &m_container;
  host.openSafetyNumberPage = [self, container](std::string userId,
                                                std::string title) -> Task<void> {
    if (!self) co_return;
    Navigator* nav = Navigator::of(self);
    if (!nav) co_return;
    (void)co_await nav->pushForResult(createSafetyNumberScreen(*container, userId, title));
  };
  host.confirmResend = [self]() -> Task<bool> {
    if (!self) co_return false;
    ConfirmSpec spec;
    spec.title = txt(self, "chatSend.retryDialogTitle");
    spec.message = txt(self, "chatSend.retryDialogText");
    spec.confirmText = txt(self, "chatSend.retryResend");
    spec.cancelText = txt(self, "chatSend.retryCancel");
    co_return co_await showConfirmDialog(self, spec);
  };
  m_state->open(std::move(host));
  render();
}

void ChatDetailScreen::build() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QWidget(this);
  bar->setProperty("themeRole", "appBar");
  auto* barLayout = new QHBoxLayout(bar);
  m_title = new QLabel(bar);
  m_title->setObjectName("chatView.title");
  m_title->setProperty("themeRole", "appBarTitle");
  barLayout->addWidget(m_title, 1);
  layout->addWidget(bar);

  m_body = new QStackedWidget(this);
  layout->addWidget(m_body, 1);

  // Conversation: banner, timeline, composer.
  m_conversation = new QWidget(m_body);
  auto* conv = new QVBoxLayout(m_conversation);
  conv->setContentsMargins(0, 0, 0, 0);
  m_banner = new QFrame(m_conversation);
  m_banner->setObjectName("chatView.sendErrorBanner");
  m_banner->setProperty("themeRole", "card");
  auto* bannerRow = new QHBoxLayout(m_banner);
  m_bannerText = label({}, "error", m_banner);
  m_bannerText->setObjectName("chatView.sendError");
  auto* bannerClose = new QPushButton(QStringLiteral("\u2715"), m_banner);
  bannerClose->setObjectName("chatView.sendErrorClose");
  bannerClose->setProperty("buttonStyle", "text");
  bannerRow->addWidget(m_bannerText, 1);
  bannerRow->addWidget(bannerClose);
  QObject::connect(bannerClose, &QPushButton::clicked, this, [this] { m_state->clearSendError(); });
  conv->addWidget(m_banner);

  m_timelineStack = new QStackedWidget(m_conversation);
  m_spinnerView = new QWidget(m_timelineStack);
  auto* spin = new QVBoxLayout(m_spinnerView);
  spin->addStretch();
  spin->addWidget(new ProgressRing(32, 3, m_spinnerView), 0, Qt::AlignCenter);
  spin->addStretch();
  m_errorView = new QWidget(m_timelineStack);
  auto* err = new QVBoxLayout(m_errorView);
  err->addStretch();
  m_errorText = label({}, "error", m_errorView);
  m_errorText->setObjectName("chatView.loadError");
  m_errorText->setAlignment(Qt::AlignCenter);
  err->addWidget(m_errorText);
  auto* retry = new QPushButton(m_errorView);
  retry->setObjectName("chatView.retry");
  retry->setProperty("buttonStyle", "filled");
  err->addWidget(retry, 0, Qt::AlignCenter);
  err->addStretch();
  QObject::connect(retry, &QPushButton::clicked, this,
                   [this] { (void)m_state->initE2eeAndLoad(); });
  m_timeline = new QListWidget(m_timelineStack);
  m_timeline->setObjectName("chatView.timeline");
  m_timeline->setWordWrap(true);
  m_timeline->setSelectionMode(QAbstractItemView::NoSelection);
  m_timeline->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  m_timeline->setSpacing(4);
  QObject::connect(m_timeline, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const std::string id = item->data(kIdRole).toString().toStdString();
    for (const DisplayMessage& m : m_state->messages()) {
      if (m.id == id && m.isFailed && m.originalText) {
        (void)m_state->showRetryDialog(m.id, *m.originalText);
        return;
      }
    }
  });
  m_timelineStack->addWidget(m_spinnerView);
  m_timelineStack->addWidget(m_errorView);
  m_timelineStack->addWidget(m_timeline);
  conv->addWidget(m_timelineStack, 1);

  auto* composerRow = new QHBoxLayout;
  composerRow->setContentsMargins(8, 8, 8, 8);
  m_composer = new QLineEdit(m_conversation);
  m_composer->setObjectName("chatView.composer");
  m_sendButton = new QPushButton(QStringLiteral("\u27A4"), m_conversation);
  m_sendButton->setObjectName("chatView.send");
  m_sendButton->setProperty("buttonStyle", "filled");
  composerRow->addWidget(m_composer, 1);
  composerRow->addWidget(m_sendButton);
  conv->addLayout(composerRow);
  QObject::connect(m_composer, &QLineEdit::textChanged, this, [this] { m_state->persistDraft(); });
  QObject::connect(m_composer, &QLineEdit::cursorPositionChanged, this,
                   [this] { m_state->persistDraft(); });
  QObject::connect(m_composer, &QLineEdit::returnPressed, this,
                   [this] { (void)m_state->sendMessage(); });
  QObject::connect(m_sendButton, &QPushButton::clicked, this,
                   [this] { (void)m_state->sendMessage(); });
  m_body->addWidget(m_conversation);

  // Direct gate.
  QVBoxLayout* column = nullptr;
  m_directGate = centredColumn(420, column, m_body);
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
  m_gateButton = new QPushButton(m_directGate);
  m_gateButton->setObjectName("trustGate.compare");
  m_gateButton->setProperty("buttonStyle", "filled");
  column->addWidget(m_gateButton, 0, Qt::AlignCenter);
  column->addStretch();
  QObject::connect(m_gateButton, &QPushButton::clicked, this,
                   [this] { (void)m_state->openSafetyNumber(); });
  m_body->addWidget(m_directGate);

  // Group gate.
  QVBoxLayout* groupColumn = nullptr;
  m_groupGate = centredColumn(480, groupColumn, m_body);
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
  m_groupCards = new QVBoxLayout;
  groupColumn->addLayout(m_groupCards);
  groupColumn->addStretch();
  m_body->addWidget(m_groupGate);
}

void ChatDetailScreen::render() {
  const ChatDetailScreenState& s = *m_state;
  m_title->setText(QString::fromStdString(s.displayChatName()));
  m_sendButton->setToolTip(txt(this, "chatTimeline.sendButtonTooltip"));
  m_composer->setPlaceholderText(txt(this, "chatTimeline.composerHint"));
  if (auto* retry = findChild<QPushButton*>("chatView.retry"))
    retry->setText(txt(this, "chatTimeline.retry"));
  if (auto* t = findChild<QLabel*>("trustGate.title"))
    t->setText(txt(this, "trustGate.directGateTitle"));
  if (auto* t = findChild<QLabel*>("trustGate.groupTitle"))
    t->setText(txt(this, "trustGate.groupGateTitle"));
  if (auto* t = findChild<QLabel*>("trustGate.groupText"))
    t->setText(txt(this, "trustGate.groupGateText"));
  m_directGateText->setText(AppLocalizations::of(this).text(
      tid::trustGate::directGateText, {{"name", QString::fromStdString(s.displayChatName())}}));
  m_gateButton->setText(txt(this, "trustGate.directGateButton"));
  m_gateButton->setIcon(QIcon(
      iconPixmap(IconKind::verifiedUser, 18, m_gateButton->palette().color(QPalette::ButtonText))));
  m_gateShield->setPixmap(iconPixmap(IconKind::shield, 96, primaryOf(this)));
  m_groupShield->setPixmap(iconPixmap(IconKind::shield, 96, primaryOf(this)));

  if (s.showSafetyGate()) {
    if (s.isGroup()) {
      renderGroupGate();
      m_body->setCurrentWidget(m_groupGate);
    } else {
      m_body->setCurrentWidget(m_directGate);
    }
  } else {
    m_body->setCurrentWidget(m_conversation);
  }

  m_banner->setVisible(s.sendError().has_value());
  m_bannerText->setText(s.sendError().value_or(QString()));
  // The composer stays editable while an intent is stored: text typed meanwhile is kept.
  m_sendButton->setEnabled(!s.savingIntent());

  if (s.isLoading() && s.messages().empty()) {
    m_timelineStack->setCurrentWidget(m_spinnerView);
  } else if (s.loadError() && s.messages().empty()) {
    m_errorText->setText(*s.loadError());
    m_timelineStack->setCurrentWidget(m_errorView);
  } else {
    m_timelineStack->setCurrentWidget(m_timeline);
  }
  renderTimeline();
}

void ChatDetailScreen::renderTimeline() {
  QScrollBar* bar = m_timeline->verticalScrollBar();
  const int position = bar->value();
  m_timeline->clear();
  const QColor errorColour(0xB3, 0x26, 0x1E);
  for (const DisplayMessage& m : m_state->messages()) {
    QString tick;
    if (m.isFailed) {
      tick = QStringLiteral("\u26A0");
    } else if (m.isMine) {
      tick = m.status == "delivered" ? QStringLiteral("\u2713\u2713") : QStringLiteral("\u2713");
    }
    QString line = QString::fromStdString(m.text) + "\n" + m.time.toString("HH:mm");
    if (!tick.isEmpty()) line += "  " + tick;
    auto* item = new QListWidgetItem(line, m_timeline);
    item->setData(kIdRole, QString::fromStdString(m.id));
    item->setData(Qt::UserRole + 2, m.isFailed);
    item->setData(Qt::UserRole + 3, QString::fromStdString(m.status));
    item->setTextAlignment(m.isMine ? (Qt::AlignRight | Qt::AlignVCenter)
                                    : (Qt::AlignLeft | Qt::AlignVCenter));
    if (m.isFailed) item->setForeground(errorColour);
  }
  bar->setValue(position);
}

void ChatDetailScreen::renderGroupGate() {
  while (QLayoutItem* item = m_groupCards->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  for (const ChatDetailScreenState::GateCard& card : m_state->groupGateCards()) {
    std::function<void()> tap;
    if (card.value != true) {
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
                                      : iconLabel(IconKind::shield, 28, primaryOf(this), frame));
    auto* texts = new QVBoxLayout;
    texts->addWidget(label(card.title, "titleMedium", frame));
    if (card.value == true)
      texts->addWidget(label(txt(this, "trustGate.verified"), "caption", frame));
    row->addLayout(texts, 1);
    if (card.value != true) {
      auto* compare = new QPushButton(txt(this, "trustGate.cardButton"), frame);
      compare->setProperty("buttonStyle", "outlined");
      QObject::connect(compare, &QPushButton::clicked, this, tap);
      row->addWidget(compare);
    }
    m_groupCards->addWidget(frame);
  }
}

QWidget* createChatDetailScreen(ProviderContainer& container, std::string chatId,
                                std::string chatName, bool isGroup) {
  return new ChatDetailScreen(container, std::move(chatId), std::move(chatName), isGroup);
}

}  // namespace varnel::ui
