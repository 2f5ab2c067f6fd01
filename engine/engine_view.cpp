/*
 * Loads the App library at run time and hands control to its entry point, with this widget as the
 * root. Services register through plugins() before run(), since a channel call without a handler
 * throws. Failures to load or start go to stderr and come back as false.
 */
#include "engine/engine_view.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <exception>

#include "engine/app_entry.h"

namespace varnel::engine {

namespace {

void logLoadFailure(const QString& what) {
  std::fprintf(stderr, "[Engine] %s\n", what.toLocal8Bit().constData());
}

}  // namespace

EngineView::EngineView(QString appLibraryPath, QWidget* parent)
    : QWidget(parent), m_appLibraryPath(std::move(appLibraryPath)), m_plugins(this) {}

EngineView::~EngineView() = default;

QString EngineView::appLibraryPath() const {
  if (!m_appLibraryPath.isEmpty()) return m_appLibraryPath;
  return QDir(QCoreApplication::applicationDirPath()).filePath("libApp.so");
}

bool EngineView::run() {
  if (m_started) {
    logLoadFailure("App already started");
    return false;
  }
  const QString path = appLibraryPath();
  // App stays loaded for the life of the process: its objects and timers outlive this call.
  void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = dlerror();
    logLoadFailure("App not loadable: " + QString::fromLocal8Bit(err ? err : "unknown error"));
    return false;
  }
  // Clears any older error, so the text read after dlsym belongs to this lookup.
  dlerror();
  void* symbol = dlsym(handle, kAppEntrySymbol);
  if (!symbol) {
    const char* err = dlerror();
    logLoadFailure(
        QString("App has no entry point %1 in %2 (%3)")
            .arg(kAppEntrySymbol, path, QString::fromLocal8Bit(err ? err : "symbol not found")));
    // m_started is still false here, so a later run() may try again.
    dlclose(handle);
    return false;
  }
  // Set before the call: an App that throws halfway may leave objects behind, so a second run() is
  // refused even after a failed start.
  m_started = true;
  auto entry = reinterpret_cast<AppEntry>(symbol);
  try {
    entry(this);
  } catch (const std::exception& e) {
    logLoadFailure(QString("App failed to start: %1").arg(e.what()));
    return false;
  } catch (...) {
    logLoadFailure("App failed to start");
    return false;
  }
  return true;
}

}  // namespace varnel::engine
