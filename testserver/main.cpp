// varnel-testserver: a local HTTPS server with in-memory state for running the app and the
// integration tests against. Prints the URL it listens on and the CA to trust, then serves until
// killed. Everything it knows is lost when it stops. It keeps no request log.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "testserver/certificates.h"
#include "testserver/device_store.h"
#include "testserver/test_server.h"

using namespace varnel::testserver;

// Reads and checks the options, then prepares the certificates, configures the server and enters
// the event loop. A bad option or policy file returns 2, a certificate or listening failure
// returns 1. Certificates come after the option checks, so a mistyped option value creates no
// files.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("varnel-testserver");

  QCommandLineParser cli;
  cli.setApplicationDescription("Local HTTPS test server with in-memory state");
  cli.addHelpOption();
  QCommandLineOption portOpt("port", "Port on 127.0.0.1 (0: any free port).", "port", "8443");
  // The default lies below the working directory, so a start from another directory uses another
  // set of certificates.
  QCommandLineOption certDirOpt("cert-dir",
                                "Directory of ca.pem, server.pem and server-key.pem; a new CA and "
                                "certificate are made there when missing.",
                                "dir", QDir::current().filePath("testserver-certs"));
  QCommandLineOption lifetimeOpt("token-lifetime", "Access-token lifetime in seconds.", "seconds",
                                 "900");
  // Supplies the default texts of the options below, so that the help output and the options
  // struct cannot drift apart.
  const TestServerOptions defaults;
  // Divides by 1000.0 to keep fractions: 1500 ms becomes "1.5", where integer division would give
  // 1.
  auto seconds = [](std::chrono::milliseconds d) { return QString::number(d.count() / 1000.0); };
  QCommandLineOption maxBodyOpt("max-body", "Largest request body in bytes.", "bytes",
                                QString::number(defaults.maxBodyBytes));
  QCommandLineOption headTimeoutOpt("head-timeout",
                                    "Seconds a request's head (and the TLS handshake) may take.",
                                    "seconds", seconds(defaults.headTimeout));
  QCommandLineOption requestTimeoutOpt("request-timeout", "Seconds a whole request may take.",
                                       "seconds", seconds(defaults.requestTimeout));
  QCommandLineOption idleTimeoutOpt("idle-timeout",
                                    "Seconds without traffic before a connection is closed.",
                                    "seconds", seconds(defaults.idleTimeout));
  // This default comes from the device-link store, not from TestServerOptions; the cast fits it to
  // the milliseconds that the helper takes.
  QCommandLineOption linkLifetimeOpt(
      "link-session-lifetime", "Seconds a device-link session lives after its creation.",
      "seconds",
      seconds(std::chrono::duration_cast<std::chrono::milliseconds>(
          varnel::testserver::DeviceLinkStore::kDefaultLifetime)));
  QCommandLineOption turnSecretOpt(
      "turn-secret", "Shared secret of the TURN relay's REST credentials; none: no credentials.",
      "secret");
  QCommandLineOption turnUrlOpt("turn-url", "A TURN relay URL handed to callers (repeatable).",
                                "url");
  QCommandLineOption turnTtlOpt("turn-ttl", "Seconds the TURN credentials stay valid.", "seconds",
                                QString::number(defaults.turnTtlSeconds));
  QCommandLineOption policyOpt(
      "policy",
      "JSON object of security-policy fields put over the built-in policy, for example "
      "{\"local_passphrase_mode\": \"strict\", \"app_lock_timeout_minutes\": 1}.",
      "file");
  for (const auto* opt :
       {&portOpt, &certDirOpt, &lifetimeOpt, &maxBodyOpt, &headTimeoutOpt, &requestTimeoutOpt,
        &idleTimeoutOpt, &linkLifetimeOpt, &turnSecretOpt, &turnUrlOpt, &turnTtlOpt, &policyOpt}) {
    cli.addOption(*opt);
  }
  // On --help or an unknown option this prints its text and ends the process, so nothing below
  // runs.
  cli.process(app);

  // Shared by the number conversions below. Each one overwrites it, so it has to be tested before
  // the next conversion.
  bool ok = false;
  const uint port = cli.value(portOpt).toUInt(&ok);
  // toUInt already refuses negative numbers and text. The upper bound keeps the later cast to
  // quint16 exact.
  if (!ok || port > 65535) {
    std::fprintf(stderr, "invalid --port\n");
    return 2;
  }
  // Fractions are allowed: 0.5 becomes 500 ms when the option is stored.
  const double lifetime = cli.value(lifetimeOpt).toDouble(&ok);
  if (!ok || lifetime <= 0) {
    std::fprintf(stderr, "invalid --token-lifetime\n");
    return 2;
  }

  TestServerOptions options;
  const qint64 maxBody = cli.value(maxBodyOpt).toLongLong(&ok);
  // Zero is accepted here, unlike in the duration checks.
  if (!ok || maxBody < 0) {
    std::fprintf(stderr, "invalid --max-body\n");
    return 2;
  }
  options.maxBodyBytes = maxBody;
  // A larger --max-body raises the avatar limit with it, while a smaller one leaves that limit at
  // its default.
  options.maxAvatarUploadBytes = std::max(options.maxAvatarUploadBytes, maxBody);
  // Pairs each option with the field it fills, so one loop can check all three and write straight
  // into options.
  const std::pair<const QCommandLineOption*, std::chrono::milliseconds*> timeouts[] = {
      {&headTimeoutOpt, &options.headTimeout},
      {&requestTimeoutOpt, &options.requestTimeout},
      {&idleTimeoutOpt, &options.idleTimeout}};
  for (const auto& [opt, target] : timeouts) {
    const double value = cli.value(*opt).toDouble(&ok);
    // At most one day (86400 seconds). The value is cut to whole milliseconds, so 0.25 becomes 250
    // ms.
    if (!ok || value <= 0 || value > 86400) {
      std::fprintf(stderr, "invalid --%s\n", opt->names().front().toLocal8Bit().constData());
      return 2;
    }
    *target = std::chrono::milliseconds(static_cast<int64_t>(value * 1000));
  }
  // Kept in a local variable because it is set on the server's device-link store once the server
  // exists, not through options.
  const double linkLifetime = cli.value(linkLifetimeOpt).toDouble(&ok);
  if (!ok || linkLifetime <= 0 || linkLifetime > 86400) {
    std::fprintf(stderr, "invalid --link-session-lifetime\n");
    return 2;
  }

  const qint64 turnTtl = cli.value(turnTtlOpt).toLongLong(&ok);
  // At most 7 * 86400 = 604800 seconds, which is one week.
  if (!ok || turnTtl <= 0 || turnTtl > 7 * 86400) {
    std::fprintf(stderr, "invalid --turn-ttl\n");
    return 2;
  }
  options.turnSecret = cli.value(turnSecretOpt).toStdString();
  // values() returns one item for each time the option was given, in command-line order, and none
  // when it was not given.
  for (const QString& url : cli.values(turnUrlOpt)) options.turnUrls.push_back(url.toStdString());
  options.turnTtlSeconds = turnTtl;

  // Stays in force unless --policy is given. A file that cannot be read or parsed ends the start
  // instead of falling back to this policy.
  varnel::OrderedJson policy = SecurityPolicyStore::defaultPolicy();
  if (cli.isSet(policyOpt)) {
    const QString file = cli.value(policyOpt);
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "--policy: cannot read %s\n", file.toLocal8Bit().constData());
      return 2;
    }
    try {
      policy = SecurityPolicyStore::policyFromText(f.readAll().toStdString());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "--policy %s: %s\n", file.toLocal8Bit().constData(), e.what());
      return 2;
    }
  }

  const QString dir = cli.value(certDirOpt);
  Certificates certs;
  try {
    // Made anew when missing, close to expiry or not naming both 127.0.0.1 and localhost.
    const EnsuredCertificates ensured = ensureCertificates(dir);
    // Goes to stderr, so that stdout carries only the two lines printed at the end.
    if (!ensured.renewedBecause.empty()) {
      std::fprintf(stderr, "made a new CA and certificate in %s (%s)\n",
                   dir.toLocal8Bit().constData(), ensured.renewedBecause.c_str());
    }
    // Loaded only after ensureCertificates, which may just have written these files.
    certs = loadCertificates(ensured.files);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "certificates: %s\n", e.what());
    return 1;
  }

  // These complete the options, which must be filled before the server is constructed from them.
  options.certificate = certs.server;
  options.privateKey = certs.key;
  options.accessTokenLifetime = std::chrono::milliseconds(static_cast<int64_t>(lifetime * 1000));
  TestServer server(options);
  // The policy and the link lifetime are set before listening starts, so that the first request
  // already meets them.
  server.state().securityPolicy.setPolicy(std::move(policy));
  server.state().deviceLinks.setLifetime(
      std::chrono::milliseconds(static_cast<int64_t>(linkLifetime * 1000)));
  // A return of 0 means failure, even though a requested port of 0 is valid and asks for any free
  // one.
  if (server.listenLocal(static_cast<quint16>(port)) == 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", port);
    return 1;
  }
  // Printed only once the socket listens, so a script that waits for this line can connect right
  // away.
  std::printf("listening %s\nca %s\n", server.baseUrl().c_str(),
              certificateFiles(dir).caCertificate.toLocal8Bit().constData());
  // Output to a pipe is usually held in a buffer, and exec() does not return while the server
  // runs, so without the flush a waiting script might never see these lines.
  std::fflush(stdout);
  return app.exec();
}
