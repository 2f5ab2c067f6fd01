#pragma once
// Lets a test in another process drive this program's widgets: a local socket that takes one
// JSON object per line and answers each with one JSON line, {"ok": true, ...} or
// {"ok": false, "error": "..."}. Only the test-only program links it; the shipping program has
// no such socket.
//
// A selector ("select") names widgets of the shown windows, popups first, by any of: "name"
// (objectName), "namePrefix", "class" (QObject::inherits), "text" or "textContains" (a label's
// text without markup, a button's, a field's), "accessibleName", "toolTipStarts", "within"
// (objectName of an ancestor), "checked", "visible" (default true) and "index" (the n-th match).
// Commands ("cmd"):
//   ping                                   -> ok
//   find / list {select}                   -> widgets: [{class,name,text,placeholder,rect,...}]
//   read {select}                          -> widget
//   click {select}                         the window comes to the front; a press and release
//                                          where the widget lies, refused when another widget
//                                          covers that point
//   type {select, text, replace?, click?}  clicks into the field, then one key event per
//                                          character (any script); replace clears it first
//   key {select?, key}                     a QKeySequence text ("Return", "Ctrl+A")
//   items {select}                         rows of an item view: text and the named parts of the
//                                          row's widget
//   clickItem {select, row | textPrefix}   a click on that row
//   wait {select, gone?, timeoutMs}        answers once a widget matches (or none does)
//   grab {path, select? | screen?}         a PNG of the widget, the main window or the X screen
//   quit
// The answer of click, type, key and clickItem goes before the action runs, so that a nested
// event loop the action opens (a menu, a dialog) still serves the next commands.
#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

namespace varnel::e2e {

class TestDriver {
 public:
  // A command line longer than this is refused, and dropped up to its end.
  static constexpr qsizetype kMaxLineBytes = 1 << 20;
  // Bounds of a wait command.
  static constexpr int kMaxWaitMs = 120000;

  TestDriver();
  ~TestDriver();

  // Listens on a socket at this path (an old file there is removed first).
  bool listen(const QString& path);

  // Runs one command and calls done with its answer (at once, or later for a wait).
  void handle(const nlohmann::json& command, std::function<void(nlohmann::json)> done);

 private:
  void accept();
  void readFrom(QLocalSocket* socket);

  QLocalServer m_server;
  struct Connection;
  std::vector<std::unique_ptr<Connection>> m_connections;
};

}  // namespace varnel::e2e
