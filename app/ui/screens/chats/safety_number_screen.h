#pragma once
// The safety numbers of every device of one user that has a usable identity record: each as
// digits and as a QR code, with copying, the verified switch and the acceptance of a changed
// key. Numbers and trust records come from the identity trust service; nothing cryptographic is
// computed here.
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "e2ee/identity_trust_service.h"
#include "ui/provider_container.h"

class QVBoxLayout;

namespace varnel::ui {

class SafetyNumberScreen : public QWidget {
 public:
  SafetyNumberScreen(ProviderContainer& container, std::string userId, std::string title,
                     QWidget* parent = nullptr);

  // Reads the devices and their labels again and redraws.
  Task<void> load();
  Task<void> toggleVerified(DeviceTrust device, bool verified);
  Task<void> acceptChange(DeviceTrust device);
  // The display name of the device, else its id cut to 8 characters and "…".
  QString labelFor(const std::string& deviceId) const;

  bool isLoadingState() const { return m_loading; }
  // Whether the page shows the signed-in user's own devices (known once the list is loaded).
  bool showsOwnDevices() const { return m_ownDevices; }
  const std::vector<DeviceTrust>& devices() const { return m_devices; }

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();
  void fitHeight();
  QWidget* buildSection(const DeviceTrust& device, bool showHeader);

  ProviderContainer& m_container;
  const std::string m_userId;
  const std::string m_title;
  std::vector<DeviceTrust> m_devices;
  std::map<std::string, std::string> m_labels;
  bool m_loading = true;
  // For the own account when no device could be listed: how many devices besides this one the
  // account has (unknown when the lookup failed).
  std::optional<size_t> m_otherOwnDevices;
  bool m_ownDevices = false;
  QVBoxLayout* m_column = nullptr;
  QWidget* m_content = nullptr;
  QWidget* m_host = nullptr;
};

}  // namespace varnel::ui
