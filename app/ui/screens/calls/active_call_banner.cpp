#include "ui/screens/calls/active_call_banner.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/l10n/app_localizations.h"
#include "ui/l10n/text_ids.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/call_controls.h"

namespace varnel::ui {

namespace {

constexpr int kBottomRadius = 14;
constexpr int kStateText = 14;
constexpr int kCallIcon = 16;
constexpr int kHangUpIcon = 20;
constexpr int kHangUpTarget = 32;
const QColor kPillColor(0x21, 0x21, 0x21);
const QColor kRedAccent(0xFF, 0x52, 0x52);

class CallGlyph final : public QWidget {
 public:
  explicit CallGlyph(QWidget* parent) : QWidget(parent) { setFixedSize(kCallIcon, kCallIcon); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintIcon(painter, Icon::call, QRectF(rect()), Qt::white);
  }
};

// The dark bar: square at the top, where it meets the window's edge, rounded below. A tap on it
// (outside the hang-up button, which takes its own clicks) opens the call.
class BannerPill final : public QWidget {
 public:
  BannerPill(QWidget* parent, std::function<void()> onTap)
      : QWidget(parent), m_onTap(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    QPainterPath path;
    path.moveTo(r.topLeft());
    path.lineTo(r.topRight());
    path.lineTo(r.right(), r.bottom() - kBottomRadius);
    path.quadTo(r.bottomRight(), QPointF(r.right() - kBottomRadius, r.bottom()));
    path.lineTo(r.left() + kBottomRadius, r.bottom());
    path.quadTo(r.bottomLeft(), QPointF(r.left(), r.bottom() - kBottomRadius));
    path.closeSubpath();
    painter.fillPath(path, kPillColor);
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) m_pressed = true;
    event->accept();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    const bool tap =
        m_pressed && event->button() == Qt::LeftButton && rect().contains(event->pos());
    m_pressed = false;
    event->accept();
    if (tap && m_onTap) m_onTap();
  }

 private:
  std::function<void()> m_onTap;
  bool m_pressed = false;
};

}  // namespace

ActiveCallBanner::ActiveCallBanner(ProviderContainer& container, QWidget* parent)
    : QWidget(parent), m_container(container), m_notifier(container.notifier(callUiProvider)) {
  setObjectName("activeCallBanner");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  m_pill = new BannerPill(this, [this] { openInCallScreen(); });
  m_pill->setObjectName("callBanner.pill");
  auto* row = new QHBoxLayout(m_pill);
  row->setContentsMargins(16, 4, 8, 6);
  row->setSpacing(8);
  row->addWidget(new CallGlyph(m_pill), 0, Qt::AlignVCenter);
  m_text = new QLabel(m_pill);
  m_text->setObjectName("callBanner.text");
  // The label lets taps through to the bar.
  m_text->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(m_text, 0, Qt::AlignVCenter);
  m_hangUp = new RoundCallButton(Icon::callEnd, Qt::transparent, kRedAccent, kHangUpTarget,
                                 kHangUpIcon, m_pill);
  m_hangUp->setObjectName("callBanner.hangUp");
  // The banner lies over every page, so the keyboard focus of a page that goes (a left in-call
  // screen, say) would pass on to this button, and the next Space would end the call. It takes
  // clicks only.
  m_hangUp->setFocusPolicy(Qt::NoFocus);
  row->addWidget(m_hangUp, 0, Qt::AlignVCenter);

  std::shared_ptr<CallUiNotifier> notifier = m_notifier;
  QObject::connect(m_hangUp, &QAbstractButton::clicked, this, [notifier] {
    // The banner goes when the phase is idle again.
    (void)notifier->hangUp();
  });

  m_phaseSub =
      container.listen(callUiProvider, [this](const CallUiState& before, const CallUiState& after) {
        if (before.phase != after.phase) render(after.phase);
        if (after.phase == CallPhase::connecting || after.phase == CallPhase::active) {
          m_callConnecting = true;
        } else if (after.phase == CallPhase::idle && before.phase != CallPhase::idle) {
          // A call that got as far as connecting and then failed (the relay, the connection)
          // says so, whichever screen is shown; one that never started is the starter's to
          // report.
          const bool failed = m_callConnecting && after.lastEndReason == CallEndReason::failed;
          m_callConnecting = false;
          if (failed) {
            showSnackBar(this, AppLocalizations::of(this).text(tid::incomingCall::acceptFailed));
          }
        }
      });
  // The state text has a size of its own: the text size the user chose is applied here.
  m_scaleSub = container.listen(textScaleProvider, [this](double, double) {
    applyTextSize();
    render(m_phase);
  });
  applyTextSize();
  render(m_notifier->state().phase);
}

ActiveCallBanner::~ActiveCallBanner() {
  m_phaseSub.close();
  m_scaleSub.close();
}

void ActiveCallBanner::applyTextSize() {
  m_text->setStyleSheet(
      QString("QLabel { color: white; background: transparent; font-size: %1px; }")
          .arg(scaledPixels(kStateText, m_container.read(textScaleProvider))));
}

bool ActiveCallBanner::showsFor(CallPhase phase) {
  return phase == CallPhase::outgoingRinging || phase == CallPhase::connecting ||
         phase == CallPhase::active;
}

QSize ActiveCallBanner::sizeHint() const {
  return {m_pill->sizeHint().width(), m_pill->sizeHint().height()};
}

void ActiveCallBanner::render(CallPhase phase) {
  m_phase = phase;
  // Without a localization scope above the banner the texts are German.
  const AppLocalizations& l10n = AppLocalizations::of(this);
  QString text;
  if (phase == CallPhase::outgoingRinging) text = l10n.text(tid::callBanner::ringing);
  if (phase == CallPhase::connecting) text = l10n.text(tid::callBanner::connecting);
  if (phase == CallPhase::active) text = l10n.text(tid::callBanner::connected);
  m_text->setText(text);
  m_hangUp->setToolTip(l10n.text(tid::inCall::hangUp));
  updateGeometry();
  if (showsFor(phase)) {
    show();
    raise();
  } else {
    hide();
  }
  place();
}

void ActiveCallBanner::place() {
  const QSize pill = m_pill->sizeHint();
  m_pill->setGeometry((width() - pill.width()) / 2, 0, pill.width(), pill.height());
  // Input outside the bar falls through to whatever lies below.
  setMask(QRegion(m_pill->geometry()));
}

void ActiveCallBanner::openInCallScreen() {
  Navigator* nav = navigatorKey.currentNavigator();
  if (!nav) return;
  nav->push(createInCallScreen(m_container));
}

void ActiveCallBanner::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void ActiveCallBanner::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) render(m_phase);
}

bool ActiveCallBanner::event(QEvent* event) {
  // Placed under a localization scope by the root: the texts follow its language.
  if (event->type() == QEvent::ParentChange) render(m_phase);
  return QWidget::event(event);
}

QWidget* createActiveCallSafetyNet(ProviderContainer& container) {
  return new ActiveCallBanner(container);
}

}  // namespace varnel::ui
