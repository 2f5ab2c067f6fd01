#pragma once
// A box that hands every call to another box: test boxes that change one operation (hold it,
// fail it, answer it differently) derive from it and override only that one.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/storage_backend.h"

namespace varnel::test {

class ForwardingBox : public BoxStorage {
 public:
  explicit ForwardingBox(std::shared_ptr<BoxStorage> inner) : m_inner(std::move(inner)) {}

  Task<std::optional<std::string>> read(std::string key) override {
    return m_inner->read(std::move(key));
  }
  Task<void> write(std::string key, std::string value) override {
    return m_inner->write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override { return m_inner->remove(std::move(key)); }
  Task<std::vector<std::string>> listKeys(std::string prefix) override {
    return m_inner->listKeys(std::move(prefix));
  }
  Task<void> flush() override { return m_inner->flush(); }
  Task<void> close() override { return m_inner->close(); }

 protected:
  BoxStorage& inner() const { return *m_inner; }

 private:
  std::shared_ptr<BoxStorage> m_inner;
};

}  // namespace varnel::test
