#pragma once
// The sending half of device linking, on a device that is set up and signed in: takes the code
// the new device shows (scanned or typed), checks that the session's ephemeral keys are the ones
// the code commits to, runs the hybrid key agreement and delivers this device's public
// authorization sealed under the link key.
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "ui/code_scanner_client.h"
#include "ui/provider_container.h"

class QLineEdit;
class QLabel;
class QVBoxLayout;
class QStackedLayout;

namespace varnel::ui {

class VideoRenderer;

class DeviceLinkOldDeviceScreen : public QWidget {
 public:
  // success: this device's half is done, the server holds the sealed bundle; whether the new
  // device could open it shows only on the new device.
  enum class Phase { input, verifying, success, error };

  explicit DeviceLinkOldDeviceScreen(ProviderContainer& container, QWidget* parent = nullptr);
  ~DeviceLinkOldDeviceScreen() override;

  void openScanner();
  void closeScanner();
  // The raw texts of the codes of one capture, first one first.
  void onDetect(const std::vector<std::string>& capture);
  Task<void> submitManual();
  Task<void> submit(std::string code);

  Phase phase() const { return m_phase; }
  const std::optional<QString>& errorText() const { return m_error; }
  bool scannerShown() const { return m_scannerShown; }
  bool hasScanner() const { return m_scanner != nullptr; }
  QLineEdit* codeField() const { return m_field; }
  // The camera picture with its reticle and, on camera trouble, the problem's text.
  VideoRenderer* scannerView() const { return m_preview; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void setPhase(Phase phase);
  void render();
  QWidget* buildForm();

  ProviderContainer& m_container;
  std::unique_ptr<service::CodeScannerClient> m_scanner;
  bool m_scannerShown = false;
  bool m_detectionHandled = false;
  Phase m_phase = Phase::input;
  std::optional<QString> m_error;
  std::optional<service::CameraProblem> m_cameraProblem;

  QLabel* m_title = nullptr;
  QWidget* m_backButton = nullptr;
  QWidget* m_closeScanner = nullptr;
  QStackedLayout* m_pages = nullptr;
  QWidget* m_formPage = nullptr;
  VideoRenderer* m_preview = nullptr;
  QWidget* m_reticle = nullptr;
  QLabel* m_scannerStatus = nullptr;
  QWidget* m_content = nullptr;
  QVBoxLayout* m_column = nullptr;
  QLineEdit* m_field = nullptr;
};

}  // namespace varnel::ui
