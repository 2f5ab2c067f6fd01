/*
 * Decides whether a text may serve as the server's base URL, by combining QUrl's strict parse with
 * a look at the raw text.
 */
#include "server/transport_policy.h"

#include <QString>
#include <QUrl>

#include "core/errors.h"

namespace varnel {

bool TransportPolicy::allows(std::string_view url) {
  const QUrl u(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
               QUrl::StrictMode);
  if (!u.isValid() || u.isEmpty()) return false;
  // "https:host" and "https:/path" have no authority at all; "https:///path" has an empty one.
  const QString text = QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()));
  const qsizetype colon = text.indexOf(u':');
  if (colon < 0 || !text.mid(colon + 1).startsWith(QLatin1String("//"))) return false;
  if (u.host().isEmpty()) return false;
  if (!u.userInfo().isEmpty()) return false;
  // Callers append paths to the base, and a query or fragment would swallow them.
  if (u.hasFragment() || u.hasQuery()) return false;
  return u.scheme().toLower() == QLatin1String("https");
}

void TransportPolicy::require(std::string_view url) {
  // The fixed text keeps the rejected URL out of the message.
  if (!allows(url)) throw ArgumentError(kRequiredText);
}

}  // namespace varnel
