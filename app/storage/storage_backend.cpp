/*
 * Rejects over-long or malformed storage keys by throwing, size test first.
 */
#include "storage/storage_backend.h"

#include "core/encoding.h"
#include "core/errors.h"

namespace varnel {

void checkStorageKey(std::string_view key) {
  // Counts bytes, not characters: 128 two-byte letters make 256 and fail.
  if (key.size() > kMaxStorageKeyBytes) {
    throw ArgumentError("Storage key is longer than 255 bytes of UTF-8 (" +
                            std::to_string(key.size()) + " bytes)",
                        "key");
  }
  if (!isValidUtf8(key)) throw ArgumentError("Storage key is not valid UTF-8", "key");
}

}  // namespace varnel
