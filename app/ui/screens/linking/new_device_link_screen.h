#pragma once
// The receiving half of device linking: creates a short-lived link session, shows the one-time
// code as a QR code and as text, waits for the old device's sealed answer and imports the old
// device's public authorization, then lets the paused bootstrap finish. The ephemeral secrets
// live only here and are zeroed on every way out.
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/async/task.h"
#include "core/async/timers.h"
#include "core/encoding.h"
#include "crypto/pq_kem.h"
#include "ui/provider_container.h"
#include "ui/widgets/current_theme.h"

class QVBoxLayout;
class QLabel;
class QPushButton;

namespace varnel::ui {

enum class LinkPhase { creating, waiting, importing, success, error, expired };

// Runs its action when the scope ends, whichever way: return, exception, or the destruction of
// a suspended coroutine frame. Both halves of the link zero the secrets they hold in locals
// through it, so no way out leaves one behind.
template <typename F>
class OnScopeExit {
 public:
  explicit OnScopeExit(F action) : m_action(std::move(action)) {}
  ~OnScopeExit() { m_action(); }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  F m_action;
};

class DeviceLinkNewDeviceScreen : public QWidget {
 public:
  static constexpr int64_t kValidityMicros = 600'000'000;
  static constexpr int64_t kPollMs = 2000;
  static constexpr int64_t kTickMs = 1000;

  DeviceLinkNewDeviceScreen(ProviderContainer& container, std::string userId, bool fromSuggestion,
                            QWidget* parent = nullptr);
  ~DeviceLinkNewDeviceScreen() override;

  Task<void> start();
  void startTicking();
  void startPolling();
  Task<void> poll();
  Task<void> importBundle(std::string ciphertext, std::string answer, std::string nonce);
  void clearSecrets();
  // The back action: false while the import runs (the page stays), else the leave handling ran.
  bool handleLeave();

  LinkPhase phase() const { return m_phase; }
  const std::optional<QString>& errorText() const { return m_error; }
  const std::optional<std::string>& code() const { return m_code; }
  bool hasSecrets() const { return m_x25519Secret.has_value() || m_kemPair.has_value(); }
  int64_t remainingSeconds() const { return m_remainingMicros / 1'000'000; }
  bool polling() const { return m_pollTimer && m_pollTimer->active(); }
  bool ticking() const { return m_tickTimer && m_tickTimer->active(); }
  // The validity line for a remaining time in whole seconds.
  QString validityText(int64_t seconds) const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void setPhase(LinkPhase phase);
  void render();
  void tick();
  void goBack();

  ProviderContainer& m_container;
  const std::string m_userId;
  const bool m_fromSuggestion;
  LinkPhase m_phase = LinkPhase::creating;
  std::optional<QString> m_error;
  std::optional<std::string> m_code;
  std::optional<Bytes> m_x25519Secret;
  std::optional<KemKeyPair> m_kemPair;
  std::optional<Bytes> m_bundle;
  std::optional<int64_t> m_expiryMicros;
  std::unique_ptr<async::TimerHandle> m_pollTimer;
  std::unique_ptr<async::TimerHandle> m_tickTimer;
  int64_t m_remainingMicros = kValidityMicros;
  bool m_leaveHandled = false;
  // Bumped by every start(), so an answer for an older session is dropped.
  uint64_t m_generation = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

  // Colours of marks and chips follow the scheme and mode.
  std::unique_ptr<ThemeWatch> m_themeWatch;
  QLabel* m_title = nullptr;
  QPushButton* m_back = nullptr;
  QWidget* m_content = nullptr;
  QVBoxLayout* m_column = nullptr;
  QLabel* m_validity = nullptr;
};

}  // namespace varnel::ui
