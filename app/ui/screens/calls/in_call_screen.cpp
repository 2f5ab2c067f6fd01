#include "ui/screens/calls/in_call_screen.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QPointer>
#include <algorithm>
#include <exception>

#include "core/log_service.h"
#include "server/chat_service.h"
#include "storage/error_text.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/text_ids.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/calls/active_call_banner.h"
#include "ui/screens/screens.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/call_controls.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/video_renderer.h"

namespace varnel::ui {

namespace {

constexpr int kEdge = 16;
constexpr int kPreviewWidth = 100;
constexpr int kPreviewHeight = 140;
constexpr int kPreviewRadius = 12;
constexpr int kControlsBottom = 24;
constexpr int kStatusRadius = 20;
constexpr int kStatusText = 15;
constexpr int kConnectedText = 18;
constexpr int kPeerNameText = 22;
constexpr int kNameGap = 8;
constexpr int kControlIcon = 28;
constexpr int kControlDiameter = 56;
constexpr int kAvatarRadius = 64;
constexpr int kAvatarIcon = 64;
const QColor kHangUpRed(0xE5, 0x39, 0x35);
const QColor kPlaceholderTile(0x21, 0x21, 0x21);

// The banner the root lays over every route, this one too; found by name, since these widgets
// carry no meta-object of their own to find them by type.
const ActiveCallBanner* bannerOver(const QWidget* screen) {
  const QWidget* root = screen->window();
  if (!root) return nullptr;
  for (const QWidget* w : root->findChildren<QWidget*>("activeCallBanner")) {
    if (auto* banner = dynamic_cast<const ActiveCallBanner*>(w)) return banner;
  }
  return nullptr;
}

// Whom this device's call is with: the caller for a callee; for the caller the chat's other
// member, or the group by its name. Empty when the chat does not say.
std::string peerNameIn(const ChatData& chat, const Call& call, bool calling) {
  if (calling && chat.type == ChatType::group) {
    return chat.displayName.empty() ? chat.name : chat.displayName;
  }
  for (const ChatMemberProfile& member : chat.members) {
    if ((member.id == call.callerId) != calling) return member.displayName;
  }
  return {};
}

}  // namespace

InCallScreen::InCallScreen(ProviderContainer& container, QWidget* parent)
    : QWidget(parent), m_container(container), m_notifier(container.notifier(callUiProvider)) {
  setObjectName("inCallScreen");
  // A call is never hidden behind a dialog that happened to be open.
  markAboveDialogs(this);
  setFocusPolicy(Qt::StrongFocus);

  m_grid = new QWidget(this);
  m_grid->setObjectName("inCall.videoGrid");
  m_gridLayout = new QGridLayout(m_grid);
  m_gridLayout->setContentsMargins(0, 0, 0, 0);
  m_gridLayout->setSpacing(2);

  m_audioView = new QWidget(this);
  m_audioView->setObjectName("inCall.audioView");
  auto* audio = new QVBoxLayout(m_audioView);
  audio->addStretch();
  m_avatar =
      new CallAvatar(kAvatarRadius, kAvatarIcon, QColor(0x42, 0x42, 0x42), Qt::white, m_audioView);
  audio->addWidget(m_avatar, 0, Qt::AlignHCenter);
  audio->addSpacing(16);
  m_connected = new QLabel(m_audioView);
  m_connected->setObjectName("inCall.connected");
  audio->addWidget(m_connected, 0, Qt::AlignHCenter);
  audio->addStretch();

  m_local = new VideoRenderer(this);
  m_local->setObjectName("inCall.localPreview");
  m_local->setMirrored(true);
  m_local->setCover(true);
  m_local->setCornerRadius(kPreviewRadius);
  m_local->setMinimumSize(0, 0);
  m_local->setFixedSize(kPreviewWidth, kPreviewHeight);
  m_local->hide();

  m_status = new QLabel(this);
  m_status->setObjectName("inCall.status");
  m_status->setAlignment(Qt::AlignCenter);
  m_status->hide();

  // The name comes from the server and can be any length: cut at its end, whole in the tooltip.
  m_peerName = new ElidedLabel(this);
  m_peerName->setObjectName("inCall.peerName");
  m_peerName->setAlignment(Qt::AlignCenter);
  m_peerName->hide();

  m_controls = new QWidget(this);
  m_controls->setObjectName("inCall.controls");
  auto* row = new QHBoxLayout(m_controls);
  row->setContentsMargins(0, 0, 0, 0);
  m_mute = new RoundCallButton(Icon::mic, QColor(), QColor(), kControlDiameter, kControlIcon,
                               m_controls);
  m_mute->setObjectName("inCall.mute");
  m_camera = new RoundCallButton(Icon::callVideo, QColor(), QColor(), kControlDiameter,
                                 kControlIcon, m_controls);
  m_camera->setObjectName("inCall.camera");
  m_hangUp = new RoundCallButton(Icon::callEnd, kHangUpRed, Qt::white, kControlDiameter,
                                 kControlIcon, m_controls);
  m_hangUp->setObjectName("inCall.hangUp");
  // Evenly spaced: equal room before, between and after the controls.
  row->addStretch();
  row->addWidget(m_mute);
  row->addStretch();
  row->addWidget(m_camera);
  m_cameraGap = new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
  row->addSpacerItem(m_cameraGap);
  row->addWidget(m_hangUp);
  row->addStretch();

  std::shared_ptr<CallUiNotifier> notifier = m_notifier;
  QObject::connect(m_mute, &QAbstractButton::clicked, this, [notifier] { notifier->toggleMute(); });
  QObject::connect(m_camera, &QAbstractButton::clicked, this,
                   [notifier] { notifier->toggleVideo(); });
  QObject::connect(m_hangUp, &QAbstractButton::clicked, this, [notifier] {
    // The phase listener closes the screen once the call is idle again.
    (void)notifier->hangUp();
  });

  m_stateSub = container.listen(
      callUiProvider,
      [this](const CallUiState& before, const CallUiState& after) { onState(before, after); });
  m_themeWatch = std::make_unique<ThemeWatch>(container, [this] { applyColors(); });
  // The texts are drawn at sizes of their own, so the text size the user chose is applied here.
  m_scaleSub = container.listen(textScaleProvider, [this](double, double) {
    applyTextSizes();
    place();
  });
  applyColors();
  // Taken now: the end of the call forgets who placed it while the screen still shows it.
  m_calling = m_notifier->service()->isCaller();
  applyTextSizes();
  start();
  m_nameLookup = resolvePeerName();
}

Task<void> InCallScreen::resolvePeerName() {
  QPointer<InCallScreen> self(this);
  const std::optional<Call> call = m_notifier->state().call;
  if (!call) co_return;
  const bool calling = m_calling;
  const std::shared_ptr<ChatService> chats = m_container.read(chatServiceProvider);
  std::exception_ptr failure;
  try {
    ApiResult<ChatData> result = co_await chats->getChat(call->chatId);
    if (!self || !result.ok()) co_return;
    std::string name = peerNameIn(result.ok()->data, *call, calling);
    if (name.empty()) co_return;
    m_resolvedPeerName = std::move(name);
    render();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    LogService::instance().w("[InCall] Gesprächspartner nicht auflösbar: " +
                             errorTextForm(failure));
  }
}

void InCallScreen::applyTextSizes() {
  const double scale = m_container.read(textScaleProvider);
  m_connected->setStyleSheet(
      QString("color: white; font-size: %1px;").arg(scaledPixels(kConnectedText, scale)));
  m_peerName->setStyleSheet(QString("color: white; font-size: %1px; font-weight: bold;")
                                .arg(scaledPixels(kPeerNameText, scale)));
  m_status->setStyleSheet(
      QString("QLabel { color: white; background-color: rgba(40, 40, 40, 210); border-radius: "
              "%1px; padding: 0px 20px; font-size: %2px; }")
          .arg(kStatusRadius)
          .arg(scaledPixels(kStatusText, scale)));
}

InCallScreen::~InCallScreen() {
  m_stateSub.close();
  m_scaleSub.close();
  m_themeWatch.reset();
}

void InCallScreen::applyColors() {
  const ColorScheme scheme = currentTheme(m_container).colorScheme;
  m_mute->setColors(toQColor(scheme.primary), toQColor(scheme.onPrimary));
  m_camera->setColors(toQColor(scheme.primary), toQColor(scheme.onPrimary));
}

int InCallScreen::columnsFor(size_t streams) {
  if (streams <= 1) return 1;
  if (streams <= 4) return 2;
  return 3;
}

std::vector<std::string> InCallScreen::remoteKeys() const {
  std::vector<std::string> keys;
  for (const auto& tile : m_remote) keys.push_back(tile.key);
  return keys;
}

VideoRenderer* InCallScreen::remoteRenderer(const std::string& key) const {
  for (const auto& tile : m_remote) {
    if (tile.key == key) return tile.renderer;
  }
  return nullptr;
}

void InCallScreen::start() {
  // The renderers of this toolkit are ready as soon as they exist.
  m_localReady = true;
  attachLocalStream();
  syncRemoteRenderers(m_notifier->state().remoteStreams);
  render();
}

void InCallScreen::onState(const CallUiState& before, const CallUiState& after) {
  if (m_closing) return;
  if (before.phase != after.phase) {
    attachLocalStream();
    if (after.phase == CallPhase::idle) {
      closeSelf();
      return;
    }
  }
  if (before.remoteStreams != after.remoteStreams) syncRemoteRenderers(after.remoteStreams);
  render();
}

void InCallScreen::attachLocalStream() {
  if (!m_localReady) return;
  std::shared_ptr<service::MediaStream> stream = m_notifier->service()->localStream();
  if (stream == m_localSource) return;
  m_localSource = stream;
  m_local->setStream(stream);
}

void InCallScreen::syncRemoteRenderers(const RemoteStreams& streams) {
  std::vector<RemoteTile> next;
  for (const auto& [key, stream] : streams) {
    auto it = std::find_if(m_remote.begin(), m_remote.end(),
                           [&key = key](const RemoteTile& t) { return t.key == key; });
    RemoteTile tile;
    if (it != m_remote.end()) {
      tile = std::move(*it);
      m_remote.erase(it);
    } else {
      tile.key = key;
      tile.renderer = new VideoRenderer(m_grid);
      tile.renderer->setObjectName(QString::fromStdString("inCall.remote." + key));
      tile.renderer->setCover(true);
      tile.renderer->setMinimumSize(0, 0);
    }
    if (tile.source != stream) {
      tile.source = stream;
      tile.renderer->setStream(stream);
    }
    next.push_back(std::move(tile));
  }
  // What is left belongs to keys that are gone from the map.
  for (RemoteTile& gone : m_remote) delete gone.renderer;
  m_remote = std::move(next);
  if (isShown(this)) rebuildGrid();
}

void InCallScreen::rebuildGrid() {
  while (QLayoutItem* item = m_gridLayout->takeAt(0)) delete item;
  for (QWidget* p : m_placeholders) delete p;
  m_placeholders.clear();
  for (int i = 0; i < m_gridLayout->rowCount(); ++i) m_gridLayout->setRowStretch(i, 0);
  for (int i = 0; i < m_gridLayout->columnCount(); ++i) m_gridLayout->setColumnStretch(i, 0);

  const RemoteStreams& streams = m_notifier->state().remoteStreams;
  const int columns = columnsFor(streams.size());
  int index = 0;
  for (const auto& entry : streams) {
    QWidget* tile = remoteRenderer(entry.first);
    if (!tile) {
      auto* placeholder = new QWidget(m_grid);
      placeholder->setObjectName("inCall.placeholderTile");
      placeholder->setAutoFillBackground(true);
      QPalette pal = placeholder->palette();
      pal.setColor(QPalette::Window, kPlaceholderTile);
      placeholder->setPalette(pal);
      m_placeholders.push_back(placeholder);
      tile = placeholder;
    }
    const int r = index / columns;
    const int c = index % columns;
    m_gridLayout->addWidget(tile, r, c);
    m_gridLayout->setRowStretch(r, 1);
    m_gridLayout->setColumnStretch(c, 1);
    tile->show();
    ++index;
  }
}

void InCallScreen::render() {
  if (m_closing) return;
  const CallUiState& state = m_notifier->state();
  const AppLocalizations& l10n = AppLocalizations::of(this);
  const bool video = state.call && state.call->kind == "video";

  m_grid->setVisible(video);
  m_audioView->setVisible(!video);
  m_local->setVisible(video && m_localReady);
  m_connected->setText(l10n.text(tid::inCall::connected));
  m_connected->setVisible(state.phase == CallPhase::active);

  QString status;
  if (state.phase == CallPhase::outgoingRinging) status = l10n.text(tid::inCall::ringing);
  if (state.phase == CallPhase::connecting) status = l10n.text(tid::inCall::connecting);
  m_status->setText(status);
  // The banner above says the same in the same phases: said once is enough.
  m_status->setVisible(!status.isEmpty() && !bannerShowsState());

  std::string peer;
  if (m_resolvedPeerName) {
    peer = *m_resolvedPeerName;
  } else if (state.call && !m_calling) {
    // Until the chat says better, a caller is named by the id the call carries.
    peer = state.call->callerId;
  }
  m_peerName->setFullText(QString::fromStdString(peer));
  m_peerName->setVisible(!peer.empty());

  m_mute->setShownIcon(state.muted ? Icon::micOff : Icon::mic);
  m_mute->setToolTip(l10n.text(state.muted ? tid::inCall::unmute : tid::inCall::mute));
  m_mute->setAccessibleName(m_mute->toolTip());
  if (m_camera->isVisibleTo(this) != video || !m_cameraGapSet) {
    m_camera->setVisible(video);
    // Without the camera its gap goes too, so the other controls stay evenly spaced.
    m_cameraGap->changeSize(0, 0, video ? QSizePolicy::Expanding : QSizePolicy::Fixed,
                            QSizePolicy::Minimum);
    m_controls->layout()->invalidate();
    m_cameraGapSet = true;
  }
  m_camera->setShownIcon(state.videoEnabled ? Icon::callVideo : Icon::callVideoOff);
  m_camera->setToolTip(
      l10n.text(state.videoEnabled ? tid::inCall::cameraOff : tid::inCall::cameraOn));
  m_camera->setAccessibleName(m_camera->toolTip());
  m_hangUp->setToolTip(l10n.text(tid::inCall::hangUp));
  m_hangUp->setAccessibleName(m_hangUp->toolTip());
  place();
  update();
}

void InCallScreen::place() {
  const QRect body = rect();
  m_grid->setGeometry(body);
  m_audioView->setGeometry(body);
  m_local->move(width() - kEdge - kPreviewWidth, kEdge);
  m_status->adjustSize();
  // The pill's height is twice its corner radius, unless the largest text needs more.
  const int pillHeight = std::max(2 * kStatusRadius, m_status->sizeHint().height());
  m_status->resize(std::max(m_status->width(), pillHeight), pillHeight);
  int top = statusTop();
  if (m_peerName->isVisibleTo(this)) {
    // Clear of the local preview at the top right, and as far from the left edge.
    const int room = std::max(0, width() - 2 * (2 * kEdge + kPreviewWidth));
    const int nameWidth = std::min(room, m_peerName->sizeHint().width());
    m_peerName->setGeometry((width() - nameWidth) / 2, top, nameWidth,
                            m_peerName->sizeHint().height());
    top += m_peerName->height() + kNameGap;
  }
  m_status->move((width() - m_status->width()) / 2, top);
  const int controlsHeight = m_controls->sizeHint().height();
  m_controls->setGeometry(0, height() - kControlsBottom - controlsHeight, width(), controlsHeight);
  m_local->raise();
  m_peerName->raise();
  m_status->raise();
  m_controls->raise();
}

int InCallScreen::statusTop() const {
  // The call banner lies over every route, this one too, at the same top centre: what this
  // screen shows at the top goes below it, so neither covers the other.
  // Pages fill the navigator under the banner, so the banner's own height is what counts (this
  // page may be sliding in while it is placed).
  int top = kEdge;
  if (const ActiveCallBanner* banner = bannerOver(this)) {
    top = std::max(top, banner->sizeHint().height() + kEdge / 2);
  }
  return top;
}

bool InCallScreen::bannerShowsState() const { return bannerOver(this) != nullptr; }

void InCallScreen::closeSelf() {
  if (m_closing) return;
  Navigator* nav = Navigator::of(this);
  if (!nav || nav->depth() <= 1 || !isShown(this)) return;
  m_closing = true;
  m_stateSub.close();
  if (nav->top() == this) {
    nav->pop();
  } else {
    nav->remove(this);
  }
}

void InCallScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void InCallScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) render();
}

void InCallScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Space must not press a control the user never chose; Tab still leads to them.
  takeFocusOverPages(this);
  // The language is known only once the screen sits below a localization scope.
  rebuildGrid();
  render();
  if (!m_placedOnce) {
    m_placedOnce = true;
    // A call can end while the screen that shows it is on its way (the start of a call returns
    // normally when the call ended meanwhile): no phase change would come to close it then.
    afterNextFrame(this, [this] {
      if (m_notifier->state().phase == CallPhase::idle) closeSelf();
    });
  }
}

bool InCallScreen::leave() {
  Navigator* nav = Navigator::of(this);
  if (m_closing || !nav || nav->top() != this) return false;
  return nav->pop();
}

void InCallScreen::keyPressEvent(QKeyEvent* event) {
  // The screen has no back control: Escape (or a keyboard's Back key) leaves it, the call goes
  // on and the banner leads back.
  if ((event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) && leave()) return;
  QWidget::keyPressEvent(event);
}

void InCallScreen::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::BackButton && leave()) return;
  QWidget::mousePressEvent(event);
}

void InCallScreen::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
}

QWidget* createInCallScreen(ProviderContainer& container) { return new InCallScreen(container); }

}  // namespace varnel::ui
