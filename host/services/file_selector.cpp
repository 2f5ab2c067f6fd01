#include "host/services/file_selector.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>

#include "engine/channel_names.h"
#include "host/services/service_support.h"

namespace varnel::host {

const QStringList& FileSelector::imageSuffixes() {
  static const QStringList suffixes{"png", "jpg", "jpeg", "gif", "bmp", "webp"};
  return suffixes;
}

namespace {

// The panel belongs to the widget the user asked from, else to App's root in the view, so it
// takes the look App gave its widgets: a panel under the bare view draws its buttons from the
// palette alone, where a disabled default button comes out black with an unreadable label.
QWidget* panelOwner(QWidget* view) {
  if (!view) return nullptr;
  if (QWidget* focus = QApplication::focusWidget(); focus && view->isAncestorOf(focus)) {
    return focus;
  }
  for (QWidget* child : view->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (child->isVisible() && !child->isWindow()) return child;
  }
  return view;
}

}  // namespace

Task<Json> FileSelector::handle(const std::string& method, const Json& args) const {
  if (method != "openImage") throwUnimplemented(engine::channels::kFileSelector, method);
  QString title;
  if (args.is_object() && args.contains("title") && args["title"].is_string()) {
    title = QString::fromStdString(args["title"].get<std::string>());
  }
  QStringList patterns;
  for (const QString& s : imageSuffixes()) patterns << "*." + s;

  // A window-modal panel that does not block the event loop: App keeps running while it is open.
  auto* dialog = new QFileDialog(panelOwner(m_parent), title);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setNameFilter("Images (" + patterns.join(' ') + ")");

  async::Completer<QString> chosen;
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                   [chosen](const QString& file) mutable { chosen.complete(file); });
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [chosen](int) mutable { chosen.complete(QString()); });
  QObject::connect(dialog, &QObject::destroyed, [chosen]() mutable { chosen.complete(QString()); });
  dialog->open();

  const QString file = co_await chosen.task();
  if (file.isEmpty()) co_return nullptr;
  if (!imageSuffixes().contains(QFileInfo(file).suffix().toLower())) {
    throw PlatformException("notAnImage", "The chosen file is not an image: " + file.toStdString());
  }
  co_return file.toStdString();
}

void registerFileSelector(engine::PluginRegistrar& registrar) {
  FileSelector selector(registrar.view());
  registrar.addMethodChannel(engine::channels::kFileSelector,
                             [selector](const std::string& method, const Json& args) {
                               return selector.handle(method, args);
                             });
}

}  // namespace varnel::host
