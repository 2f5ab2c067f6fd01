// The program `varnel`: the application, its main window, and App running inside it. Closing
// the main window ends the process.
#include <QApplication>

#include "host/main_window.h"
#include "host/services/package_info.h"
#include "host/version.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(varnel::host::kAppName);
  QApplication::setApplicationVersion(VARNEL_VERSION);
  QApplication::setDesktopFileName(varnel::host::kPackageName);
  QApplication::setQuitOnLastWindowClosed(true);

  varnel::host::MainWindow window;
  window.show();
  if (!window.runApp()) return 1;
  return app.exec();
}
