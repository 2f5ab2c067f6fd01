#include "host/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>

#include "host/services/desktop_settings.h"
#include "host/services/platform_services.h"

namespace varnel::host {

MainWindow::MainWindow(QString appLibraryPath) {
  // The window's own frame, as its layout defines it, before any content exists.
  setWindowTitle("Varnel");
  resize(1100, 760);
  setMinimumSize(360, 480);
  setUpContent(std::move(appLibraryPath));
}

void MainWindow::setUpContent(QString appLibraryPath) {
  m_view = new engine::EngineView(std::move(appLibraryPath));
  if (const std::optional<bool> still = desktopDisablesAnimations()) {
    m_view->setProperty(engine::kDisableAnimationsProperty, *still);
  }
  // Taking the view as content would size the window after the view; keep the frame it had.
  const QRect frame = geometry();
  setCentralWidget(m_view);
  setGeometry(frame);
  update();
  registerPlatformServices(m_view->plugins());
}

void MainWindow::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  if (event->isAccepted()) QCoreApplication::quit();
}

bool MainWindow::runApp() { return m_view->run(); }

}  // namespace varnel::host
