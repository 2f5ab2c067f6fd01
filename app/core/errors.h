#pragma once
// Error types with fixed texts, shared by every layer. what() is the message alone; toString()
// gives the prefixed form that logs and screens show.
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace varnel {

// Misuse: an operation called in a state that does not allow it.
class StateError : public std::logic_error {
 public:
  explicit StateError(const std::string& message) : std::logic_error(message) {}
  std::string toString() const { return "Bad state: " + std::string(what()); }
};

// An invalid argument; `name` is the parameter it concerns, when known.
class ArgumentError : public std::invalid_argument {
 public:
  explicit ArgumentError(const std::string& message, std::string name = {})
      : std::invalid_argument(message), m_name(std::move(name)) {}
  const std::string& name() const { return m_name; }
  std::string toString() const {
    std::string s = "Invalid argument";
    if (!m_name.empty()) s += " (" + m_name + ")";
    return s + ": " + what();
  }

 private:
  std::string m_name;
};

// A value outside its allowed range (most often a byte string of the wrong length); carries the
// offending value so the message can read "... but was" followed by it.
class RangeError : public ArgumentError {
 public:
  RangeError(const std::string& message, std::string name, std::optional<int64_t> value = {})
      : ArgumentError(message, std::move(name)), m_value(value) {}
  std::optional<int64_t> value() const { return m_value; }
  std::string toString() const {
    std::string s = "RangeError";
    if (!name().empty()) s += " (" + name() + ")";
    s += ": ";
    s += what();
    if (m_value) s += " " + std::to_string(*m_value);
    return s;
  }

  // The check every fixed-size key, nonce, salt and signature goes through.
  static void checkLength(size_t actual, size_t allowed, const std::string& name) {
    if (actual != allowed) {
      throw RangeError("Only allowed value is " + std::to_string(allowed) + ", but was", name,
                       static_cast<int64_t>(actual));
    }
  }

 private:
  std::optional<int64_t> m_value;
};

// Malformed input (wire frames, stored records, encodings).
class FormatError : public std::runtime_error {
 public:
  explicit FormatError(const std::string& message) : std::runtime_error(message) {}
  std::string toString() const { return "FormatException: " + std::string(what()); }
};

// A JSON value of the wrong type where a record expects another.
class TypeError : public std::runtime_error {
 public:
  explicit TypeError(const std::string& message) : std::runtime_error(message) {}
  std::string toString() const { return "TypeError: " + std::string(what()); }
};

// A failed libsodium call (forged or damaged input, a low-order point, no memory for Argon2id).
class CryptoFailure : public std::runtime_error {
 public:
  CryptoFailure() : std::runtime_error(kText) {}
  static constexpr const char* kText = "A low-level libsodium operation has failed";
};

// The cryptographic core's error for misuse that is not a library failure.
class CryptoException : public std::runtime_error {
 public:
  explicit CryptoException(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
  std::string toString() const { return "CryptoException: " + std::string(what()); }
};

// A message of this account sent by another of its devices, which this device cannot open (no
// envelope for it) and has not kept in its own cache: forward secrecy means it is gone here.
class OwnMessageNotCachedError : public std::runtime_error {
 public:
  explicit OwnMessageNotCachedError(const std::string& message) : std::runtime_error(message) {}
  std::string toString() const { return "OwnMessageNotCachedError: " + std::string(what()); }
};

// The message of a caught failure, for a log line; "unknown error" for a non-standard one.
inline std::string exceptionMessage(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace varnel
