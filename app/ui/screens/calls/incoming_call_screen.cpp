#include "ui/screens/calls/incoming_call_screen.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <exception>

#include "core/log_service.h"
#include "server/chat_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/text_ids.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/call_controls.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/progress_ring.h"

namespace varnel::ui {

namespace {

constexpr int kAvatarRadius = 64;
constexpr int kAvatarIcon = 64;
constexpr int kButtonDiameter = 72;
constexpr int kButtonIcon = 32;
constexpr int kRingSize = 56;
const QColor kAcceptGreen(0x2E, 0x7D, 0x32);

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool ringsOrConnects(CallPhase phase) {
  return phase == CallPhase::incomingRinging || phase == CallPhase::connecting;
}

// One button with its label below.
QWidget* labelled(RoundCallButton* button, QLabel* label, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  button->setParent(box);
  label->setParent(box);
  column->addWidget(button, 0, Qt::AlignHCenter);
  column->addWidget(label, 0, Qt::AlignHCenter);
  return box;
}

}  // namespace

IncomingCallScreen::IncomingCallScreen(ProviderContainer& container, QWidget* parent)
    : QWidget(parent), m_container(container), m_notifier(container.notifier(callUiProvider)) {
  setObjectName("incomingCallScreen");
  // A call is never hidden behind a dialog that happened to be open.
  markAboveDialogs(this);
  // The page role gives the theme's text colour; the surface under it is painted below.
  setProperty("themeRole", "page");
  setFocusPolicy(Qt::StrongFocus);

  auto* column = new QVBoxLayout(this);
  column->addStretch(1);
  m_avatar = new CallAvatar(kAvatarRadius, kAvatarIcon, QColor(), QColor(), this);
  column->addWidget(m_avatar, 0, Qt::AlignHCenter);
  column->addSpacing(24);
  // The name comes from the server and can be any length: it is as wide as it needs (so it stays
  // centred) up to the window's width, then cut at its end; the tooltip holds all of it.
  m_name = new ElidedLabel(this);
  m_name->setObjectName("incomingCall.callerName");
  m_name->setProperty("textStyle", "headlineMedium");
  column->addWidget(m_name, 0, Qt::AlignHCenter);
  column->addSpacing(8);
  m_kind = new QLabel(this);
  m_kind->setObjectName("incomingCall.kind");
  m_kind->setProperty("textStyle", "titleMedium");
  m_kind->setAlignment(Qt::AlignCenter);
  column->addWidget(m_kind, 0, Qt::AlignHCenter);
  column->addSpacing(48);

  m_decline = new RoundCallButton(Icon::callEnd, QColor(), QColor(), kButtonDiameter, kButtonIcon);
  m_decline->setObjectName("incomingCall.decline");
  m_declineLabel = new QLabel;
  m_declineLabel->setObjectName("incomingCall.declineLabel");
  m_accept = new RoundCallButton(Icon::call, kAcceptGreen, Qt::white, kButtonDiameter, kButtonIcon);
  m_accept->setObjectName("incomingCall.accept");
  m_acceptLabel = new QLabel;
  m_acceptLabel->setObjectName("incomingCall.acceptLabel");
  auto* row = new QHBoxLayout;
  row->setSpacing(96);
  row->addStretch();
  row->addWidget(labelled(m_decline, m_declineLabel, this));
  row->addWidget(labelled(m_accept, m_acceptLabel, this));
  row->addStretch();
  column->addLayout(row);
  column->addStretch(1);

  for (auto [button, ring] :
       {std::pair{m_accept, &m_acceptRing}, std::pair{m_decline, &m_declineRing}}) {
    auto* r = new ProgressRing(kRingSize, 3, button);
    r->setObjectName(button->objectName() + "Busy");
    r->move((kButtonDiameter - kRingSize) / 2, (kButtonDiameter - kRingSize) / 2);
    r->hide();
    *ring = r;
  }

  QObject::connect(m_accept, &QAbstractButton::clicked, this, [this] { (void)accept(); });
  QObject::connect(m_decline, &QAbstractButton::clicked, this, [this] { (void)decline(); });

  m_phaseSub =
      container.listen(callUiProvider, [this](const CallUiState& before, const CallUiState& after) {
        if (before.phase == after.phase) return;
        if (!ringsOrConnects(after.phase)) closeSelf();
      });
  m_themeWatch = std::make_unique<ThemeWatch>(container, [this] { applyColors(); });
  applyColors();
  render();
  m_nameLookup = resolveCallerName();
}

void IncomingCallScreen::applyColors() {
  const ColorScheme scheme = currentTheme(m_container).colorScheme;
  m_surface = toQColor(scheme.surface);
  update();
  m_avatar->setColors(toQColor(scheme.primaryContainer), toQColor(scheme.onPrimaryContainer));
  m_decline->setColors(toQColor(scheme.error), toQColor(scheme.onError));
}

// The ringing screen stands on the theme's surface, not on the page background the pages
// below it use.
void IncomingCallScreen::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), m_surface);
}

IncomingCallScreen::~IncomingCallScreen() {
  m_phaseSub.close();
  m_themeWatch.reset();
}

Task<void> IncomingCallScreen::resolveCallerName() {
  QPointer<IncomingCallScreen> self(this);
  const std::optional<Call> call = m_notifier->state().call;
  if (!call) co_return;
  const std::shared_ptr<ChatService> chats = m_container.read(chatServiceProvider);
  try {
    ApiResult<ChatData> result = co_await chats->getChat(call->chatId);
    const ChatData* chat = result.ok() ? &result.ok()->data : nullptr;
    if (!chat) co_return;
    for (const ChatMemberProfile& member : chat->members) {
      if (member.id != call->callerId) continue;
      if (!member.displayName.empty() && isShown(self)) {
        m_callerName = member.displayName;
        render();
      }
      break;
    }
  } catch (...) {
    LogService::instance().w("[IncomingCall] Anrufername nicht auflösbar: " +
                             describe(std::current_exception()));
  }
}

Task<void> IncomingCallScreen::accept() {
  if (m_busy) co_return;
  QPointer<IncomingCallScreen> self(this);
  m_busy = true;
  m_acting = m_accept;
  render();
  std::shared_ptr<CallUiNotifier> notifier = m_notifier;
  ProviderContainer& container = m_container;
  std::exception_ptr failure;
  try {
    co_await notifier->accept();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    LogService::instance().e("[IncomingCall] Annehmen fehlgeschlagen: " + describe(failure));
    if (!isShown(self)) co_return;
    m_busy = false;
    m_acting = nullptr;
    render();
    showSnackBar(this, AppLocalizations::of(this).text(tid::incomingCall::acceptFailed));
    co_return;
  }
  if (!isShown(self)) co_return;
  Navigator* nav = Navigator::of(this);
  if (!nav || nav->top() != this) co_return;
  // The hand-over: the in-call screen takes this screen's place in the stack.
  m_phaseSub.close();
  nav->push(createInCallScreen(container));
  nav->remove(this);
}

Task<void> IncomingCallScreen::decline() {
  if (m_busy) co_return;
  QPointer<IncomingCallScreen> self(this);
  m_busy = true;
  m_acting = m_decline;
  render();
  std::shared_ptr<CallUiNotifier> notifier = m_notifier;
  try {
    co_await notifier->decline();
  } catch (...) {
    LogService::instance().w("[IncomingCall] Ablehnen fehlgeschlagen: " +
                             describe(std::current_exception()));
  }
  // Busy stays set: the screen is on its way out.
  if (isShown(self)) closeSelf();
}

void IncomingCallScreen::closeSelf() {
  if (!isShown(this)) return;
  Navigator* nav = Navigator::of(this);
  if (!nav || nav->depth() <= 1) return;
  m_phaseSub.close();
  if (nav->top() == this) {
    nav->pop();
  } else {
    nav->remove(this);
  }
}

void IncomingCallScreen::render() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const std::optional<Call>& call = m_notifier->state().call;
  std::string name;
  if (m_callerName) {
    name = *m_callerName;
  } else if (call) {
    name = call->callerId;
  }
  m_name->setFullText(QString::fromStdString(name));
  const bool video = call && call->kind == "video";
  m_kind->setText(l10n.text(video ? tid::incomingCall::videoCall : tid::incomingCall::audioCall));
  m_declineLabel->setText(l10n.text(tid::incomingCall::decline));
  m_acceptLabel->setText(l10n.text(tid::incomingCall::accept));
  m_decline->setToolTip(m_declineLabel->text());
  m_accept->setToolTip(m_acceptLabel->text());
  m_decline->setEnabled(!m_busy);
  m_accept->setEnabled(!m_busy);
  m_acceptRing->setVisible(m_busy && m_acting == m_accept);
  m_declineRing->setVisible(m_busy && m_acting == m_decline);
}

void IncomingCallScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) render();
}

void IncomingCallScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Space must not press a control the user never chose; Tab still leads to them.
  takeFocusOverPages(this);
  render();
}

QWidget* createIncomingCallScreen(ProviderContainer& container) {
  return new IncomingCallScreen(container);
}

}  // namespace varnel::ui
