// The box store against LevelDB over a size sweep (10,000, 100,000 and 1,000,000 entries of
// 200-byte values): puts, a reopen, 100,000 reads of random keys; the box with and without its
// value cipher. Beside them two floors of the reopen: reading the same file, checking the CRCs
// of its frames and deciphering every value, and the peak memory of a reopen in a fresh process.
//
// The reopened boxes hold keys as the app writes them: message ids in random order under one
// user's and a chat's path ("messenger/<user>/messages_v2/<chat>/<id>"). Puts and reads use
// short keys in order, as LevelDB gets them.
//
// A reopen is timed in a fresh process per size and cipher (this program started again), next to
// the floor measured in that same process; boxes are filled by child processes too, so no
// benchmark sees the heap another size left behind. KEST_BENCH_ROUNDS=1 prints every round of a
// reopen child (time, floor, page faults, CPU time) on stderr.
//
// The summary after the table takes, for every benchmark, the median of its repetitions (or its
// one run) and prints the ratios the box store is held to. Run e.g.
//   bench_kest --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include "kest/kest.h"

#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/goals.h"
#include "kest/crc32.h"
#include "kest/file_io.h"
#include "kest/frame_helper.h"

namespace {

using namespace varnel::kest;

constexpr size_t kValueSize = 200;
constexpr int kReads = 100'000;
constexpr int kSizes[] = {10'000, 100'000, 1'000'000};

std::string keyOf(int i) {
  std::string digits = std::to_string(i);
  return "key" + std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits;
}

// Keys of the app's layout: message ids (random, as the server hands them out) under one user
// and sixteen chats, in the order they were made, which is no key order.
const std::vector<std::string>& appKeys(int count) {
  static std::map<int, std::vector<std::string>> keys;
  auto& out = keys[count];
  if (out.empty()) {
    std::mt19937_64 rng(3);
    const char* hex = "0123456789abcdef";
    auto hexOf = [&](int digits) {
      std::string s;
      for (int k = 0; k < digits; ++k) s += hex[rng() % 16];
      return s;
    };
    const std::string user = "u-" + hexOf(8) + "-" + hexOf(4) + "-" + hexOf(4);
    std::vector<std::string> chats;
    for (int c = 0; c < 16; ++c) chats.push_back("c-" + hexOf(12));
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      out.push_back("messenger/" + user + "/messages_v2/" + chats[rng() % chats.size()] + "/" +
                    hexOf(8) + "-" + hexOf(4) + "-" + hexOf(4) + "-" + hexOf(4) + "-" + hexOf(12));
    }
  }
  return out;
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

const std::vector<int>& randomOrder(int count) {
  static std::map<int, std::vector<int>> orders;
  auto& order = orders[count];
  if (order.empty()) {
    std::mt19937 rng(2);
    order.resize(kReads);
    for (int& i : order) i = static_cast<int>(rng() % static_cast<unsigned>(count));
  }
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

std::shared_ptr<KestAesCipher> cipherOf(bool enciphered) {
  return enciphered ? std::make_shared<KestAesCipher>(varnel::Bytes(32, 9)) : nullptr;
}

// `appLayout`: the keys of appKeys; else keyOf(i), in order.
void fillKest(const std::string& dir, int count, bool enciphered, bool appLayout = false) {
  KestImpl engine;
  engine.init(dir);
  auto box = engine.openBox<std::string>("bench", cipherOf(enciphered), false);
  for (int i = 0; i < count; ++i) {
    box->put(Key(appLayout ? appKeys(count)[static_cast<size_t>(i)] : keyOf(i)),
             values()[i % values().size()]);
  }
  box->close();
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// One filled box per size and cipher, shared by the benchmarks that only read it. A child
// process fills it: the heap of this process never held the box, so what a later benchmark here
// measures does not depend on the fill's leftovers.
const Dir& filledKest(int count, bool enciphered, bool appLayout = false) {
  static std::map<std::tuple<int, bool, bool>, std::unique_ptr<Dir>> dirs;
  auto& dir = dirs[{count, enciphered, appLayout}];
  if (!dir) {
    dir = std::make_unique<Dir>();
    const std::string command = "'" + selfPath() + "' --kest-fill-child '" + dir->path() + "' " +
                                std::to_string(count) + " " + (enciphered ? "1" : "0") + " " +
                                (appLayout ? "1" : "0");
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the fill child failed");
  }
  return *dir;
}

// Iterations per size: enough for a stable time at 10,000 entries, one at 1,000,000.
int64_t iterationsForSize(int count, int64_t at10k) {
  return count <= 10'000 ? at10k : (count <= 100'000 ? std::max<int64_t>(at10k / 10, 2) : 1);
}

std::string boxFile(const Dir& dir) { return dir.path() + "/bench.kest"; }

void BM_KestWrite(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool enciphered = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<Dir>();
    state.ResumeTiming();
    fillKest(dir->path(), count, enciphered);
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The floor of a reopen, with the work no open can skip: the file read through one window of
// the size an open uses (allocated per pass, as an open allocates it; a frame cut by the
// window's end moved to its start before the next read), every frame's length and CRC checked,
// and every value deciphered with libcrypto's AES-256-CBC under a key expanded once, the IV set
// per value. Returns the number of frames, or -1 when the file is damaged.
long readCheckAndDecipher(const std::string& file, uint32_t seed, const varnel::Bytes* key) {
  FileIo& io = FileIo::standard();
  auto u32At = [](const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  const int fd = io.open(file, FileIo::Mode::readWrite);
  const auto size = static_cast<size_t>(io.size(fd));
  const size_t capacity = std::min(FrameHelper::kReadWindow, size);
  std::unique_ptr<uint8_t[]> window(new uint8_t[std::max<size_t>(capacity, 1)]);
  EVP_CIPHER_CTX* ctx = nullptr;
  if (key) {
    ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key->data(), nullptr, 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
  }
  std::vector<uint8_t> plain(4096);
  size_t base = 0, have = 0, at = 0;
  long frames = 0;
  bool damaged = false;
  while (!damaged && base + at < size) {
    if (have - at < 4 || u32At(window.get() + at) > have - at) {
      const size_t kept = have - at;
      std::memmove(window.get(), window.get() + at, kept);
      base += at;
      at = 0;
      const size_t wanted = std::min(capacity - kept, size - base - kept);
      const size_t got = wanted ? io.read(fd, window.get() + kept, wanted, base + kept) : 0;
      have = kept + got;
      if (got == 0) break;
      continue;
    }
    const uint8_t* frame = window.get() + at;
    const uint32_t length = u32At(frame);
    const varnel::ByteView view(window.get(), have);
    damaged = length < 8 || Crc32::compute(view, at, length - 4, seed) != u32At(frame + length - 4);
    if (damaged) break;
    // A text key: its type byte, its length byte, its bytes; the value area follows.
    const size_t area = 4 + 2 + frame[5];
    const size_t areaSize = length - 4 - area;
    if (ctx && areaSize > 16) {
      if (plain.size() < areaSize) plain.resize(areaSize);
      int n1 = 0, n2 = 0;
      damaged = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, frame + area, 0) != 1 ||
                EVP_DecryptUpdate(ctx, plain.data(), &n1, frame + area + 16,
                                  static_cast<int>(areaSize - 16)) != 1 ||
                EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2) != 1;
      benchmark::DoNotOptimize(plain.data());
    }
    at += length;
    ++frames;
  }
  io.close(fd);
  EVP_CIPHER_CTX_free(ctx);
  return damaged ? -1 : frames;
}

// CPU time of the calling thread: on a loaded machine it shows what a round cost, waiting for
// a core aside.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

uint32_t seedOf(bool enciphered) { return enciphered ? cipherOf(true)->keyCrc() : 0; }

const varnel::Bytes* floorKeyOf(bool enciphered) {
  static const varnel::Bytes key(32, 9);  // cipherOf's
  return enciphered ? &key : nullptr;
}

// In a fresh process (this program started again with --kest-reopen-time-child): `rounds`
// rounds of one floor pass and one reopen, timed each, the two interleaved so that both see the
// same machine. Prints the median of each and the first of each (the process's first open, on
// a heap that never held the box), in nanoseconds; the box is one of appKeys.
int reopenTimeChild(const std::string& dir, int count, bool enciphered, int rounds) {
  using Clock = std::chrono::steady_clock;
  KestImpl engine;
  engine.init(dir);
  const auto cipher = cipherOf(enciphered);
  const uint32_t seed = seedOf(enciphered);
  const std::string file = dir + "/bench.kest";
  std::vector<double> reopen, floor, reopenCpu, floorCpu;
  auto faults = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
  };
  for (int r = 0; r < rounds; ++r) {
    const long f0 = faults();
    const double c0 = threadCpuMs();
    auto t0 = Clock::now();
    const long frames = readCheckAndDecipher(file, seed, floorKeyOf(enciphered));
    auto t1 = Clock::now();
    const double c1 = threadCpuMs();
    const long f1 = faults();
    auto box = engine.openBox<std::string>("bench", cipher, false);
    const size_t keys = box->keys().size();
    auto t2 = Clock::now();
    const double c2 = threadCpuMs();
    const long f2 = faults();
    box->close();
    if (frames != count || keys != static_cast<size_t>(count)) return 1;
    floor.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    reopen.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    reopenCpu.push_back((c2 - c1) * 1e6);
    floorCpu.push_back((c1 - c0) * 1e6);
    if (std::getenv("KEST_BENCH_ROUNDS")) {
      std::cerr << "round " << r << ": reopen " << reopen.back() / 1e6 << " ms, floor "
                << floor.back() / 1e6 << " ms, page faults " << f2 - f1 << " / " << f1 - f0
                << ", CPU " << c2 - c1 << " / " << c1 - c0 << " ms\n";
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::cout << "KEST-REOPEN " << median(reopen) << " " << median(floor) << " " << reopen[0] << " "
            << floor[0] << " " << median(reopenCpu) << " " << median(floorCpu) << std::endl;
  return 0;
}

// A reopen of a box of the app's key layout, timed in a fresh process per size and cipher (the
// first open there included), next to the floor measured in the same child; the time shown is
// the reopen's median over at least three rounds.
void BM_KestReopen(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool enciphered = state.range(1) != 0;
  const Dir& dir = filledKest(count, enciphered, true);
  const int rounds = static_cast<int>(std::max<int64_t>(3, iterationsForSize(count, 40)));
  const std::string command = "'" + selfPath() + "' --kest-reopen-time-child '" + dir.path() +
                              "' " + std::to_string(count) + " " + (enciphered ? "1" : "0") +
                              " " + std::to_string(rounds);
  double reopenNs = 0, floorNs = 0, firstNs = 0, firstFloorNs = 0, reopenCpuNs = 0, floorCpuNs = 0;
  for (auto _ : state) {
    FILE* child = popen(command.c_str(), "r");
    if (!child) {
      state.SkipWithError("cannot start the child");
      return;
    }
    int got = 0;
    char line[512];
    while (fgets(line, sizeof line, child)) {
      if (std::strncmp(line, "KEST-REOPEN ", 12) == 0) {
        got = sscanf(line + 12, "%lf %lf %lf %lf %lf %lf", &reopenNs, &floorNs, &firstNs,
                     &firstFloorNs, &reopenCpuNs, &floorCpuNs);
      }
    }
    if (pclose(child) != 0 || got != 6) {
      state.SkipWithError("the child did not report");
      return;
    }
    state.SetIterationTime(reopenNs / 1e9);
  }
  state.counters["rounds"] = rounds;
  state.counters["floor_ms"] = floorNs / 1e6;
  state.counters["reopen_per_floor"] = reopenNs / floorNs;
  state.counters["first_per_floor"] = firstNs / firstFloorNs;
  state.counters["reopen_cpu_ms"] = reopenCpuNs / 1e6;
  state.counters["cpu_per_floor"] = reopenCpuNs / floorCpuNs;
  state.SetItemsProcessed(state.iterations() * count);
}

// The same floor in this process, for reference.
void BM_FileReadFloor(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool enciphered = state.range(1) != 0;
  const Dir& dir = filledKest(count, enciphered, true);
  const uint32_t seed = seedOf(enciphered);
  for (auto _ : state) {
    const long frames = readCheckAndDecipher(boxFile(dir), seed, floorKeyOf(enciphered));
    if (frames != count) state.SkipWithError("the file is damaged");
    benchmark::DoNotOptimize(frames);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_KestRandomRead(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool enciphered = state.range(1) != 0;
  const Dir& dir = filledKest(count, enciphered);
  KestImpl engine;
  engine.init(dir.path());
  auto box = engine.openBox<std::string>("bench", cipherOf(enciphered), false);
  std::vector<Key> keys;
  for (int i : randomOrder(count)) keys.emplace_back(keyOf(i));
  for (auto _ : state) {
    for (const Key& k : keys) benchmark::DoNotOptimize(box->get(k));
  }
  box->close();
  state.SetItemsProcessed(state.iterations() * kReads);
}

// VmHWM and VmRSS of this process, in KiB.
std::pair<long, long> peakAndCurrentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  long peak = -1, current = -1;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
    if (line.rfind("VmRSS:", 0) == 0) current = std::stol(line.substr(6));
  }
  return {peak, current};
}

// In a fresh process (this program started again with --kest-reopen-child): resets the peak
// resident size, opens the box, and prints the peak and the resident size before the open.
int reopenChild(const std::string& dir, bool enciphered) {
  KestImpl engine;
  engine.init(dir);
  const auto cipher = cipherOf(enciphered);
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // the peak starts again from the current resident size
  }
  const long before = peakAndCurrentKib().second;
  auto box = engine.openBox<std::string>("bench", cipher, false);
  const long peak = peakAndCurrentKib().first;
  std::cout << "KEST-PEAK " << peak << " " << before << " " << box->keys().size() << std::endl;
  return 0;
}

void BM_KestReopenPeakMemory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool enciphered = state.range(1) != 0;
  const Dir& dir = filledKest(count, enciphered, true);
  const auto fileBytes = static_cast<double>(std::filesystem::file_size(boxFile(dir)));
  const double keyBytes = static_cast<double>(appKeys(1)[0].size()) * count;
  const std::string command =
      "'" + selfPath() + "' --kest-reopen-child '" + dir.path() + "' " + (enciphered ? "1" : "0");
  double peakKib = 0, beforeKib = 0;
  for (auto _ : state) {
    FILE* child = popen(command.c_str(), "r");
    if (!child) {
      state.SkipWithError("cannot start the child");
      return;
    }
    long peak = 0, before = 0, keys = 0;
    int got = 0;
    char line[512];
    while (fgets(line, sizeof line, child)) {
      if (std::strncmp(line, "KEST-PEAK ", 10) == 0) {
        got = sscanf(line + 10, "%ld %ld %ld", &peak, &before, &keys);
      }
    }
    pclose(child);
    if (got != 3 || keys != count) {
      state.SkipWithError("the child did not report");
      return;
    }
    peakKib = static_cast<double>(peak);
    beforeKib = static_cast<double>(before);
  }
  const double mib = 1024.0 * 1024.0;
  state.counters["peak_MiB"] = peakKib * 1024 / mib;
  state.counters["rise_MiB"] = (peakKib - beforeKib) * 1024 / mib;
  state.counters["file_MiB"] = fileBytes / mib;
  state.counters["keys_MiB"] = keyBytes / mib;
  state.counters["peak_per_file_and_keys"] = peakKib * 1024 / (fileBytes + keyBytes);
}

std::unique_ptr<leveldb::DB> openLevelDb(const std::string& path) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  const leveldb::Status s = leveldb::DB::Open(options, path, &db);
  if (!s.ok()) throw std::runtime_error(s.ToString());
  return std::unique_ptr<leveldb::DB>(db);
}

void fillLevelDb(const std::string& path, int count) {
  auto db = openLevelDb(path);
  for (int i = 0; i < count; ++i) {
    db->Put(leveldb::WriteOptions(), keyOf(i), values()[i % values().size()]);
  }
}

const Dir& filledLevelDb(int count) {
  static std::map<int, std::unique_ptr<Dir>> dirs;
  auto& dir = dirs[count];
  if (!dir) {
    dir = std::make_unique<Dir>();
    fillLevelDb(dir->path() + "/db", count);
  }
  return *dir;
}

void BM_LevelDbWrite(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<Dir>();
    state.ResumeTiming();
    fillLevelDb(dir->path() + "/db", count);
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_LevelDbReopen(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const Dir& dir = filledLevelDb(count);
  for (auto _ : state) benchmark::DoNotOptimize(openLevelDb(dir.path() + "/db"));
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_LevelDbRandomRead(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const Dir& dir = filledLevelDb(count);
  auto db = openLevelDb(dir.path() + "/db");
  std::vector<std::string> keys;
  for (int i : randomOrder(count)) keys.push_back(keyOf(i));
  std::string value;
  for (auto _ : state) {
    for (const std::string& k : keys) {
      db->Get(leveldb::ReadOptions(), k, &value);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * kReads);
}


void registerAll() {
  for (int n : kSizes) {
    for (int c : {0, 1}) {
      benchmark::RegisterBenchmark("BM_KestWrite", BM_KestWrite)
          ->Args({n, c})
          ->Iterations(iterationsForSize(n, 10))
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_KestReopen", BM_KestReopen)
          ->Args({n, c})
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_FileReadFloor", BM_FileReadFloor)
          ->Args({n, c})
          ->Iterations(iterationsForSize(n, 40))
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_KestRandomRead", BM_KestRandomRead)
          ->Args({n, c})
          ->Iterations(5)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_LevelDbWrite", BM_LevelDbWrite)
        ->Args({n})
        ->Iterations(iterationsForSize(n, 10))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_LevelDbReopen", BM_LevelDbReopen)
        ->Args({n})
        ->Iterations(iterationsForSize(n, 40))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_LevelDbRandomRead", BM_LevelDbRandomRead)
        ->Args({n})
        ->Iterations(5)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (int c : {0, 1}) {
    benchmark::RegisterBenchmark("BM_KestReopenPeakMemory", BM_KestReopenPeakMemory)
        ->Args({1'000'000, c})
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

using varnel::bench::SummaryReporter;

void printSummary(const SummaryReporter& results) {
  // On a shared machine wall time includes waiting for a core; CPU time (of the whole process,
  // so LevelDB's background compactions count) is shown beside it.
  auto time = [&](const std::string& name, bool cpu) -> double {
    const auto* r = results.find(name);
    return r ? (cpu ? r->cpuMs : r->ms) : -1;
  };
  auto ratio = [](double a, double b) { return a < 0 || b <= 0 ? -1.0 : a / b; };
  auto line = [&](const std::string& what, const std::string& ours, const std::string& theirs,
                  double ourScale, double theirScale, const std::string& goal,
                  bool withCpu = true) {
    const double wall = ratio(time(ours, false) / ourScale, time(theirs, false) / theirScale);
    const double cpu = ratio(time(ours, true) / ourScale, time(theirs, true) / theirScale);
    std::cout << "  " << what << ": ";
    if (wall < 0) {
      std::cout << "not measured";
    } else {
      std::cout << wall << " wall";
      if (withCpu) std::cout << ", " << cpu << " CPU";
    }
    std::cout << "  (goal " << goal << ")\n";
  };
  std::cout << "\nSummary (medians; ours / reference):\n";
  for (int c : {0, 1}) {
    const std::string cs = std::to_string(c);
    std::cout << (c ? "with the value cipher\n" : "without the value cipher\n");
    for (int n : kSizes) {
      const std::string ns = std::to_string(n);
      std::cout << " " << n << " entries\n";
      line("puts / LevelDB puts", "BM_KestWrite/" + ns + "/" + cs, "BM_LevelDbWrite/" + ns, 1, 1,
           c ? "<= 1.3" : "<= 1.0");
      line("random reads / LevelDB", "BM_KestRandomRead/" + ns + "/" + cs,
           "BM_LevelDbRandomRead/" + ns, 1, 1, "<= 0.8");
      line("reopen / LevelDB reopen", "BM_KestReopen/" + ns + "/" + cs, "BM_LevelDbReopen/" + ns, 1,
           1, "-", false);
      std::cout << "  reopen / reading the file, its CRCs and deciphering (same fresh process, "
                   "median; first): ";
      if (const auto* r = results.find("BM_KestReopen/" + ns + "/" + cs)) {
        std::cout << r->counters.at("reopen_per_floor") << " wall, "
                  << r->counters.at("cpu_per_floor") << " CPU; first "
                  << r->counters.at("first_per_floor") << " wall";
      } else {
        std::cout << "not measured";
      }
      std::cout << "  (goal " << (n == 100'000 && c ? "<= 2" : "-") << ")\n";
    }
    // Both timed in their own children: the CPU time of this process says nothing here.
    const double perEntry = ratio(time("BM_KestReopen/1000000/" + cs, false) / 1'000'000,
                                  time("BM_KestReopen/10000/" + cs, false) / 10'000);
    const auto* small = results.find("BM_KestReopen/10000/" + cs);
    const auto* large = results.find("BM_KestReopen/1000000/" + cs);
    std::cout << "  reopen cost per entry at 1M / at 10k: ";
    if (perEntry < 0 || !small || !large) {
      std::cout << "not measured";
    } else {
      std::cout << perEntry << " wall, "
                << (large->counters.at("reopen_cpu_ms") / 1'000'000) /
                       (small->counters.at("reopen_cpu_ms") / 10'000)
                << " CPU";
    }
    std::cout << "  (goal <= 1.3)\n";
    if (const auto* mem = results.find("BM_KestReopenPeakMemory/1000000/" + cs)) {
      const auto& k = mem->counters;
      std::cout << "  1M reopen: peak " << k.at("peak_MiB") << " MiB (rise " << k.at("rise_MiB")
                << "), file " << k.at("file_MiB") << " MiB, keys " << k.at("keys_MiB") << " MiB\n";
      std::cout << "  peak / (file + keys): " << k.at("peak_per_file_and_keys")
                << "  (goal <= 2)\n";
    }
  }
}

// The goals, last: the reopen with the value cipher on, as the vault's boxes use it; puts and
// reads at the size where they compare worst.
void printGoals(const SummaryReporter& results) {
  auto worstOver = [&](const std::string& ours, const std::string& cipher,
                       const std::string& theirs) {
    double w = -1;
    for (int n : kSizes) {
      const std::string ns = std::to_string(n);
      w = std::max(w, results.ratio(ours + "/" + ns + "/" + cipher, theirs + "/" + ns));
    }
    return w;
  };
  const auto* small = results.find("BM_KestReopen/10000/1");
  const auto* large = results.find("BM_KestReopen/1000000/1");
  const auto* mid = results.find("BM_KestReopen/100000/1");
  std::cout << "\n";
  // Medians of at least three reopens each (BM_KestReopen), of boxes of the app's key layout,
  // in CPU time of the opening thread: the open runs on that thread alone, and on a shared
  // machine its wall time is mostly the wait for a core (the summary shows both).
  varnel::bench::printGoal(std::cout, "reopen_per_entry_1m_vs_10k_random",
                           small && large && small->counters.at("reopen_cpu_ms") > 0
                               ? (large->counters.at("reopen_cpu_ms") / 1'000'000) /
                                     (small->counters.at("reopen_cpu_ms") / 10'000)
                               : -1,
                           1.3);
  varnel::bench::printGoal(std::cout, "reopen_100k_random_vs_read_floor",
                           mid ? mid->counters.at("cpu_per_floor") : -1, 2.0);
  varnel::bench::printGoal(std::cout, "put_vs_leveldb",
                           worstOver("BM_KestWrite", "0", "BM_LevelDbWrite"), 1.0);
  varnel::bench::printGoal(std::cout, "put_cipher_vs_leveldb",
                           worstOver("BM_KestWrite", "1", "BM_LevelDbWrite"), 1.3);
  varnel::bench::printGoal(std::cout, "get_vs_leveldb",
                           worstOver("BM_KestRandomRead", "1", "BM_LevelDbRandomRead"), 0.8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--kest-reopen-child") == 0) {
    return reopenChild(argv[2], std::strcmp(argv[3], "1") == 0);
  }
  if (argc == 6 && std::strcmp(argv[1], "--kest-fill-child") == 0) {
    fillKest(argv[2], std::atoi(argv[3]), std::strcmp(argv[4], "1") == 0,
             std::strcmp(argv[5], "1") == 0);
    return 0;
  }
  if (argc == 6 && std::strcmp(argv[1], "--kest-reopen-time-child") == 0) {
    return reopenTimeChild(argv[2], std::atoi(argv[3]), std::strcmp(argv[4], "1") == 0,
                           std::atoi(argv[5]));
  }
  registerAll();
  benchmark::Initialize(&argc, argv);
  // Whichever benchmark ran first would pay this process's first use of each library (its
  // code and data paged in, symbols bound): both stores do a small untimed fill first.
  {
    Dir warm;
    for (bool enciphered : {false, true}) {
      fillKest(warm.path() + (enciphered ? "/kest-enciphered" : "/kest"), 2'000, enciphered);
    }
    fillLevelDb(warm.path() + "/db", 2'000);
  }
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printSummary(reporter);
  printGoals(reporter);
  benchmark::Shutdown();
  return 0;
}
