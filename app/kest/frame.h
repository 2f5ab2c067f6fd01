#pragma once
// One key-value record of a box, as it sits in the key index and in the box file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kest/value.h"

namespace varnel::kest {

// Type bytes of the box file format.
namespace type_id {
inline constexpr uint8_t kNull = 0;
inline constexpr uint8_t kInt = 1;
inline constexpr uint8_t kDouble = 2;
inline constexpr uint8_t kBool = 3;
inline constexpr uint8_t kString = 4;
inline constexpr uint8_t kByteList = 5;
inline constexpr uint8_t kIntList = 6;
inline constexpr uint8_t kDoubleList = 7;
inline constexpr uint8_t kBoolList = 8;
inline constexpr uint8_t kStringList = 9;
inline constexpr uint8_t kList = 10;
inline constexpr uint8_t kMap = 11;
inline constexpr uint8_t kKestList = 12;

inline constexpr uint8_t kIntKey = 0;
inline constexpr uint8_t kStringKey = 1;
}  // namespace type_id

// Values nest at most this deep, in both directions: deeper input would exhaust the stack.
inline constexpr int kMaxValueDepth = 512;

struct Frame {
  Key key;
  Value value;  // null for a deletion frame
  bool deleted = false;
  std::optional<int64_t> length;  // encoded size; none until written or read
  int64_t offset = -1;            // position in the box file; -1 until written

  static Frame live(Key key, Value value) {
    Frame f;
    f.key = std::move(key);
    f.value = std::move(value);
    return f;
  }
  static Frame deletion(Key key) {
    Frame f;
    f.key = std::move(key);
    f.deleted = true;
    return f;
  }

  // Key, value, length and deleted flag; the offset is not compared.
  bool operator==(const Frame& other) const {
    return key == other.key && value == other.value && length == other.length &&
           deleted == other.deleted;
  }
  std::string toString() const;
};

// Frames are shared between the key index and the pending writes that displaced them.
using FramePtr = std::shared_ptr<Frame>;

}  // namespace varnel::kest
