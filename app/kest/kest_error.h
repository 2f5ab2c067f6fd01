#pragma once
// Errors raised by the box store engine itself. Platform failures (file system, argument checks)
// pass through as their own types.
#include <stdexcept>
#include <string>

namespace varnel::kest {

class KestError : public std::runtime_error {
 public:
  explicit KestError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
  std::string toString() const { return "KestError: " + std::string(what()); }
};

// A stored number that cannot become an integer (not finite, or beyond 64 bits).
class ConversionError : public std::runtime_error {
 public:
  explicit ConversionError(const std::string& message) : std::runtime_error(message) {}
  std::string toString() const { return "Unsupported operation: " + std::string(what()); }
};

}  // namespace varnel::kest
