#pragma once
// A throw-away CA and a server certificate for 127.0.0.1 and localhost, made with the openssl
// command line. Clients trust the CA explicitly; nothing here weakens verification.
#include <QDateTime>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <chrono>
#include <string>

namespace varnel::testserver {

struct CertificateFiles {
  QString caCertificate;      // PEM
  QString serverCertificate;  // PEM, signed by the CA, subjectAltName IP:127.0.0.1, DNS:localhost
  QString serverKey;          // PEM, EC P-256
};

struct Certificates {
  QSslCertificate ca;
  QSslCertificate server;
  QSslKey key;
};

// How long new certificates are valid, and how much of that must be left for ones found on disk.
inline constexpr int kCertificateDays = 30;
inline constexpr std::chrono::hours kCertificateRenewBefore{7 * 24};

// Writes ca.pem, ca-key.pem, server.pem and server-key.pem into dir (created when missing),
// valid for `days` days. std::runtime_error naming the failed step when openssl is missing or
// fails.
CertificateFiles generateCertificates(const QString& dir, int days = kCertificateDays);
// The files that generateCertificates wrote to dir, if all of them are there.
bool certificatesExist(const QString& dir);
CertificateFiles certificateFiles(const QString& dir);
// std::runtime_error when a file is missing or does not parse.
Certificates loadCertificates(const CertificateFiles& files);

// Why the certificates in dir must be made anew: a file missing or unreadable, the server
// certificate not naming both 127.0.0.1 and localhost, or the CA or the server certificate not
// yet valid or valid for less than minRemaining at `now`. Empty when they can be used.
std::string certificateRenewalReason(const QString& dir, std::chrono::seconds minRemaining,
                                     const QDateTime& now = QDateTime::currentDateTimeUtc());

struct EnsuredCertificates {
  CertificateFiles files;
  std::string renewedBecause;  // empty when the ones on disk were kept
};
// The certificates in dir, made anew (see certificateRenewalReason) when they cannot be used.
EnsuredCertificates ensureCertificates(const QString& dir,
                                       std::chrono::seconds minRemaining = kCertificateRenewBefore);

}  // namespace varnel::testserver
