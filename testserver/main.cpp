// varnel-testserver: a local HTTPS server with in-memory state for running the app and the
// integration tests against. Prints the URL it listens on, then serves until killed.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <chrono>
#include <cstdio>

#include "testserver/certificates.h"
#include "testserver/test_server.h"

using namespace varnel::testserver;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("varnel-testserver");

  QCommandLineParser cli;
  cli.setApplicationDescription("Local HTTPS test server with in-memory state");
  cli.addHelpOption();
  QCommandLineOption portOpt("port", "Port on 127.0.0.1 (0: any free port).", "port", "8443");
  QCommandLineOption certDirOpt("cert-dir",
                                "Directory of ca.pem, server.pem and server-key.pem; a new CA and "
                                "certificate are made there when missing.",
                                "dir", QDir::current().filePath("testserver-certs"));
  QCommandLineOption lifetimeOpt("token-lifetime", "Access-token lifetime in seconds.", "seconds",
                                 "900");
  cli.addOption(portOpt);
  cli.addOption(certDirOpt);
  cli.addOption(lifetimeOpt);
  cli.process(app);

  bool ok = false;
  const uint port = cli.value(portOpt).toUInt(&ok);
  if (!ok || port > 65535) {
    std::fprintf(stderr, "invalid --port\n");
    return 2;
  }
  const double lifetime = cli.value(lifetimeOpt).toDouble(&ok);
  if (!ok || lifetime <= 0) {
    std::fprintf(stderr, "invalid --token-lifetime\n");
    return 2;
  }

  const QString dir = cli.value(certDirOpt);
  Certificates certs;
  try {
    const CertificateFiles files =
        certificatesExist(dir) ? certificateFiles(dir) : generateCertificates(dir);
    certs = loadCertificates(files);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "certificates: %s\n", e.what());
    return 1;
  }

  TestServerOptions options;
  options.certificate = certs.server;
  options.privateKey = certs.key;
  options.accessTokenLifetime = std::chrono::milliseconds(static_cast<int64_t>(lifetime * 1000));
  TestServer server(options);
  if (server.listenLocal(static_cast<quint16>(port)) == 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", port);
    return 1;
  }
  std::printf("listening %s\nca %s\n", server.baseUrl().c_str(),
              certificateFiles(dir).caCertificate.toLocal8Bit().constData());
  std::fflush(stdout);
  return app.exec();
}
