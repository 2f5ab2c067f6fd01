#include "storage/pin_login_service.h"

#include <QThreadPool>
#include <algorithm>
#include <exception>
#include <memory>

#include "core/async/async.h"
#include "core/async/worker_pool.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "crypto/sodium_provider.h"
#include "storage/storage_service.h"

namespace varnel {

namespace {

// UTF-16 code units of valid UTF-8: one per sequence, two for those beyond the basic plane.
int64_t utf16Length(std::string_view text) {
  int64_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

}  // namespace

Task<Bytes> PinLoginService::stretchPin(const std::string& pin, Bytes salt) {
  // Argon2id takes long enough to freeze the window: it runs beside the event loop, on a copy
  // of the PIN that is wiped once the worker is done with it.
  std::shared_ptr<std::string> secret(new std::string(pin), [](std::string* p) {
    secureWipe(*p);
    delete p;
  });
  std::shared_ptr<SodiumProvider> sodium = m_sodium;
  co_return co_await async::onPool(
      *QThreadPool::globalInstance(),
      [sodium, secret, salt = std::move(salt)] { return sodium->derivePinKey(*secret, salt); });
}

PinLoginService::PinLoginService(std::shared_ptr<SodiumProvider> sodium,
                                 std::shared_ptr<StorageService> storage)
    : m_sodium(std::move(sodium)), m_storage(std::move(storage)) {}

Task<void> PinLoginService::setup(std::string email, std::string password, std::string pin) {
  m_sodium->init();
  const Bytes salt = m_sodium->randomBytes(m_sodium->pinSaltBytes());
  Bytes key = co_await stretchPin(pin, salt);
  const Bytes nonce = m_sodium->randomSecretBoxNonce();
  const Bytes sealed = m_sodium->secretBoxEncrypt(asBytes(password), nonce, key);
  secureWipe(key);
  secureWipe(password);
  const int64_t pinLength = utf16Length(pin);
  secureWipe(pin);

  // The settings box has no transactions, so the order of the writes is what an interrupted
  // set-up leaves behind. The old set goes first (its e-mail before anything else); the length
  // and a zero counter precede the new set, whose ciphertext completes it. Any prefix of these
  // writes therefore reads as no PIN login, or as the complete new one, never as a mix that
  // turns the right PIN into a wrong one.
  co_await m_storage->clearPinLoginData();
  co_await m_storage->settings().write(StorageService::settingsKey(settings_key::kPinLoginLength),
                                       StorageService::encodeDecimal(pinLength));
  co_await m_storage->savePinLoginFailedAttempts(0);
  co_await m_storage->savePinLoginData(base64Encode(sealed), std::move(email), base64Encode(nonce),
                                       pinLength, base64Encode(salt));
}

Task<std::pair<std::string, std::string>> PinLoginService::unlock(std::string pin) {
  std::optional<StorageService::PinLoginData> data = co_await m_storage->loadPinLoginData();
  if (!data) throw StateError(kNotSetUpText);
  // A lock-out whose wipe failed: no more guesses, only the wipe again.
  if (co_await m_storage->loadPinLoginFailedAttempts() >= kMaxAttempts) {
    secureWipe(pin);
    co_await clear();
    throw PinLoginLockedOutException();
  }
  m_sodium->init();

  std::optional<std::string> password;
  try {
    const Bytes salt = base64Decode(data->salt);
    Bytes key = co_await stretchPin(pin, salt);
    Bytes plain;
    try {
      plain = m_sodium->secretBoxDecrypt(base64Decode(data->ciphertext), base64Decode(data->nonce),
                                         key);
    } catch (...) {
      secureWipe(key);
      throw;
    }
    secureWipe(key);
    std::string text = toString(plain);
    secureWipe(plain);
    if (isValidUtf8(text)) {
      password = std::move(text);
    } else {
      secureWipe(text);
    }
  } catch (const std::exception&) {
    // A damaged record counts like a wrong PIN: it can never open, and the wipe clears it.
  }
  secureWipe(pin);

  if (password) {
    co_await m_storage->savePinLoginFailedAttempts(0);
    co_return std::pair<std::string, std::string>(std::move(data->email), std::move(*password));
  }
  // A damaged negative counter must not buy extra guesses.
  const int64_t failures =
      std::max<int64_t>(co_await m_storage->loadPinLoginFailedAttempts(), 0) + 1;
  if (failures >= kMaxAttempts) {
    // Counted first: when the wipe fails, the count keeps the lock-out until a wipe succeeds.
    co_await m_storage->savePinLoginFailedAttempts(failures);
    co_await clear();
    throw PinLoginLockedOutException();
  }
  co_await m_storage->savePinLoginFailedAttempts(failures);
  throw PinLoginWrongPinException(static_cast<int>(kMaxAttempts - failures));
}

Task<void> PinLoginService::clear() { co_await m_storage->clearPinLoginData(); }

Task<int64_t> PinLoginService::savedPinLength() {
  auto data = co_await m_storage->loadPinLoginData();
  co_return data ? data->pinLength : kDefaultPinLength;
}

Task<std::optional<std::string>> PinLoginService::savedEmail() {
  auto data = co_await m_storage->loadPinLoginData();
  if (!data) co_return std::nullopt;
  co_return std::move(data->email);
}

}  // namespace varnel
