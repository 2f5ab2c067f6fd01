#pragma once
// The program's main window: its content is the engine's view, with the platform services
// registered before App runs inside it.
#include <QMainWindow>

#include "engine/engine_view.h"

namespace varnel::host {

class MainWindow : public QMainWindow {
 public:
  // appLibraryPath as EngineView takes it (empty: libApp.so beside the program).
  explicit MainWindow(QString appLibraryPath = {});

  engine::EngineView* engineView() const { return m_view; }

  // Loads App into the view and starts it; false when App cannot be loaded.
  bool runApp();

 protected:
  // Closing the main window ends the application, whatever other windows App has open.
  void closeEvent(QCloseEvent* event) override;

 private:
  void setUpContent(QString appLibraryPath);

  engine::EngineView* m_view = nullptr;
};

}  // namespace varnel::host
