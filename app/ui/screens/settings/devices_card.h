#pragma once
// Every device of the signed-in account as the server lists it: this installation's own one
// marked, devices unseen for more than 30 days flagged, any other one removable after a
// confirmation, and the way to the safety numbers of the own devices.
#include <QPushButton>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task_scope.h"
#include "models/remote_device.h"
#include "ui/screens/settings/settings_widgets.h"

namespace varnel::ui {

class DevicesCard : public SettingsCard {
 public:
  static constexpr int64_t kStaleAfterMicros = 2'592'000'000'000;  // 30 days of 24 hours

  explicit DevicesCard(ProviderContainer& container, QWidget* parent = nullptr);

  // More than 30 days between lastSeen and now (both UTC microseconds); never for the future.
  static bool isStale(int64_t lastSeenMicros, int64_t nowMicros);
  // Local time as dd.MM.yyyy HH:mm.
  static QString formatLastSeen(int64_t lastSeenMicros);
  // The display name, or the platform name when the display name is empty.
  static QString shownName(const RemoteDevice& device);
  static Icon platformIcon(const std::string& platform);

  Task<void> load();
  Task<void> confirmRemove(RemoteDevice device);

  const std::optional<std::string>& ownDeviceId() const { return m_ownId; }
  const std::vector<RemoteDevice>& devices() const { return m_devices; }
  bool loading() const { return m_loading; }
  bool failed() const { return m_failed; }
  bool removing() const { return m_removing; }
  QAbstractButton* refreshButton() const { return m_refresh; }
  QPushButton* compareButton() const { return m_compare; }
  QLabel* failureLabel() const { return m_failure; }
  // The row of a device, or null.
  QWidget* rowOf(const std::string& deviceId) const;

 protected:
  void retranslate() override;
  void restyle() override;
  void showEvent(QShowEvent* event) override;

 private:
  void rebuildRows();
  QWidget* deviceTile(const RemoteDevice& device);
  void openSafetyNumbers();
  void setRemoving(bool removing);

  QLabel* m_title = nullptr;
  QAbstractButton* m_refresh = nullptr;
  WrapTextButton* m_compare = nullptr;
  QLabel* m_explanation = nullptr;
  QWidget* m_progress = nullptr;
  QLabel* m_failure = nullptr;
  QWidget* m_rows = nullptr;
  std::optional<std::string> m_ownId;
  std::vector<RemoteDevice> m_devices;
  bool m_loading = true;
  bool m_failed = false;
  bool m_started = false;
  bool m_removing = false;
  uint64_t m_loadGeneration = 0;
  // The loads; a removal the user confirmed runs on when the card goes. Last, so it goes first.
  async::TaskScope m_loads;
};

}  // namespace varnel::ui
