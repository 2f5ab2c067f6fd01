// Start-up time to the first frame and to the messenger screen.
//  - BM_ProcessStartup: spawns build/bin/varnel (offscreen, no Secret Service, so the keychain
//    is the file store) and times from the spawn to the log line of the first paint; "fresh" is
//    a new HOME every run (key made, boxes created), "existing" reuses one HOME (key read, boxes
//    opened). Skipped when the host program is not built.
//  - BM_InProcessStartup: App's start-up inside this process, with an in-memory keychain on the
//    platform channel, from the call to the first paint of the screen it placed in the root.
//  - BM_MessengerScreenWithVault: the spawn to the first paint of the messenger screen, which
//    comes after the vault is read, from an existing HOME with an empty vault (0) and with one
//    whose vault holds 100,000 cached messages over 200 chats (100000), with the peak resident
//    memory at that point; BM_VaultReadFloor is what reading that vault cannot do without. The
//    goal lines at the end compare them.
// Run e.g.  bench_startup --benchmark_repetitions=3
//      or    VARNEL_BENCH_PLATFORM=xcb xvfb-run -a bench_startup --benchmark_filter=Process
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "ui/startup.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/goals.h"
#include "bench/silenced_stdout.h"
#include "core/encoding.h"
#include "engine/channels.h"
#include "host/services/file_keychain.h"
#include "kest/crc32.h"
#include "kest/kest.h"
#include "storage/kest_storage.h"
#include "storage/local_vault_service.h"
#include "storage/secure_key_store.h"

namespace {

constexpr const char* kFirstFrameLine = "[Start] Erstes Bild gezeichnet: ";
// The first paint of the messenger screen, which comes once the vault is read (the placeholder
// screen before it prints kFirstFrameLine with its own name).
constexpr const char* kMessengerScreenLine = "[Start] Erstes Bild gezeichnet: MessengerApp";

QString varnelBinary() { return QString(VARNEL_BIN_DIR) + "/varnel"; }

// The peak resident memory of a running process in bytes (its VmHWM), 0 when unknown.
double peakResidentBytes(qint64 pid) {
  QFile status(QString("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) {
      return line.mid(6).trimmed().split(' ').front().toDouble() * 1024;  // in kB
    }
  }
  return 0;
}

struct Spawned {
  double seconds = 0;
  double peakResidentBytes = 0;  // up to the line
};

// Spawns the program with HOME and waits for the first-paint line (or the given line): the time
// from the spawn and the peak resident memory then, or none when it did not come within 20 s.
std::optional<Spawned> spawnUntil(const QString& home, const char* line = kFirstFrameLine) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  // VARNEL_BENCH_PLATFORM=xcb (under xvfb-run, say) measures with a real X server.
  env.insert("QT_QPA_PLATFORM", qEnvironmentVariable("VARNEL_BENCH_PLATFORM", "offscreen"));
  // No session bus: the keychain answers that no Secret Service exists and the file store is
  // used, without a bus being started on demand.
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  QElapsedTimer timer;
  timer.start();
  p.start(varnelBinary(), {});
  std::optional<Spawned> spawned;
  QByteArray seen;
  while (timer.elapsed() < 20000) {
    if (!p.waitForReadyRead(100)) {
      if (p.state() == QProcess::NotRunning) break;
      continue;
    }
    seen += p.readAll();
    if (seen.contains(line)) {
      spawned = Spawned{timer.nsecsElapsed() / 1e9, peakResidentBytes(p.processId())};
      break;
    }
  }
  p.kill();
  p.waitForFinished(5000);
  return spawned;
}

std::optional<double> spawnUntilFirstFrame(const QString& home) {
  const std::optional<Spawned> s = spawnUntil(home);
  return s ? std::optional<double>(s->seconds) : std::nullopt;
}

void BM_ProcessStartup(benchmark::State& state) {
  const bool fresh = state.range(0) == 1;
  state.SetLabel(fresh ? "fresh HOME" : "existing HOME");
  if (!QFileInfo(varnelBinary()).isExecutable()) {
    state.SkipWithError("build/bin/varnel is not built");
    return;
  }
  std::unique_ptr<QTemporaryDir> home = std::make_unique<QTemporaryDir>();
  if (!fresh && !spawnUntilFirstFrame(home->path())) {
    state.SkipWithError("varnel did not show its first frame");
    return;
  }
  for (auto _ : state) {
    if (fresh) home = std::make_unique<QTemporaryDir>();
    std::optional<double> s = spawnUntilFirstFrame(home->path());
    if (!s) {
      state.SkipWithError("varnel did not show its first frame");
      return;
    }
    state.SetIterationTime(*s);
  }
}
BENCHMARK(BM_ProcessStartup)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

constexpr int kCachedMessages = 100'000;
constexpr int kChats = 200;

// The id of a chat or message as the server hands them out.
std::string idOf(const char* kind, int n) {
  const std::string text =
      std::string(kind) + "-" + std::to_string(1'000'000 + n) + "-4e6b-9c0f-1a2b3c4d5e6f";
  return varnel::base64UrlEncode(
      varnel::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Cached message m: a JSON record of the size the message cache writes.
std::string largeVaultRecord(int m) {
  const std::string body(560, 'x');
  return R"({"id":")" + idOf("msg", m) + R"(","chatId":")" + idOf("chat", m % kChats) +
         R"(","senderId":"peer","timestamp":1700000000000,"text":")" + body + R"("})";
}

// A HOME that the program has set up (key in the file keychain, settings and vault boxes), whose
// vault then gets kCachedMessages message records under the keys and of about the size the
// message cache writes (a 700-byte JSON record each); none when the program did not start.
std::unique_ptr<QTemporaryDir> homeWithLargeVault() {
  auto home = std::make_unique<QTemporaryDir>();
  if (!spawnUntil(home->path(), kMessengerScreenLine)) return nullptr;
  const std::string dir = home->path().toStdString();
  varnel::host::FileKeychain keychain(
      {dir + "/.local/share/varnel/keychain", dir + "/.config/varnel/keychain.key"});
  const auto stored =
      keychain.read(varnel::SecureKeyStore::kServiceName, varnel::SecureKeyStore::kKestKeyAccount);
  if (!stored) return nullptr;
  const varnel::Bytes key = varnel::base64Decode(*stored);
  varnel::kest::KestImpl engine;
  engine.init(dir + "/.varnel");
  auto box = engine.openBox<std::string>(
      "messenger_secure_0", std::make_shared<varnel::kest::KestAesCipher>(varnel::ByteView(key)),
      false);
  const std::string user = "messenger/3f2b8c1e-7d4a-4e6b-9c0f-1a2b3c4d5e6f/messages_v2/";
  std::vector<std::pair<varnel::kest::Key, std::string>> batch;
  for (int m = 0; m < kCachedMessages; ++m) {
    const int chat = m % kChats;
    batch.emplace_back(varnel::kest::Key(user + idOf("chat", chat) + "/" + idOf("msg", m)),
                       largeVaultRecord(m));
    if (batch.size() == 1000) box->putAll(std::exchange(batch, {}));
  }
  box->close();
  return home;
}

std::string vaultFile(const QTemporaryDir& home) {
  return home.path().toStdString() + "/.varnel/messenger_secure_0.kest";
}

// The HOMEs the spawns start from, made once: one the program has set up and left without a
// message, and one whose vault then got the cached messages.
const QTemporaryDir* homeOf(bool large) {
  static std::unique_ptr<QTemporaryDir> empty;
  static std::unique_ptr<QTemporaryDir> filled;
  std::unique_ptr<QTemporaryDir>& home = large ? filled : empty;
  if (!home) {
    if (large) {
      home = homeWithLargeVault();
    } else {
      home = std::make_unique<QTemporaryDir>();
      if (!spawnUntil(home->path(), kMessengerScreenLine)) home.reset();
    }
  }
  return home.get();
}

// The spawn to the first paint of the messenger screen, from an existing HOME with an empty
// vault (0) and with 100,000 cached messages (100000); beside the time, the peak resident memory
// at that line and the size of the vault file.
void BM_MessengerScreenWithVault(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  state.SetLabel(large ? "100,000 cached messages" : "empty existing HOME");
  if (!QFileInfo(varnelBinary()).isExecutable()) {
    state.SkipWithError("build/bin/varnel is not built");
    return;
  }
  const QTemporaryDir* home = homeOf(large);
  if (!home) {
    state.SkipWithError("the HOME could not be made");
    return;
  }
  std::vector<double> peaks;
  for (auto _ : state) {
    const std::optional<Spawned> s = spawnUntil(home->path(), kMessengerScreenLine);
    if (!s) {
      state.SkipWithError("varnel did not show the messenger screen");
      return;
    }
    state.SetIterationTime(s->seconds);
    peaks.push_back(s->peakResidentBytes);
  }
  std::sort(peaks.begin(), peaks.end());
  state.counters["peak_rss_bytes"] = peaks.empty() ? 0 : peaks[peaks.size() / 2];
  state.counters["vault_bytes"] =
      static_cast<double>(QFileInfo(QString::fromStdString(vaultFile(*home))).size());
}
BENCHMARK(BM_MessengerScreenWithVault)
    ->Arg(0)
    ->Arg(kCachedMessages)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The least a start with the large vault must add: the vault file read into memory, its CRC-32,
// and every value deciphered with OpenSSL (AES-256-CBC, one context, a new IV per value). The
// values are deciphered where they lie in the read bytes, each the size the cached records are
// stored at; the padding is not checked, as what is deciphered need not be a stored value.
void BM_VaultReadFloor(benchmark::State& state) {
  const QTemporaryDir* home = homeOf(true);
  if (!home) {
    state.SkipWithError("the large vault could not be made");
    return;
  }
  const std::string path = vaultFile(*home);
  const std::string record = largeVaultRecord(0);
  // A value is stored as its encoding (a type byte and a length before the text), enciphered
  // behind a 16-byte IV.
  const size_t plainBytes = record.size() + 5;
  const size_t valueBytes = 16 + 16 * (plainBytes / 16 + 1);
  const std::vector<uint8_t> key(32, 0x5a);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> plain(valueBytes);
  uint64_t checksum = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
      state.SkipWithError("the vault file cannot be read");
      break;
    }
    // Memory of its own, not zeroed first: read(2) writes every byte of it.
    const size_t size = static_cast<size_t>(st.st_size);
    const std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, bytes.get() + got, size - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    checksum += varnel::kest::Crc32::compute(varnel::ByteView(bytes.get(), got));
    for (size_t at = 0, n = 0; n < static_cast<size_t>(kCachedMessages) && at + valueBytes <= got;
         at += valueBytes, ++n) {
      int out = 0;
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, bytes.get() + at);
      EVP_DecryptUpdate(ctx, plain.data(), &out, bytes.get() + at + 16,
                        static_cast<int>(valueBytes - 16));
      int last = 0;
      EVP_DecryptFinal_ex(ctx, plain.data() + out, &last);
      checksum += plain[0];
    }
    benchmark::DoNotOptimize(checksum);
  }
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_VaultReadFloor)->Unit(benchmark::kMillisecond)->Iterations(10);

// Sets a flag at the first paint of the watched widget.
class PaintProbe : public QObject {
 public:
  bool painted = false;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted = true;
    return false;
  }
};

void BM_InProcessStartup(benchmark::State& state) {
  std::map<std::string, std::string> keychain;
  varnel::engine::ChannelRegistry::instance().setMethodHandler(
      varnel::SecureKeyStore::kChannel,
      [&keychain](const std::string& method,
                  const varnel::engine::Json& args) -> varnel::Task<varnel::engine::Json> {
        const std::string key = args["key"];
        if (method == "read") {
          auto it = keychain.find(key);
          return varnel::Task<varnel::engine::Json>::fromValue(
              it == keychain.end() ? varnel::engine::Json(nullptr)
                                   : varnel::engine::Json(it->second));
        }
        if (method == "write") keychain[key] = args["value"];
        if (method == "delete") keychain.erase(key);
        return varnel::Task<varnel::engine::Json>::fromValue(nullptr);
      });
  for (auto _ : state) {
    state.PauseTiming();
    keychain.clear();
    varnel::SecureKeyStore::resetForTesting();
    QTemporaryDir home;
    setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    QWidget root;
    root.resize(1000, 720);
    root.show();
    QApplication::processEvents();
    state.ResumeTiming();

    auto task = varnel::ui::AppStartup::run(&root);
    while (!task.isReady()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    varnel::ui::StartupOutcome out = task.result();
    PaintProbe probe;
    if (out.shown) out.shown->installEventFilter(&probe);
    while (!probe.painted) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);

    state.PauseTiming();
    if (out.shown) out.shown->removeEventFilter(&probe);
    if (out.vault) {
      auto lock = out.vault->lock();
      while (!lock.isReady()) QApplication::processEvents();
    }
    if (out.settingsStore) {
      auto close = out.settingsStore->close();
      while (!close.isReady()) QApplication::processEvents();
    }
    out = {};
    state.ResumeTiming();
  }
  varnel::engine::ChannelRegistry::instance().removeMethodHandler(varnel::SecureKeyStore::kChannel);
}
BENCHMARK(BM_InProcessStartup)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The process log writes every start-up line to stdout; the table goes to stderr.
  return varnel::bench::runWithStdoutSilenced(
      argc, argv, benchmark::ConsoleReporter::OO_Defaults,
      [](const varnel::bench::SummaryReporter& results, std::ostream& out) {
        out << "\n";
        using varnel::bench::printGoal;
        const auto* empty = results.find("BM_MessengerScreenWithVault/0");
        const auto* large = results.find("BM_MessengerScreenWithVault/100000");
        const auto* floor = results.find("BM_VaultReadFloor");
        printGoal(
            out, "messenger_screen_100k_vs_empty",
            results.ratio("BM_MessengerScreenWithVault/100000", "BM_MessengerScreenWithVault/0"),
            1.8);
        printGoal(
            out, "messenger_screen_100k_vs_read_floor",
            empty && large && floor && floor->ms > 0 ? (large->ms - empty->ms) / floor->ms : -1,
            1.5);
        const auto counter = [](const varnel::bench::SummaryReporter::Result* r, const char* name) {
          if (!r) return 0.0;
          const auto it = r->counters.find(name);
          return it == r->counters.end() ? 0.0 : it->second;
        };
        const double vault = counter(large, "vault_bytes");
        const double extra = counter(large, "peak_rss_bytes") - counter(empty, "peak_rss_bytes");
        out << "vault file " << vault / (1 << 20) << " MiB, peak resident memory "
            << counter(empty, "peak_rss_bytes") / (1 << 20) << " MiB empty, "
            << counter(large, "peak_rss_bytes") / (1 << 20) << " MiB with 100,000 messages\n";
        printGoal(out, "rss_100k_vs_vault",
                  vault > 0 && counter(large, "peak_rss_bytes") > 0 ? extra / vault : -1, 1.5);
      });
}
