/*
 * Reads, writes and deletes secrets through QtKeychain jobs wrapped as awaitable tasks. The public
 * methods all go through checked(), which first asks D-Bus whether the Secret Service can be
 * reached, then runs one job against a timer and sorts the result into an outcome or an exception.
 * A missing entry travels back as an ordinary outcome, because reading and deleting treat it as a
 * normal answer. The callbacks arrive through Qt signals, so the calling thread needs a running
 * event loop.
 */
#include "host/services/secret_service_keychain.h"

#include <qt6keychain/keychain.h>
#include <sodium.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "core/async/async.h"

namespace varnel::host {

namespace {

using engine::PlatformException;

enum class JobKind { Read, Write, Delete };

// When timedOut is set, the other fields keep their defaults: error still says NoError, so
// timedOut must be tested first.
struct JobOutcome {
  bool timedOut = false;
  QKeychain::Error error = QKeychain::NoError;
  QString errorString;
  QString text;
};

// The status in the details is what App switches on, so every "no service" path has to build its
// exception here.
PlatformException missingSecretService(const std::string& why) {
  return PlatformException(
      "secretServiceUnavailable",
      std::string("The Secret Service (") + kSecretServiceName + ") is not available: " + why,
      kMissingSecretServiceStatus);
}

// One bus call to the D-Bus daemon, answered asynchronously; invalid on any error.
Task<QDBusMessage> busCall(const QString& method, const QVariantList& args) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method);
  call.setArguments(args);
  // The watcher has no parent and deletes itself after the answer. The 5000 ms limit makes a
  // silent daemon end in an error reply instead of waiting on.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
  async::Completer<QDBusMessage> done;
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [done](QDBusPendingCallWatcher* w) mutable {
                     done.complete(w->reply());
                     w->deleteLater();
                   });
  co_return co_await done.task();
}

Task<bool> nameHasOwner() {
  QDBusMessage reply = co_await busCall("NameHasOwner", {QString(kSecretServiceName)});
  // The message type is tested first because an error reply can carry a text argument, which
  // toBool() could read as true.
  co_return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
      reply.arguments().first().toBool();
}

// Starts one job and one timer and resumes with the first answer. A timeout doesn't cancel the
// job: it keeps running, so a write that timed out may still take effect later.
Task<JobOutcome> runJob(JobKind kind, const std::string& service, const std::string& account,
                        const std::string& value, int timeoutMs) {
  const QString svc = QString::fromStdString(service);
  QKeychain::Job* job = nullptr;
  if (kind == JobKind::Read) {
    job = new QKeychain::ReadPasswordJob(svc);
  } else if (kind == JobKind::Write) {
    auto* w = new QKeychain::WritePasswordJob(svc);
    w->setTextData(QString::fromStdString(value));
    job = w;
  } else {
    job = new QKeychain::DeletePasswordJob(svc);
  }
  job->setKey(QString::fromStdString(account));
  // Stops QtKeychain from storing the secret in plain text when it finds no keychain backend.
  job->setInsecureFallback(false);
  // A job that outlives its timeout still cleans up after itself whenever it finishes.
  job->setAutoDelete(true);

  async::Completer<JobOutcome> done;
  // The QPointer turns null once the timer is deleted, so a job that finishes long after its
  // timeout doesn't touch a dead timer.
  auto timer = std::make_shared<QPointer<QTimer>>(new QTimer());
  (*timer)->setSingleShot(true);
  QObject::connect(job, &QKeychain::Job::finished, job, [done, timer](QKeychain::Job* j) mutable {
    if (*timer) (*timer)->deleteLater();
    JobOutcome out;
    out.error = j->error();
    out.errorString = j->errorString();
    // Only a successful read carries text; for writes and deletes the cast gives null and text
    // stays empty.
    if (auto* r = qobject_cast<QKeychain::ReadPasswordJob*>(j);
        r && out.error == QKeychain::NoError) {
      out.text = r->textData();
    }
    done.complete(std::move(out));
  });
  QObject::connect(timer->data(), &QTimer::timeout, timer->data(), [done, timer]() mutable {
    if (*timer) (*timer)->deleteLater();
    JobOutcome out;
    out.timedOut = true;
    done.complete(std::move(out));
  });
  job->start();
  (*timer)->start(timeoutMs);
  co_return co_await done.task();
}

// Turns a finished job into the channel's answer: the outcome when it succeeded (or found no
// entry), a PlatformException otherwise.
Task<JobOutcome> checked(JobKind kind, std::string service, std::string account, std::string value,
                         int timeoutMs) {
  // isAvailable() would answer false here too; testing the bus separately gives the message its
  // own reason.
  if (!QDBusConnection::sessionBus().isConnected()) throw missingSecretService("no session bus");
  if (!co_await SecretServiceKeychain::isAvailable()) {
    throw missingSecretService("no service owns the name on the session bus");
  }
  JobOutcome out = co_await runJob(kind, service, account, value, timeoutMs);
  // Zeroes this coroutine's own copy before the outcome is judged, so the throws below leave it
  // already cleared. Reads and deletes pass an empty value.
  if (!value.empty()) sodium_memzero(value.data(), value.size());
  // With the default of 10000 ms the message says 10 s; the division drops fractions, so 2500
  // would read 2 s.
  if (out.timedOut) {
    throw PlatformException("timeout", "The Secret Service did not answer within " +
                                           std::to_string(timeoutMs / 1000) +
                                           " s (is the keyring locked?)");
  }
  switch (out.error) {
    case QKeychain::NoError:
      co_return out;
    case QKeychain::EntryNotFound:
      // A write has no entry to miss, so this answer counts as a failure and ends in
      // "keychainError". For a read or delete it is a valid result.
      if (kind == JobKind::Write) break;
      co_return out;
    // The name is checked again because the service may have gone since the first check. Without
    // an owner the caller gets the status that leads to the file keychain; with one, the error is
    // reported as "keychainError".
    case QKeychain::NoBackendAvailable:
    case QKeychain::OtherError:
      // QtKeychain answers these when the service vanished or could not be started.
      if (!co_await nameHasOwner()) throw missingSecretService(out.errorString.toStdString());
      break;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
      throw PlatformException("accessDenied", out.errorString.toStdString(),
                              static_cast<int>(out.error));
    default:
      break;
  }
  throw PlatformException("keychainError", out.errorString.toStdString(),
                          static_cast<int>(out.error));
}

}  // namespace

// A service that isn't running still counts when D-Bus lists it as activatable, since the first
// call to its name can start it.
Task<bool> SecretServiceKeychain::isAvailable() {
  if (!QDBusConnection::sessionBus().isConnected()) co_return false;
  if (co_await nameHasOwner()) co_return true;
  QDBusMessage reply = co_await busCall("ListActivatableNames", {});
  co_return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
      reply.arguments().first().toStringList().contains(kSecretServiceName);
}

// Tells a missing entry (nullopt) apart from a stored empty text (""); every other failure has
// already left checked() as an exception.
Task<std::optional<std::string>> SecretServiceKeychain::read(std::string service,
                                                             std::string account) const {
  JobOutcome out = co_await checked(JobKind::Read, service, account, {}, m_timeoutMs);
  if (out.error == QKeychain::EntryNotFound) co_return std::nullopt;
  co_return out.text.toStdString();
}

Task<void> SecretServiceKeychain::write(std::string service, std::string account,
                                        std::string value) const {
  co_await checked(JobKind::Write, service, account, std::move(value), m_timeoutMs);
}

// The outcome is dropped on purpose: checked() returns normally for both a deleted and a missing
// entry.
Task<void> SecretServiceKeychain::remove(std::string service, std::string account) const {
  co_await checked(JobKind::Delete, service, account, {}, m_timeoutMs);
}

}  // namespace varnel::host
