/*
 * Makes and checks the TLS files of a local server by running openssl as a child process and
 * parsing the resulting PEM with Qt. ensureCertificates first asks certificateRenewalReason and
 * calls generateCertificates only when the answer is not empty. That check also loads the files,
 * so ones that do not parse lead to new ones. The directory is the only state, and the fixed names
 * from certificateFiles tie writing, checking and loading together.
 */
#include "testserver/certificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <stdexcept>

namespace varnel::testserver {

namespace {

// Blocks the caller, up to 10 s for the start and 60 s for the run. `step` is worded to follow
// "openssl failed to" in the exception text.
void runOpenssl(const QStringList& args, const QString& step) {
  QProcess p;
  // openssl reports its errors on stderr; merged, they reach the readAll that builds the exception
  // text.
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start("openssl", args);
  if (!p.waitForStarted(10000)) {
    throw std::runtime_error("openssl could not be started (" + step.toStdString() + ")");
  }
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    throw std::runtime_error("openssl failed to " + step.toStdString() + ": " +
                             p.readAll().trimmed().toStdString());
  }
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("cannot read " + path.toStdString());
  }
  return f.readAll();
}

}  // namespace

CertificateFiles certificateFiles(const QString& dir) {
  const QDir d(dir);
  return CertificateFiles{d.filePath("ca.pem"), d.filePath("server.pem"),
                          d.filePath("server-key.pem")};
}

// ca-key.pem is not looked for, because the CA key is needed only for signing.
bool certificatesExist(const QString& dir) {
  const auto files = certificateFiles(dir);
  return QFile::exists(files.caCertificate) && QFile::exists(files.serverCertificate) &&
         QFile::exists(files.serverKey);
}

CertificateFiles generateCertificates(const QString& dir, int days) {
  const QString validity = QString::number(days);
  if (!QDir().mkpath(dir)) throw std::runtime_error("cannot create " + dir.toStdString());
  const QDir d(dir);
  const CertificateFiles files = certificateFiles(dir);
  const QString caKey = d.filePath("ca-key.pem");
  const QString csr = d.filePath("server.csr");
  const QString ext = d.filePath("server-ext.cnf");

  // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
  runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", caKey, "-out", files.caCertificate, "-days", validity, "-subj",
              "/CN=Varnel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"},
             "create the CA");
  runOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", files.serverKey, "-out", csr, "-subj", "/CN=127.0.0.1"},
             "create the server key");
  {
    // The block ends the life of f, which flushes and closes the file before openssl reads it.
    QFile f(ext);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      throw std::runtime_error("cannot write " + ext.toStdString());
    }
    f.write("basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyAgreement\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  }
  runOpenssl({"x509", "-req", "-in", csr, "-CA", files.caCertificate, "-CAkey", caKey,
              "-CAcreateserial", "-out", files.serverCertificate, "-days", validity, "-extfile", ext},
             "sign the server certificate");
  QFile::remove(csr);
  return files;
}

Certificates loadCertificates(const CertificateFiles& files) {
  Certificates c;
  // Bad PEM gives null objects here, not exceptions, hence the isNull check below.
  c.ca = QSslCertificate(readFile(files.caCertificate), QSsl::Pem);
  c.server = QSslCertificate(readFile(files.serverCertificate), QSsl::Pem);
  c.key = QSslKey(readFile(files.serverKey), QSsl::Ec, QSsl::Pem);
  if (c.ca.isNull() || c.server.isNull() || c.key.isNull()) {
    throw std::runtime_error("the test certificates do not parse");
  }
  return c;
}

std::string certificateRenewalReason(const QString& dir, std::chrono::seconds minRemaining,
                                     const QDateTime& now) {
  if (!certificatesExist(dir)) return "missing";
  Certificates certs;
  try {
    certs = loadCertificates(certificateFiles(dir));
  } catch (const std::exception&) {
    return "unreadable";
  }
  const auto names = certs.server.subjectAlternativeNames();
  if (!names.contains(QSsl::IpAddressEntry, "127.0.0.1") ||
      !names.contains(QSsl::DnsEntry, "localhost")) {
    return "not naming 127.0.0.1 and localhost";
  }
  // With seven days required and now at 1 June, needed is 8 June: a certificate ending on 7 June
  // is "expiring", one ending exactly at needed still passes.
  const QDateTime needed = now.addSecs(minRemaining.count());
  for (const QSslCertificate* cert : {&certs.ca, &certs.server}) {
    if (cert->effectiveDate() > now) return "not yet valid";
    if (cert->expiryDate() < needed) return "expiring";
  }
  return {};
}

EnsuredCertificates ensureCertificates(const QString& dir, std::chrono::seconds minRemaining) {
  EnsuredCertificates out;
  out.renewedBecause = certificateRenewalReason(dir, minRemaining);
  out.files = out.renewedBecause.empty() ? certificateFiles(dir) : generateCertificates(dir);
  return out;
}

}  // namespace varnel::testserver
