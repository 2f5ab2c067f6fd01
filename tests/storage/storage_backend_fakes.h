#pragma once
// In-memory box stores for the storage tests. MemoryBox models a box file: writes become
// visible at once but reach the "disk" only when flushed, so a simulated crash loses whatever
// was not flushed. It can fail its n-th change or flush, and records every call it receives.
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/storage_backend.h"

namespace varnel::test {

class InjectedFailure : public std::runtime_error {
 public:
  InjectedFailure() : std::runtime_error("injected storage failure") {}
};

// What survives a crash.
struct Disk {
  std::map<std::string, std::string> durable;
};

class MemoryBox final : public BoxStorage {
 public:
  explicit MemoryBox(std::shared_ptr<Disk> disk = std::make_shared<Disk>())
      : m_disk(std::move(disk)), m_live(m_disk->durable) {}

  Task<std::optional<std::string>> read(std::string key) override {
    log("read " + key);
    auto it = m_live.find(key);
    if (it == m_live.end()) co_return std::nullopt;
    co_return it->second;
  }
  Task<void> write(std::string key, std::string value) override {
    step("write " + key);
    m_live[key] = value;
    m_unflushed.emplace_back(key, value);
    co_return;
  }
  Task<void> remove(std::string key) override {
    step("delete " + key);
    m_live.erase(key);
    m_unflushed.emplace_back(key, std::nullopt);
    co_return;
  }
  Task<std::vector<std::string>> listKeys(std::string prefix) override {
    log("list " + prefix);
    std::vector<std::string> keys;
    for (const auto& [k, v] : m_live) {
      if (k.compare(0, prefix.size(), prefix) == 0) keys.push_back(k);
    }
    co_return keys;
  }
  Task<void> flush() override {
    step("flush");
    for (auto& [k, v] : m_unflushed) {
      if (v) {
        m_disk->durable[k] = *v;
      } else {
        m_disk->durable.erase(k);
      }
    }
    m_unflushed.clear();
    co_return;
  }
  Task<void> close() override {
    log("close");
    ++closeCount;
    if (refuseClose) throw InjectedFailure();
    co_return;
  }

  // Makes the n-th change or flush from now (1-based) throw InjectedFailure, changing nothing.
  void failAtStep(int n) { m_failAt = m_steps + n; }
  // Changes and flushes seen so far.
  int steps() const { return m_steps; }
  const std::map<std::string, std::string>& live() const { return m_live; }
  const std::shared_ptr<Disk>& disk() const { return m_disk; }

  std::vector<std::string> calls;
  int closeCount = 0;
  // Every close throws InjectedFailure (a box that will not close, so a lock fails with it).
  bool refuseClose = false;

 private:
  void log(std::string call) { calls.push_back(std::move(call)); }
  void step(std::string call) {
    ++m_steps;
    if (m_steps == m_failAt) {
      log("failed " + call);
      throw InjectedFailure();
    }
    log(std::move(call));
  }

  std::shared_ptr<Disk> m_disk;
  std::map<std::string, std::string> m_live;
  std::vector<std::pair<std::string, std::optional<std::string>>> m_unflushed;
  int m_steps = 0;
  int m_failAt = -1;
};

}  // namespace varnel::test
