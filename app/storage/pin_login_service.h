#pragma once
// Sign-in again with a short PIN: the account's e-mail in plain text and its password sealed
// under a key stretched from the PIN, both in the settings box. Five wrong PINs in a row wipe
// the data, which bounds the guesses at a short PIN.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/async/task.h"
#include "core/encoding.h"

namespace varnel {

class SodiumProvider;
class StorageService;

// A wrong PIN with attempts left before the data are wiped (1 to 4).
class PinLoginWrongPinException : public std::runtime_error {
 public:
  explicit PinLoginWrongPinException(int remainingAttempts)
      : std::runtime_error("PinLoginWrongPinException: " + std::to_string(remainingAttempts) +
                           " attempts left"),
        m_remainingAttempts(remainingAttempts) {}
  int remainingAttempts() const { return m_remainingAttempts; }

 private:
  int m_remainingAttempts;
};

// The last allowed wrong PIN: the PIN-login data are gone.
class PinLoginLockedOutException : public std::runtime_error {
 public:
  PinLoginLockedOutException() : std::runtime_error("PinLoginLockedOutException") {}
};

class PinLoginService {
 public:
  static constexpr int kMaxAttempts = 5;
  static constexpr int64_t kDefaultPinLength = 4;
  static constexpr const char* kNotSetUpText = "PIN-Login ist nicht eingerichtet.";

  PinLoginService(std::shared_ptr<SodiumProvider> sodium, std::shared_ptr<StorageService> storage);

  Task<void> setup(std::string email, std::string password, std::string pin);
  // (email, password); StateError kNotSetUpText without data, PinLoginWrongPinException or
  // PinLoginLockedOutException for a PIN that does not open the password.
  Task<std::pair<std::string, std::string>> unlock(std::string pin);
  Task<void> clear();
  Task<int64_t> savedPinLength();
  Task<std::optional<std::string>> savedEmail();

 private:
  Task<Bytes> stretchPin(const std::string& pin, Bytes salt);

  std::shared_ptr<SodiumProvider> m_sodium;
  std::shared_ptr<StorageService> m_storage;
};

}  // namespace varnel
