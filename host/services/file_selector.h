#pragma once
// The open panel for images ("openImage"): answers the chosen file's path, or null when the
// user cancels. Files that are not images are refused.
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include "engine/plugin_registry.h"
#include "host/services/service_support.h"

namespace varnel::host {

class FileSelector {
 public:
  explicit FileSelector(QWidget* parent = nullptr) : m_parent(parent) {}

  // The file name suffixes the panel offers and accepts (lower case).
  static const QStringList& imageSuffixes();

  Task<Json> handle(const std::string& method, const Json& args) const;

 private:
  QPointer<QWidget> m_parent;
};

void registerFileSelector(engine::PluginRegistrar& registrar);

}  // namespace varnel::host
