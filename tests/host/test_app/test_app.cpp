// A stand-in for App in the host's tests. Its entry point records what it was given (the root
// widget, the channels registered by then) on the root, calls one host service over its
// channel, and, when asked through the environment, listens to the code scanner a while, asks
// the WebRTC service for a capture, writes a report and closes the window.
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <optional>

#include "core/async/async.h"
#include "engine/channel_names.h"
#include "engine/channels.h"

namespace {

using varnel::engine::Json;
namespace ch = varnel::engine::channels;

int g_calls = 0;
std::optional<varnel::Task<void>> g_probe;

const char* const kAllChannels[] = {ch::kEmojiSupport,  ch::kFileSelector, ch::kLocalNotifications,
                                    ch::kSecureStorage, ch::kWebRtc,       ch::kCodeScanner,
                                    ch::kPackageInfo,   ch::kPreferences,  ch::kSqlite,
                                    ch::kUrlLauncher};

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const varnel::engine::PlatformException& p) {
    return "PlatformException " + p.code() + " " + p.details().dump();
  } catch (const std::exception& x) {
    return x.what();
  }
}

// What the program's services answer to App, written for the test that runs the program.
varnel::Task<void> probe(QPointer<QWidget> root, QString reportPath, int closeAfterMs) {
  QStringList lines;
  lines << "window=" + QString(root->window()->metaObject()->className());
  auto* mainWindow = qobject_cast<QMainWindow*>(root->window());
  lines << "isCentral=" + QString(mainWindow && mainWindow->centralWidget() == root ? "yes" : "no");
  lines << "channels=" + root->property("testAppChannels").toStringList().join(',');
  try {
    Json info = co_await varnel::engine::MethodChannel(ch::kPackageInfo).invoke("getAll");
    lines << "packageInfo=" + QString::fromStdString(info.dump());
  } catch (...) {
    lines << "packageInfo=" + QString::fromStdString(describe(std::current_exception()));
  }
  try {
    Json args{{"key", "probe"}, {"options", {{"keychain", "dataProtection"}}}};
    Json value = co_await varnel::engine::MethodChannel(ch::kSecureStorage).invoke("read", args);
    lines << "keychain=" + QString::fromStdString(value.dump());
  } catch (...) {
    lines << "keychain=" + QString::fromStdString(describe(std::current_exception()));
  }
  // Asked for: what the code scanner sends while App listens to it for a while, one entry per
  // event ("texture", "detection", "error <code>").
  const int scanMs = qEnvironmentVariable("VARNEL_TEST_APP_SCAN_MS").toInt();
  if (scanMs > 0) {
    auto heard = std::make_shared<QStringList>();
    {
      varnel::engine::EventListener listener;
      listener.onEvent = [heard](const Json& event) {
        const std::string kind = event.value("event", "");
        *heard << QString::fromStdString(kind == "error" ? kind + " " + event.value("code", "")
                                                         : kind);
      };
      listener.onError = [heard](const varnel::engine::PlatformException& e) {
        *heard << "failure " + QString::fromStdString(e.code());
      };
      const varnel::engine::EventSubscription subscription =
          varnel::engine::EventChannel(ch::kCodeScannerEvents).listen(listener);
      co_await varnel::async::delay(scanMs);
    }
    lines << "scanner=" + heard->join(',');
  }
  // Asked for: what the WebRTC service answers to a video call's capture (the stream's tracks,
  // or the refusal), the capture let go again at once.
  if (qEnvironmentVariableIsSet("VARNEL_TEST_APP_CAPTURE")) {
    varnel::engine::MethodChannel webrtc(ch::kWebRtc);
    try {
      const Json constraints{{"audio", true}, {"video", {{"facingMode", "user"}}}};
      Json stream = co_await webrtc.invoke("getUserMedia", Json{{"constraints", constraints}});
      lines << "capture=" + QString::fromStdString(stream.dump());
      co_await webrtc.invoke("disposeStream", Json{{"streamId", stream.value("streamId", "")}});
    } catch (...) {
      lines << "capture=" + QString::fromStdString(describe(std::current_exception()));
    }
  }
  QFile out(reportPath);
  if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) out.write(lines.join('\n').toUtf8());
  out.close();
  if (closeAfterMs >= 0 && root) {
    QTimer::singleShot(closeAfterMs, root->window(), [root] {
      if (root) root->window()->close();
    });
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void varnel_app_main(QWidget* root) {
  ++g_calls;
  root->setProperty("testAppCalls", g_calls);
  QStringList present;
  for (const char* name : kAllChannels) {
    if (varnel::engine::ChannelRegistry::instance().methodHandler(name)) present << name;
  }
  root->setProperty("testAppChannels", present);
  auto* label = new QLabel("test app", root);
  label->setObjectName("testAppLabel");

  if (qEnvironmentVariableIsSet("VARNEL_TEST_APP_EXTRA_WINDOW")) {
    // A second top-level window of App's, which must not keep the program alive.
    auto* extra = new QWidget(nullptr, Qt::Window);
    extra->setWindowTitle("extra");
    extra->show();
  }
  const QString report = qEnvironmentVariable("VARNEL_TEST_APP_REPORT");
  if (!report.isEmpty()) {
    bool ok = false;
    int closeAfterMs = qEnvironmentVariable("VARNEL_TEST_APP_CLOSE_MS").toInt(&ok);
    g_probe.emplace(probe(root, report, ok ? closeAfterMs : -1));
  }
}

extern "C" __attribute__((visibility("default"))) int varnel_test_app_calls() { return g_calls; }
