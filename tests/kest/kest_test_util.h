#pragma once
// Helpers shared by the box store tests: hand-built frames and a registry with boxes on demand.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "core/encoding.h"
#include "kest/box_base.h"
#include "kest/crc32.h"
#include "kest/frame.h"
#include "kest/kest_error.h"
#include "kest/type_registry.h"
#include "support/vectors.h"

namespace varnel::kest {
inline void PrintTo(const Frame& f, std::ostream* os) { *os << f.toString(); }
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.toString(); }
}  // namespace varnel::kest

namespace varnel::kest::test {

using varnel::test::hex;
using varnel::test::unhex;

inline std::string hexOf(ByteView b) { return hex(Bytes(b.begin(), b.end())); }

// A frame around `body` (key and value area) with its length and a CRC from `seed`.
inline Bytes rawFrame(const Bytes& body, uint32_t seed = 0) {
  Bytes out;
  const auto length = static_cast<uint32_t>(body.size() + 8);
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(length >> (8 * k)));
  out.insert(out.end(), body.begin(), body.end());
  const uint32_t crc = Crc32::compute(out, 0, std::nullopt, seed);
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(crc >> (8 * k)));
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A box that only answers look-ups.
class FakeBox : public BoxBase {
 public:
  FakeBox(std::string name, bool lazy = false) : m_name(std::move(name)), m_lazy(lazy) {}
  const std::string& name() const override { return m_name; }
  bool isOpen() const override { return m_open; }
  bool lazy() const override { return m_lazy; }
  std::optional<Value> getValue(const Key& key) const override {
    if (!m_open) throw KestError("Box has already been closed.");
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::map<Key, Value> values;
  bool m_open = true;

 private:
  std::string m_name;
  bool m_lazy;
};

// The default adapters plus boxes that tests put in by name.
class TestRegistry : public TypeRegistryImpl {
 public:
  TestRegistry() { registerDefaultAdapters(*this); }
  std::shared_ptr<BoxBase> getBoxWithoutCheckInternal(const std::string& name) override {
    auto it = boxes.find(name);
    return it == boxes.end() ? nullptr : it->second;
  }
  std::map<std::string, std::shared_ptr<BoxBase>> boxes;
};

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  // `inMemory` puts it on /dev/shm when there is one: for tests about processes, not disks,
  // where every sync would otherwise wait for the device.
  explicit TempDir(bool inMemory = false) {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (inMemory && std::filesystem::is_directory("/dev/shm")) base = "/dev/shm";
    std::string tmpl = (base / "kest-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// In one read: the crash tests read box files of many megabytes.
inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Bytes out(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace varnel::kest::test
