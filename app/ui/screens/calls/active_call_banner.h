#pragma once
// The small banner over every route while this device's call rings out, connects or runs: the
// call's state and a hang-up button; a tap elsewhere on it opens an in-call screen. The root lays
// it over its navigator across the whole width; only the pill itself takes input, so the pages
// and dialogs beside it still get their clicks.
#include <QWidget>
#include <memory>

#include "ui/state/call_ui_notifier.h"
#include "ui/provider_container.h"

class QLabel;

namespace varnel::ui {

class RoundCallButton;

class ActiveCallBanner : public QWidget {
 public:
  explicit ActiveCallBanner(ProviderContainer& container, QWidget* parent = nullptr);
  ~ActiveCallBanner() override;

  // The visible bar, in this widget's coordinates.
  QWidget* pill() const { return m_pill; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  static bool showsFor(CallPhase phase);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void render(CallPhase phase);
  void applyTextSize();
  void place();
  void openInCallScreen();

  ProviderContainer& m_container;
  std::shared_ptr<CallUiNotifier> m_notifier;
  ProviderSubscription m_phaseSub;
  ProviderSubscription m_scaleSub;
  CallPhase m_phase = CallPhase::idle;
  // The call now ending got as far as connecting.
  bool m_callConnecting = false;

  QWidget* m_pill = nullptr;
  QLabel* m_text = nullptr;
  RoundCallButton* m_hangUp = nullptr;
};

}  // namespace varnel::ui
