#pragma once
// The platform's preference store over QSettings: text values by key ("getString",
// "setString", "remove"). The emoji picker keeps its recently used emoji here.
#include <QString>

#include "engine/plugin_registry.h"
#include "host/services/service_support.h"

namespace varnel::host {

class PreferenceStore {
 public:
  // An empty path means "$HOME/.config/varnel/preferences.conf".
  explicit PreferenceStore(QString path = {});
  const QString& path() const { return m_path; }

  Task<Json> handle(const std::string& method, const Json& args) const;

 private:
  QString m_path;
};

void registerPreferences(engine::PluginRegistrar& registrar,
                         PreferenceStore store = PreferenceStore());

}  // namespace varnel::host
