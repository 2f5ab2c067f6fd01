#pragma once
// The row of status controls in the app bars of the home and login screens, left to right: the
// diagnostics log upload (only while the server's policy allows it), the notice of an offered
// update, and the connection indicator.
#include <QPointer>
#include <QWidget>

#include "core/async/task.h"
#include "ui/provider_container.h"
#include "ui/widgets/current_theme.h"

namespace varnel::ui {

class ConnectionIndicator;
class IconButton;
class ProgressRing;

class AppStatusBar : public QWidget {
 public:
  static constexpr int kIconSize = 18;

  explicit AppStatusBar(ProviderContainer& container, QWidget* parent = nullptr);
  ~AppStatusBar() override;

  // Sends the redacted process log to the server and reports the outcome in a snack bar. Does
  // nothing while an upload runs. A failure other than the upload's own is not handled here:
  // it ends the task, and the flag is cleared all the same.
  Task<void> uploadLog();
  bool uploading() const { return m_uploading; }

  // Null while hidden by the policy or when no update is offered.
  IconButton* logButton() const;
  ProgressRing* uploadSpinner() const;
  IconButton* updateButton() const;
  ConnectionIndicator* indicator() const { return m_indicator; }

 protected:
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void setUploading(bool uploading);

  ProviderContainer& m_container;
  ThemeData m_theme;
  bool m_uploading = false;
  IconButton* m_logButton = nullptr;
  ProgressRing* m_spinner = nullptr;
  QWidget* m_logGap = nullptr;
  IconButton* m_updateButton = nullptr;
  QWidget* m_updateGap = nullptr;
  ConnectionIndicator* m_indicator = nullptr;
  ProviderSubscription m_policySub;
  ProviderSubscription m_updateSub;
  ThemeWatch m_themeWatch;
};

}  // namespace varnel::ui
