#pragma once
// Shared by the two halves of the call session.
#include <stdexcept>

namespace varnel::detail {

// Work of a call that ended while it was waiting (for the capture, the relay credentials, a new
// connection): it stops without touching the next call and without counting as a failure.
class CallEndedMeanwhile : public std::runtime_error {
 public:
  CallEndedMeanwhile() : std::runtime_error("call ended meanwhile") {}
};

}  // namespace varnel::detail
