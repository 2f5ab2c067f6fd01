#pragma once
// The screen of a call in progress: the remote videos in a grid (or the audio view), the
// mirrored local preview of a video call, the status pill and the mute, camera and hang-up
// controls. It follows the call UI state and closes itself when the call is idle again.
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/task.h"
#include "ui/state/call_ui_notifier.h"
#include "ui/provider_container.h"

class QGridLayout;
class QLabel;
class QSpacerItem;

namespace varnel::ui {

class CallAvatar;
class ElidedLabel;
class RoundCallButton;
class ThemeWatch;
class VideoRenderer;

class InCallScreen : public QWidget {
 public:
  explicit InCallScreen(ProviderContainer& container, QWidget* parent = nullptr);
  ~InCallScreen() override;

  // The keys (user id + "|" + device id) that have a remote renderer, in the stream map's order.
  std::vector<std::string> remoteKeys() const;
  VideoRenderer* remoteRenderer(const std::string& key) const;
  VideoRenderer* localRenderer() const { return m_local; }
  // The grid's column count for this many streams.
  static int columnsFor(size_t streams);
  // The lookup of the other side's name (from the chat on the server) has ended.
  bool peerNameLookupDone() const { return m_nameLookup.isReady(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  // The screen has no back control of its own: the platform's back (the Back key, a mouse's
  // back button) leaves it while the call goes on, and the banner leads back to it.
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  bool leave();
  void start();
  void onState(const CallUiState& before, const CallUiState& after);
  void attachLocalStream();
  void syncRemoteRenderers(const RemoteStreams& streams);
  void rebuildGrid();
  void render();
  void applyColors();
  void applyTextSizes();
  void place();
  int statusTop() const;
  // The root's call banner lies over this screen and shows the call's state itself.
  bool bannerShowsState() const;
  Task<void> resolvePeerName();
  void closeSelf();

  ProviderContainer& m_container;
  std::shared_ptr<CallUiNotifier> m_notifier;
  ProviderSubscription m_stateSub;
  ProviderSubscription m_scaleSub;
  std::unique_ptr<ThemeWatch> m_themeWatch;

  struct RemoteTile {
    std::string key;
    VideoRenderer* renderer = nullptr;
    std::shared_ptr<service::MediaStream> source;
  };

  VideoRenderer* m_local = nullptr;
  std::shared_ptr<service::MediaStream> m_localSource;
  bool m_localReady = false;
  std::vector<RemoteTile> m_remote;
  // Tiles shown for keys that have no renderer yet.
  std::vector<QWidget*> m_placeholders;

  QWidget* m_grid = nullptr;
  QGridLayout* m_gridLayout = nullptr;
  QWidget* m_audioView = nullptr;
  CallAvatar* m_avatar = nullptr;
  QLabel* m_connected = nullptr;
  QLabel* m_status = nullptr;
  // Whom the call is with, once, at the top: the callee for the caller, the caller else.
  ElidedLabel* m_peerName = nullptr;
  std::optional<std::string> m_resolvedPeerName;
  bool m_calling = false;
  Task<void> m_nameLookup = Task<void>::done();
  QWidget* m_controls = nullptr;
  RoundCallButton* m_mute = nullptr;
  RoundCallButton* m_camera = nullptr;
  RoundCallButton* m_hangUp = nullptr;
  QSpacerItem* m_cameraGap = nullptr;
  bool m_cameraGapSet = false;
  bool m_closing = false;
  bool m_placedOnce = false;
};

}  // namespace varnel::ui
