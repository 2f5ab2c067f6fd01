/*
 * Renders a frame as text for people to read; a deletion frame omits value and offset, and an
 * unset length prints as "null".
 */
#include "kest/frame.h"

namespace varnel::kest {

std::string Frame::toString() const {
  const std::string len = length ? std::to_string(*length) : "null";
  if (deleted) return "Frame.deleted(key: " + keyToString(key) + ", length: " + len + ")";
  return "Frame(key: " + keyToString(key) + ", value: " + value.toString() + ", length: " + len +
         ", offset: " + std::to_string(offset) + ")";
}

}  // namespace varnel::kest
