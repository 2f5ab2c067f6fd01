#pragma once
// The desktop's Secret Service (org.freedesktop.secrets, e.g. GNOME Keyring) through QtKeychain.
// Every job runs under a timeout, since a locked keyring may wait for a prompt forever. When no
// Secret Service is on the session bus (or there is no session bus), the answer is the
// PlatformException whose details are kMissingSecretServiceStatus, on which App switches to the
// file keychain.
#include <optional>
#include <string>

#include "engine/channels.h"

namespace varnel::host {

// The status App treats as "this keychain is not available to us, use the file keychain".
inline constexpr int kMissingSecretServiceStatus = -34018;
inline constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

class SecretServiceKeychain {
 public:
  explicit SecretServiceKeychain(int timeoutMs = 10000) : m_timeoutMs(timeoutMs) {}

  // None for a missing entry.
  Task<std::optional<std::string>> read(std::string service, std::string account) const;
  Task<void> write(std::string service, std::string account, std::string value) const;
  // Deleting a missing entry succeeds.
  Task<void> remove(std::string service, std::string account) const;

  // Whether the session bus is reachable and the Secret Service owns (or can be started on)
  // its name.
  static Task<bool> isAvailable();

 private:
  int m_timeoutMs;
};

}  // namespace varnel::host
