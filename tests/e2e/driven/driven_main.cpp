// The test-only program `varnel-driven`: the real program's main window with App inside it,
// plus a driver socket through which a test in another process works the widgets. It also
// trusts one extra CA (the test server's throw-away one) in addition to the system's roots;
// certificate verification stays on. With VARNEL_CODE_SCANNER_IMAGE naming a picture file, its
// code scanner sees that picture instead of the camera; with VARNEL_WEBRTC_TEST_MEDIA=1 its calls
// capture a test tone and picture instead of microphone and camera, and
// VARNEL_WEBRTC_LOCAL_ADDRESSES (comma-separated) limits ICE to those local addresses. The
// shipping program has none of these.
//   varnel-driven --driver-socket <path> [--trust-ca <pem>] [--window-rect x,y,w,h]
#include <QApplication>
#include <QFile>
#include <QSslConfiguration>
#include <QStringList>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "e2e/driven/test_driver.h"
#include "host/main_window.h"
#include "host/services/code_scanner.h"
#include "host/services/package_info.h"
#include "host/services/webrtc.h"
#include "host/version.h"

namespace {

QString option(const QStringList& args, const QString& name) {
  const qsizetype at = args.indexOf(name);
  return at >= 0 && at + 1 < args.size() ? args[at + 1] : QString();
}

// Adds the CA to the roots every TLS client of the process starts from.
bool trustCa(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QList<QSslCertificate> certs = QSslCertificate::fromData(f.readAll(), QSsl::Pem);
  if (certs.isEmpty()) return false;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(certs);
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  QSslConfiguration::setDefaultConfiguration(tls);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(varnel::host::kAppName);
  QApplication::setApplicationVersion(VARNEL_VERSION);
  QApplication::setDesktopFileName(varnel::host::kPackageName);
  QApplication::setQuitOnLastWindowClosed(true);

  const QStringList args = QApplication::arguments();
  const QString socketPath = option(args, "--driver-socket");
  if (socketPath.isEmpty()) {
    std::fprintf(stderr, "varnel-driven: --driver-socket <path> is required\n");
    return 2;
  }
  const QString ca = option(args, "--trust-ca");
  if (!ca.isEmpty() && !trustCa(ca)) {
    std::fprintf(stderr, "varnel-driven: no certificate in %s\n", qPrintable(ca));
    return 2;
  }

  varnel::e2e::TestDriver driver;
  if (!driver.listen(socketPath)) {
    std::fprintf(stderr, "varnel-driven: cannot listen on %s\n", qPrintable(socketPath));
    return 2;
  }

  // Before the window registers the services: the scanner and the WebRTC service take their test
  // settings when they are made.
  const QString scannerImage =
      qEnvironmentVariable(varnel::host::CodeScannerService::kImageSourceEnv);
  if (!scannerImage.isEmpty()) varnel::host::CodeScannerService::setTestImageSource(scannerImage);
  using varnel::host::WebRtcOptions;
  std::vector<std::string> localAddresses;
  for (const QString& a :
       qEnvironmentVariable(WebRtcOptions::kLocalAddressesEnv).split(',', Qt::SkipEmptyParts)) {
    localAddresses.push_back(a.trimmed().toStdString());
  }
  varnel::host::WebRtcHostService::setTestOptions(
      qEnvironmentVariable(WebRtcOptions::kTestMediaEnv) == "1", std::move(localAddresses));

  varnel::host::MainWindow window;
  const QStringList rect = option(args, "--window-rect").split(',');
  if (rect.size() == 4) {
    window.setGeometry(rect[0].toInt(), rect[1].toInt(), rect[2].toInt(), rect[3].toInt());
  }
  window.show();
  if (!window.runApp()) return 1;
  return app.exec();
}
