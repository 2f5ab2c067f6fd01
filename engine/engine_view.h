#pragma once
// The engine's view: the widget the host makes the content of its main window. It is the
// registry the host's services register with, and it loads App and runs App's entry point with
// itself as App's root widget.
#include <QString>
#include <QWidget>

#include "engine/plugin_registry.h"

namespace varnel::engine {

// What the host states of the platform's accessibility settings, as dynamic properties of the
// view that App gets as its root: a bool, absent while the platform says nothing.
inline constexpr const char* kDisableAnimationsProperty = "varnel.disableAnimations";

class EngineView : public QWidget {
 public:
  // An empty path means libApp.so beside the running executable.
  explicit EngineView(QString appLibraryPath = {}, QWidget* parent = nullptr);
  ~EngineView() override;

  PluginRegistry& plugins() { return m_plugins; }
  const PluginRegistry& plugins() const { return m_plugins; }

  // The library run() loads.
  QString appLibraryPath() const;

  // Loads App and calls its entry point once. False, with the reason on stderr, when the
  // library or its entry point cannot be found or App was started already.
  bool run();

 private:
  QString m_appLibraryPath;
  PluginRegistry m_plugins;
  bool m_started = false;
};

}  // namespace varnel::engine
