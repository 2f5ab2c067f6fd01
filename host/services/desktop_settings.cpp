#include "host/services/desktop_settings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

namespace varnel::host {

namespace {

// A desktop without the portal answers at once; one that hangs must not hold up the window.
constexpr int kPortalTimeoutMs = 500;

}  // namespace

std::optional<bool> desktopDisablesAnimations() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage read = QDBusMessage::createMethodCall(
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read");
  read << QString("org.gnome.desktop.interface") << QString("enable-animations");
  const QDBusMessage reply = bus.call(read, QDBus::Block, kPortalTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return std::nullopt;
  }
  // The portal wraps the value in a variant, older ones in two.
  QVariant value = reply.arguments().first();
  for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth) {
    value = value.value<QDBusVariant>().variant();
  }
  if (value.typeId() != QMetaType::Bool) return std::nullopt;
  return !value.toBool();
}

}  // namespace varnel::host
