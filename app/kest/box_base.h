#pragma once
// What every box offers to the parts of the engine that only look things up in it.
#include <optional>
#include <string>

#include "kest/value.h"

namespace varnel::kest {

class BoxBase {
 public:
  virtual ~BoxBase() = default;
  virtual const std::string& name() const = 0;
  virtual bool isOpen() const = 0;
  // True for a box that does not hold its values in memory.
  virtual bool lazy() const = 0;
  // The value stored under `key` (which may be null), or none when the key is absent;
  // KestError "Box has already been closed." on a closed box.
  virtual std::optional<Value> getValue(const Key& key) const = 0;
};

}  // namespace varnel::kest
