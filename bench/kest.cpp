// The box store against LevelDB on one workload: 100,000 writes of 200-byte values, a reopen,
// then 100,000 reads of random keys; the box with and without its value cipher.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kest/kest.h"

namespace {

using namespace varnel::kest;

constexpr int kCount = 100'000;
constexpr size_t kValueSize = 200;

std::string keyOf(int i) {
  std::string digits = std::to_string(i);
  return "key" + std::string(6 - digits.size(), '0') + digits;
}

const std::vector<std::string>& values() {
  static const std::vector<std::string> v = [] {
    std::mt19937 rng(1);
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) {
      std::string s(kValueSize, ' ');
      for (char& c : s) c = static_cast<char>('a' + rng() % 26);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return v;
}

const std::vector<int>& randomOrder() {
  static const std::vector<int> order = [] {
    std::mt19937 rng(2);
    std::vector<int> out(kCount);
    for (int& i : out) i = static_cast<int>(rng() % kCount);
    return out;
  }();
  return order;
}

class Dir {
 public:
  Dir() {
    std::string t = (std::filesystem::temp_directory_path() / "kest-bench-XXXXXX").string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    m_path = t;
  }
  ~Dir() { std::filesystem::remove_all(m_path); }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

std::shared_ptr<KestAesCipher> cipherFor(const benchmark::State& state) {
  return state.range(0) ? std::make_shared<KestAesCipher>(varnel::Bytes(32, 9)) : nullptr;
}

void fillKest(KestImpl& engine, const std::shared_ptr<KestAesCipher>& cipher) {
  auto box = engine.openBox<std::string>("bench", cipher, false);
  for (int i = 0; i < kCount; ++i) box->put(Key(keyOf(i)), values()[i % values().size()]);
  box->close();
}

void BM_KestWrite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Dir dir;
    KestImpl engine;
    engine.init(dir.path());
    const auto cipher = cipherFor(state);
    state.ResumeTiming();
    fillKest(engine, cipher);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_KestReopen(benchmark::State& state) {
  Dir dir;
  KestImpl engine;
  engine.init(dir.path());
  const auto cipher = cipherFor(state);
  fillKest(engine, cipher);
  for (auto _ : state) {
    auto box = engine.openBox<std::string>("bench", cipher, false);
    benchmark::DoNotOptimize(box->keys().size());
    box->close();
  }
}

void BM_KestRandomRead(benchmark::State& state) {
  Dir dir;
  KestImpl engine;
  engine.init(dir.path());
  const auto cipher = cipherFor(state);
  fillKest(engine, cipher);
  auto box = engine.openBox<std::string>("bench", cipher, false);
  for (auto _ : state) {
    for (int i : randomOrder()) benchmark::DoNotOptimize(box->get(Key(keyOf(i))));
  }
  box->close();
  state.SetItemsProcessed(state.iterations() * kCount);
}

std::unique_ptr<leveldb::DB> openLevelDb(const std::string& path) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  const leveldb::Status s = leveldb::DB::Open(options, path, &db);
  if (!s.ok()) throw std::runtime_error(s.ToString());
  return std::unique_ptr<leveldb::DB>(db);
}

void fillLevelDb(const std::string& path) {
  auto db = openLevelDb(path);
  for (int i = 0; i < kCount; ++i) db->Put(leveldb::WriteOptions(), keyOf(i), values()[i % values().size()]);
}

void BM_LevelDbWrite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Dir dir;
    state.ResumeTiming();
    fillLevelDb(dir.path() + "/db");
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_LevelDbReopen(benchmark::State& state) {
  Dir dir;
  fillLevelDb(dir.path() + "/db");
  for (auto _ : state) benchmark::DoNotOptimize(openLevelDb(dir.path() + "/db"));
}

void BM_LevelDbRandomRead(benchmark::State& state) {
  Dir dir;
  fillLevelDb(dir.path() + "/db");
  auto db = openLevelDb(dir.path() + "/db");
  std::string value;
  for (auto _ : state) {
    for (int i : randomOrder()) {
      db->Get(leveldb::ReadOptions(), keyOf(i), &value);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// Argument: 1 with the value cipher, 0 without.
BENCHMARK(BM_KestWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KestReopen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KestRandomRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LevelDbWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LevelDbReopen)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LevelDbRandomRead)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
