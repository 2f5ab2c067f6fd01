#pragma once
// A throw-away CA and a server certificate for 127.0.0.1, made with the openssl command line.
// Clients trust the CA explicitly; nothing here weakens verification.
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace varnel::testserver {

struct CertificateFiles {
  QString caCertificate;      // PEM
  QString serverCertificate;  // PEM, signed by the CA, subjectAltName IP:127.0.0.1
  QString serverKey;          // PEM, EC P-256
};

struct Certificates {
  QSslCertificate ca;
  QSslCertificate server;
  QSslKey key;
};

// Writes ca.pem, ca-key.pem, server.pem and server-key.pem into dir (created when missing).
// std::runtime_error naming the failed step when openssl is missing or fails.
CertificateFiles generateCertificates(const QString& dir);
// The files that generateCertificates wrote to dir, if all of them are there.
bool certificatesExist(const QString& dir);
CertificateFiles certificateFiles(const QString& dir);
// std::runtime_error when a file is missing or does not parse.
Certificates loadCertificates(const CertificateFiles& files);

}  // namespace varnel::testserver
