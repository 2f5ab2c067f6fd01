// Start-up time to the first frame.
//  - BM_ProcessStartup: spawns build/bin/varnel (offscreen, no Secret Service, so the keychain
//    is the file store) and times from the spawn to the log line of the first paint; "fresh" is
//    a new HOME every run (key made, boxes created), "existing" reuses one HOME (key read, boxes
//    opened). Skipped when the host program is not built.
//  - BM_InProcessStartup: App's start-up inside this process, with an in-memory keychain on the
//    platform channel, from the call to the first paint of the screen it placed in the root.
//  - BM_ProcessStartupWithVault: the spawn to the first frame again, with an empty HOME each run
//    (0) and with a HOME whose vault holds 100,000 cached messages over 200 chats (100000); the
//    goal line at the end compares the two.
// Run e.g.  bench_startup --benchmark_repetitions=3
//      or    VARNEL_BENCH_PLATFORM=xcb xvfb-run -a bench_startup --benchmark_filter=Process
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "ui/startup.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bench/goals.h"
#include "bench/silenced_stdout.h"
#include "core/encoding.h"
#include "engine/channels.h"
#include "host/services/file_keychain.h"
#include "kest/kest.h"
#include "storage/kest_storage.h"
#include "storage/local_vault_service.h"
#include "storage/secure_key_store.h"

namespace {

constexpr const char* kFirstFrameLine = "[Start] Erstes Bild gezeichnet: ";

QString varnelBinary() { return QString(VARNEL_BIN_DIR) + "/varnel"; }

// Spawns the program with HOME and waits for the first-paint line (or the given line); the time
// in seconds, or none when it did not come within 20 s.
std::optional<double> spawnUntilFirstFrame(const QString& home,
                                           const char* line = kFirstFrameLine) {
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
  std::optional<double> seconds;
  QByteArray seen;
  while (timer.elapsed() < 20000) {
    if (!p.waitForReadyRead(100)) {
      if (p.state() == QProcess::NotRunning) break;
      continue;
    }
    seen += p.readAll();
    if (seen.contains(line)) {
      seconds = timer.nsecsElapsed() / 1e9;
      break;
    }
  }
  p.kill();
  p.waitForFinished(5000);
  return seconds;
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

// A HOME that the program has set up (key in the file keychain, settings and vault boxes), whose
// vault then gets kCachedMessages message records under the keys and of about the size the
// message cache writes (a 700-byte JSON record each); none when the program did not start.
std::unique_ptr<QTemporaryDir> homeWithLargeVault() {
  auto home = std::make_unique<QTemporaryDir>();
  if (!spawnUntilFirstFrame(home->path(), "[Start] Erstes Bild gezeichnet: MessengerApp")) {
    return nullptr;
  }
  const std::string dir = home->path().toStdString();
  varnel::host::FileKeychain keychain(
      {dir + "/.local/share/varnel/keychain", dir + "/.config/varnel/keychain.key"});
  const auto stored = keychain.read(varnel::SecureKeyStore::kServiceName,
                                    varnel::SecureKeyStore::kKestKeyAccount);
  if (!stored) return nullptr;
  const varnel::Bytes key = varnel::base64Decode(*stored);
  varnel::kest::KestImpl engine;
  engine.init(dir + "/.varnel");
  auto box = engine.openBox<std::string>(
      "messenger_secure_0", std::make_shared<varnel::kest::KestAesCipher>(varnel::ByteView(key)),
      false);
  const std::string user = "messenger/3f2b8c1e-7d4a-4e6b-9c0f-1a2b3c4d5e6f/messages_v2/";
  auto id = [](const char* kind, int n) {
    const std::string text = std::string(kind) + "-" + std::to_string(1'000'000 + n) +
                             "-4e6b-9c0f-1a2b3c4d5e6f";
    return varnel::base64UrlEncode(
        varnel::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  const std::string body(560, 'x');
  std::vector<std::pair<varnel::kest::Key, std::string>> batch;
  for (int m = 0; m < kCachedMessages; ++m) {
    const int chat = m % kChats;
    const std::string record = R"({"id":")" + id("msg", m) + R"(","chatId":")" + id("chat", chat) +
                               R"(","senderId":"peer","timestamp":1700000000000,"text":")" +
                               body + R"("})";
    batch.emplace_back(varnel::kest::Key(user + id("chat", chat) + "/" + id("msg", m)), record);
    if (batch.size() == 1000) box->putAll(std::exchange(batch, {}));
  }
  box->close();
  return home;
}

void BM_ProcessStartupWithVault(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  state.SetLabel(large ? "100,000 cached messages" : "empty HOME");
  if (!QFileInfo(varnelBinary()).isExecutable()) {
    state.SkipWithError("build/bin/varnel is not built");
    return;
  }
  static std::unique_ptr<QTemporaryDir> filled;
  if (large && !filled) filled = homeWithLargeVault();
  if (large && !filled) {
    state.SkipWithError("the large vault could not be made");
    return;
  }
  for (auto _ : state) {
    std::unique_ptr<QTemporaryDir> empty;
    if (!large) empty = std::make_unique<QTemporaryDir>();
    std::optional<double> s = spawnUntilFirstFrame(large ? filled->path() : empty->path());
    if (!s) {
      state.SkipWithError("varnel did not show its first frame");
      return;
    }
    state.SetIterationTime(*s);
  }
}
BENCHMARK(BM_ProcessStartupWithVault)
    ->Arg(0)
    ->Arg(kCachedMessages)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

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
        varnel::bench::printGoal(out, "first_frame_100k_vs_empty",
                                 results.ratio("BM_ProcessStartupWithVault/100000",
                                               "BM_ProcessStartupWithVault/0"),
                                 1.2);
      });
}
