/*
 * Serves text preferences from one INI file. Each call checks the method and key, opens the file,
 * and reads or changes one entry. Changes are synced and the status is checked again before the
 * reply, so a failed write reaches the caller as an exception.
 */
#include "host/services/preferences.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "engine/channel_names.h"
#include "host/services/home_paths.h"
#include "host/services/service_support.h"

namespace varnel::host {

namespace {

// Turns the sticky QSettings error state into exceptions, since QSettings itself throws nothing.
void checkStatus(const QSettings& settings) {
  if (settings.status() == QSettings::AccessError) {
    throw PlatformException("preferencesUnavailable", "The preference file cannot be accessed: " +
                                                          settings.fileName().toStdString());
  }
  if (settings.status() == QSettings::FormatError) {
    throw PlatformException("preferencesDamaged", "The preference file cannot be parsed: " +
                                                      settings.fileName().toStdString());
  }
}

}  // namespace

PreferenceStore::PreferenceStore(QString path) : m_path(std::move(path)) {
  if (m_path.isEmpty()) m_path = QDir(configDirectory()).filePath("preferences.conf");
}

Task<Json> PreferenceStore::handle(const std::string& method, const Json& args) const {
  if (method != "getString" && method != "setString" && method != "remove") {
    throwUnimplemented(engine::channels::kPreferences, method);
  }
  const QString key = QString::fromStdString(requireString(args, "key"));
  // Only changes create the directory; reading from a missing file simply finds no key.
  if (method != "getString") QDir().mkpath(QFileInfo(m_path).absolutePath());
  // One short-lived QSettings per call: every change reaches the file before the reply.
  QSettings settings(m_path, QSettings::IniFormat);
  // Without this check an unreadable file would look like a missing key and answer null.
  checkStatus(settings);
  if (method == "getString") {
    const QVariant value = settings.value(key);
    if (!value.isValid()) co_return nullptr;
    co_return value.toString().toStdString();
  }
  if (method == "setString") {
    // An empty value is allowed and differs from a removed key: getString then answers "" and not
    // null.
    settings.setValue(key, QString::fromStdString(requireString(args, "value", true)));
  } else {
    settings.remove(key);
  }
  // setValue and remove change memory only; sync writes the file, and a write error shows in the
  // status afterwards.
  settings.sync();
  checkStatus(settings);
  co_return nullptr;
}

void registerPreferences(engine::PluginRegistrar& registrar, PreferenceStore store) {
  registrar.addMethodChannel(
      engine::channels::kPreferences,
      [store](const std::string& method, const Json& args) { return store.handle(method, args); });
}

}  // namespace varnel::host
