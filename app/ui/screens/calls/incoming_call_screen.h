#pragma once
// The full-screen prompt while this device rings: who calls, audio or video, decline and accept.
// It closes itself when the ringing ends without an answer here, and after a successful accept
// hands over to the in-call screen.
#include <QColor>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "ui/state/call_ui_notifier.h"
#include "ui/provider_container.h"

class QLabel;

namespace varnel::ui {

class CallAvatar;
class ElidedLabel;
class ThemeWatch;
class RoundCallButton;

class IncomingCallScreen : public QWidget {
 public:
  explicit IncomingCallScreen(ProviderContainer& container, QWidget* parent = nullptr);
  ~IncomingCallScreen() override;

  bool busy() const { return m_busy; }
  // The look-up of the caller's display name has ended (with or without a name).
  bool callerNameLookupDone() const { return m_nameLookup.isReady(); }

  Task<void> accept();
  Task<void> decline();

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  Task<void> resolveCallerName();
  void render();
  void applyColors();
  void closeSelf();

  ProviderContainer& m_container;
  std::shared_ptr<CallUiNotifier> m_notifier;
  ProviderSubscription m_phaseSub;
  std::unique_ptr<ThemeWatch> m_themeWatch;
  bool m_busy = false;
  QColor m_surface;
  std::optional<std::string> m_callerName;
  Task<void> m_nameLookup = Task<void>::done();

  CallAvatar* m_avatar = nullptr;
  ElidedLabel* m_name = nullptr;
  QLabel* m_kind = nullptr;
  RoundCallButton* m_decline = nullptr;
  RoundCallButton* m_accept = nullptr;
  QLabel* m_declineLabel = nullptr;
  QLabel* m_acceptLabel = nullptr;
  // The acting button's progress ring, laid over its disc.
  QWidget* m_acceptRing = nullptr;
  QWidget* m_declineRing = nullptr;
  QWidget* m_acting = nullptr;
};

}  // namespace varnel::ui
