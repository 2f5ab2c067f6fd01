// The open of a 100 MB encrypted box whose last frame, 8 MB of value, was torn half-way by a
// crash, against the open of the same box without the torn frame. The torn open reads 4 MB more
// and looks for good frames after the damage; it should cost at most twice the clean open.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "bench/silenced_stdout.h"
#include "kest/kest.h"

namespace {

using namespace varnel::kest;

constexpr size_t kBoxBytes = size_t{100} << 20;
constexpr size_t kValueBytes = size_t{64} << 10;
constexpr size_t kTornValueBytes = size_t{8} << 20;

std::string randomText(std::mt19937& rng, size_t size) {
  std::string s(size, ' ');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

varnel::Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return varnel::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const varnel::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::shared_ptr<KestAesCipher> cipher() {
  return std::make_shared<KestAesCipher>(varnel::Bytes(32, 0x17));
}

// The two files, built once: the clean box and the same box followed by half of an 8 MB frame.
struct Boxes {
  Boxes() {
    std::string t = (std::filesystem::temp_directory_path() / "kest-recovery-XXXXXX").string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    dir = t;
    std::mt19937 rng(3);
    KestImpl engine;
    engine.init(dir);
    auto box = engine.openBox<std::string>("build", cipher(), false);
    const std::string value = randomText(rng, kValueBytes);
    for (size_t i = 0; i * kValueBytes < kBoxBytes; ++i) {
      box->put(Key("key" + std::to_string(i)), value + std::to_string(i));
    }
    box->close();
    clean = readAll(dir + "/build.kest");
    box = engine.openBox<std::string>("build", cipher(), false);
    box->put(Key(std::string("torn")), randomText(rng, kTornValueBytes));
    box->close();
    torn = readAll(dir + "/build.kest");
    torn.resize(clean.size() + (torn.size() - clean.size()) / 2);
    engine.deleteBoxFromDisk("build");
  }
  ~Boxes() { std::filesystem::remove_all(dir); }
  std::string dir;
  varnel::Bytes clean;
  varnel::Bytes torn;
};

Boxes& boxes() {
  static Boxes b;
  return b;
}

// Arg 0: the clean box; arg 1: the box with the torn 8 MB tail, cut off by the open.
void BM_OpenBox(benchmark::State& state) {
  Boxes& b = boxes();
  const varnel::Bytes& file = state.range(0) ? b.torn : b.clean;
  for (auto _ : state) {
    state.PauseTiming();
    writeAll(b.dir + "/box.kest", file);
    KestImpl engine;
    engine.init(b.dir);
    state.ResumeTiming();
    auto box = engine.openBox<std::string>("box", cipher(), false);
    benchmark::DoNotOptimize(box->keystore().length());
    state.PauseTiming();
    box->close();
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(file.size()) / (1 << 20);
}
BENCHMARK(BM_OpenBox)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return varnel::bench::runWithStdoutSilenced(argc, argv, benchmark::ConsoleReporter::OO_Tabular);
}
