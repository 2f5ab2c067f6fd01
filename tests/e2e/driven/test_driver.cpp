/*
 * Lets another process find, read and work the program's widgets through JSON lines on a local
 * socket. Incoming bytes are cut into lines and queued per connection, then run one at a time, and
 * each command gives its answer through a callback that writes one JSON line back. Commands pick
 * widgets with a selector object, which is checked first and then tried against the shown windows
 * and their children. Input is sent as Qt events, and the answer leaves before the action, because
 * the action may open a nested event loop. Such a loop can delete widgets and drop connections, so
 * pointers are checked again after steps that let events run.
 */
#include "e2e/driven/test_driver.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTimer>
#include <deque>
#include <set>
#include <stdexcept>

namespace varnel::e2e {

using nlohmann::json;

namespace {

// The nesting a command may have; a deeper line is refused before it is parsed.
constexpr int kMaxDepth = 16;
// How often a wait looks again, and also what each look takes off the time left, so a timeout is
// counted in whole steps: 120 ms goes to 70, 20, then -30 and fails at the third look, after about
// 150 ms.
constexpr int kWaitStepMs = 50;

// Counts open brackets and braces outside strings; the 16th level passes and the 17th refuses the
// line. Whether they match is left to the parser.
bool shallowEnough(const QByteArray& line) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : line) {
    if (inString) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string and a bracket behind it still counts as text.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    }
    if (c == ']' || c == '}') --depth;
  }
  return true;
}

std::string str(const QString& s) { return s.toStdString(); }

// A label's text as the reader sees it: rich text without its markup.
QString labelText(const QLabel* l) {
  // With AutoText the label itself decides by content, so the same Qt guess is made here. Other
  // formats, Markdown among them, give the text as it was set.
  const bool rich = l->textFormat() == Qt::RichText ||
                    (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
  return rich ? QTextDocumentFragment::fromHtml(l->text()).toPlainText() : l->text();
}

// Empty for a widget of any other class, so a text filter cannot tell such a widget from one whose
// text is empty.
QString textOf(const QWidget* w) {
  if (auto* l = qobject_cast<const QLabel*>(w)) return labelText(l);
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
  if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
  if (auto* p = qobject_cast<const QPlainTextEdit*>(w)) return p->toPlainText();
  if (auto* t = qobject_cast<const QTextEdit*>(w)) return t->toPlainText();
  if (auto* c = qobject_cast<const QComboBox*>(w)) return c->currentText();
  return {};
}

QString placeholderOf(const QWidget* w) {
  if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->placeholderText();
  if (auto* p = qobject_cast<const QPlainTextEdit*>(w)) return p->placeholderText();
  if (auto* t = qobject_cast<const QTextEdit*>(w)) return t->placeholderText();
  return {};
}

// The shown top-level windows, popups first: what lies on top is searched first.
QList<QWidget*> windows() {
  QList<QWidget*> out;
  // An active popup is a visible top-level widget too, so the loop below has to leave it out the
  // second time.
  if (QWidget* popup = QApplication::activePopupWidget()) out << popup;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->isVisible() && !out.contains(top)) out << top;
  }
  return out;
}

// Describes a widget at this moment. Placeholder, accessible name and tool tip are left out when
// empty, "checked" appears only for checkable buttons, and "count" holds the top-level rows of an
// item view.
json info(QWidget* w) {
  json j;
  j["class"] = w->metaObject()->className();
  j["name"] = str(w->objectName());
  j["text"] = str(textOf(w));
  const QString placeholder = placeholderOf(w);
  if (!placeholder.isEmpty()) j["placeholder"] = str(placeholder);
  if (!w->accessibleName().isEmpty()) j["accessibleName"] = str(w->accessibleName());
  if (!w->toolTip().isEmpty()) j["toolTip"] = str(w->toolTip());
  QWidget* win = w->window();
  const QPoint at = w->mapTo(win, QPoint(0, 0));
  // Position relative to the widget's own window, then size, as an array of four numbers.
  j["rect"] = {at.x(), at.y(), w->width(), w->height()};
  // The place in the order of windows(), so it shifts when a popup opens; -1 when the widget's
  // window is not shown.
  j["window"] = windows().indexOf(win);
  j["enabled"] = w->isEnabled();
  j["visible"] = w->isVisible();
  if (auto* b = qobject_cast<QAbstractButton*>(w); b && b->isCheckable()) {
    j["checked"] = b->isChecked();
  }
  if (auto* v = qobject_cast<QAbstractItemView*>(w); v && v->model()) {
    j["count"] = v->model()->rowCount();
  }
  return j;
}

// Starts at the parent, so a widget is not within itself. The walk goes on past window borders: a
// dialog's widgets also count as within the ancestors of the dialog's parent.
bool hasAncestorNamed(const QWidget* w, const QString& name) {
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (p->objectName() == name) return true;
  }
  return false;
}

// The string under key, empty when absent; a value of another type is a bad command.
std::string getString(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " is not a string");
  return it->get<std::string>();
}

// Empty when every key of the selector is known and has its type.
std::string selectorError(const json& sel) {
  static const std::set<std::string> kStrings = {"name",   "namePrefix",   "class",
                                                 "text",   "textContains", "accessibleName",
                                                 "within", "toolTipStarts"};
  for (const auto& [key, value] : sel.items()) {
    if (kStrings.count(key)) {
      if (!value.is_string()) return "select." + key + " is not a string";
    } else if (key == "visible" || key == "checked") {
      if (!value.is_boolean()) return "select." + key + " is not a boolean";
    } else if (key == "index") {
      if (!value.is_number_integer()) return "select.index is not an integer";
    } else {
      // matches() would pass over an unknown key, and a misspelt filter would then quietly select
      // more widgets.
      return "select." + key + " is not known";
    }
  }
  return {};
}

// Every filter given must hold. "visible" is true by default; false drops the check, so shown and
// hidden widgets both match. "index" plays no part here, only in findOne().
bool matches(QWidget* w, const json& sel) {
  if (sel.value("visible", true) && !w->isVisible()) return false;
  if (sel.contains("name") && str(w->objectName()) != getString(sel, "name")) return false;
  if (sel.contains("namePrefix") &&
      !w->objectName().startsWith(QString::fromStdString(getString(sel, "namePrefix")))) {
    return false;
  }
  if (sel.contains("class")) {
    const std::string cls = getString(sel, "class");
    // Base classes count too: "QAbstractButton" selects push buttons and check boxes alike.
    if (!w->inherits(cls.c_str())) return false;
  }
  if (sel.contains("text") && str(textOf(w)) != getString(sel, "text")) return false;
  if (sel.contains("textContains") &&
      !textOf(w).contains(QString::fromStdString(getString(sel, "textContains")))) {
    return false;
  }
  if (sel.contains("accessibleName") &&
      str(w->accessibleName()) != getString(sel, "accessibleName")) {
    return false;
  }
  if (sel.contains("toolTipStarts") &&
      !w->toolTip().startsWith(QString::fromStdString(getString(sel, "toolTipStarts")))) {
    return false;
  }
  if (sel.contains("checked")) {
    auto* b = qobject_cast<QAbstractButton*>(w);
    // A button that is not checkable fails for both values, so "checked": false does not select
    // plain push buttons.
    if (!b || !b->isCheckable() || b->isChecked() != sel.value("checked", false)) return false;
  }
  if (sel.contains("within") &&
      !hasAncestorNamed(w, QString::fromStdString(getString(sel, "within")))) {
    return false;
  }
  return true;
}

// Lists each window before its descendants, in the order of windows(). "index" counts along this
// order.
QList<QWidget*> findAll(const json& sel) {
  QList<QWidget*> out;
  for (QWidget* top : windows()) {
    if (matches(top, sel)) out << top;
    for (QWidget* w : top->findChildren<QWidget*>()) {
      if (matches(w, sel)) out << w;
    }
  }
  return out;
}

QWidget* findOne(const json& sel) {
  const QList<QWidget*> all = findAll(sel);
  const int index = sel.value("index", 0);
  // Without an index the first match is taken. With three matches, index 2 gives the last one; 3
  // or -1 gives null, which callers report as no match.
  return index >= 0 && index < all.size() ? all[index] : nullptr;
}

json fail(const std::string& why) { return json{{"ok", false}, {"error", why}}; }

// A press and a release at a point of the window, delivered to the widget that lies there.
void clickAt(QWidget* win, QPoint inWindow) {
  QWidget* hit = win->childAt(inWindow);
  // No child lies at the point, so the window itself takes the click.
  if (!hit) hit = win;
  // Handlers of the press may delete the widget; the release is then left out.
  QPointer<QWidget> target(hit);
  const QPoint local = hit->mapFrom(win, inWindow);
  QTest::mousePress(hit, Qt::LeftButton, Qt::NoModifier, local);
  if (target) QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, local);
}

// Where a click on w lands: a check box or radio button on its indicator, else its centre.
QPoint clickPoint(QWidget* w) {
  if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) {
    // The centre of a box stretched across a layout can lie beyond its label, where a click need
    // not toggle it. A box 200 wide is hit at x = 8, one 10 wide at x = 5.
    return QPoint(std::min(8, w->width() / 2), w->height() / 2);
  }
  return w->rect().center();
}

// Moves only the nearest scroll area, with a margin of 8 pixels. Item views are not QScrollArea,
// so clickItem scrolls its view itself.
void scrollIntoView(QWidget* w) {
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (auto* area = qobject_cast<QScrollArea*>(p)) {
      area->ensureWidgetVisible(w, 8, 8);
      return;
    }
  }
}

// Whether a click at the widget's point reaches the widget (or one of its children).
QString coveredBy(QWidget* w) {
  // Empty means reachable; otherwise the text names the class and object name of the widget in the
  // way. Only w's own window is searched, so another window lying on top goes unnoticed.
  QWidget* win = w->window();
  const QPoint at = w->mapTo(win, clickPoint(w));
  QWidget* hit = win->childAt(at);
  if (!hit || hit == w || w->isAncestorOf(hit)) return {};
  return QString("%1 '%2'").arg(hit->metaObject()->className(), hit->objectName());
}

// Sends one press and release per code point, so a character made of a surrogate pair arrives
// whole. The key code is unknown and only the text counts; a widget that waits for Return needs
// the "key" command.
void typeText(QWidget* target, const QString& text) {
  for (char32_t cp : text.toUcs4()) {
    if (!target) return;
    const QString one = QString::fromUcs4(&cp, 1);
    QTest::sendKeyEvent(QTest::Press, target, Qt::Key_unknown, one, Qt::NoModifier);
    if (!target) return;
    QTest::sendKeyEvent(QTest::Release, target, Qt::Key_unknown, one, Qt::NoModifier);
  }
}

bool saveGrab(const QPixmap& shot, const std::string& path) {
  const QString file = QString::fromStdString(path);
  // The result is not checked, since save() fails by itself when the directory is missing. A null
  // picture fails as well.
  QDir().mkpath(QFileInfo(file).absolutePath());
  return !shot.isNull() && shot.save(file, "PNG");
}

// A user's click first brings the window to the front and gives it the keyboard; focus
// changes (and what hangs on them) only happen in the active window.
void activate(QWidget* win) {
  if (win->isActiveWindow()) return;
  win->raise();
  win->activateWindow();
  // Activation comes from the window system, so events must run while waiting. After 3 seconds it
  // returns without an error and the caller carries on. Handlers run here may delete widgets, so
  // callers must check theirs afterwards.
  QDeadlineTimer deadline(3000);
  while (!win->isActiveWindow() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

// Passes over popups and tool tips, so an open menu is not taken for the window to grab. Null when
// no other window is shown.
QWidget* mainWindow() {
  for (QWidget* w : windows()) {
    if (!(w->windowType() == Qt::Popup || w->windowType() == Qt::ToolTip)) return w;
  }
  return nullptr;
}

}  // namespace

// The state of one client, owned by m_connections. Code that keeps a raw pointer to it across an
// event loop must find it there again before using it.
struct TestDriver::Connection {
  QPointer<QLocalSocket> socket;
  // Bytes received after the last complete line.
  QByteArray buffer;
  // Parsed commands, or the reason a line was refused.
  struct Line {
    json command;
    std::string refused;
  };
  // Refused lines wait in the same queue as commands, so answers keep the order in which the lines
  // came.
  std::deque<Line> pending;
  // True from the moment a command is handed to handle() until its answer; nothing else from this
  // connection is started meanwhile.
  bool busy = false;
  // True while the tail of an overlong line is being thrown away.
  bool skipping = false;
};

TestDriver::TestDriver() {
  QObject::connect(&m_server, &QLocalServer::newConnection, &m_server, [this] { accept(); });
}

TestDriver::~TestDriver() { m_server.close(); }

bool TestDriver::listen(const QString& path) {
  // A socket file left behind by a run that crashed would make listen() fail.
  QLocalServer::removeServer(path);
  // Must be set before listening: it limits the socket to the user who runs the program.
  m_server.setSocketOptions(QLocalServer::UserAccessOption);
  return m_server.listen(path);
}

void TestDriver::accept() {
  while (QLocalSocket* socket = m_server.nextPendingConnection()) {
    auto conn = std::make_unique<Connection>();
    conn->socket = socket;
    Connection* raw = conn.get();
    m_connections.push_back(std::move(conn));
    QObject::connect(socket, &QLocalSocket::readyRead, socket,
                     [this, socket] { readFrom(socket); });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [this, raw, socket] {
      // The socket is emitting this signal, so its deletion waits for the event loop, while the
      // Connection and its queued commands go at once.
      socket->deleteLater();
      std::erase_if(m_connections, [raw](const auto& c) { return c.get() == raw; });
    });
  }
}

// Runs when bytes arrive, and again after a late answer, when there may be nothing new to read and
// only the queue has to move on. It first splits everything received into the queue, then runs
// what it may.
void TestDriver::readFrom(QLocalSocket* socket) {
  Connection* conn = nullptr;
  for (auto& c : m_connections) {
    if (c->socket == socket) conn = c.get();
  }
  if (!conn) return;
  conn->buffer += socket->readAll();
  QPointer<QLocalSocket> guard(socket);
  auto reply = [guard](const json& answer) {
    if (!guard) return;
    QLocalSocket* socket = guard.data();
    // dump() without indentation escapes line breaks inside strings, so the added one is the only
    // one and marks the end of the answer.
    QByteArray line = QByteArray::fromStdString(answer.dump()) + '\n';
    socket->write(line);
    // Sends the answer now; otherwise it would wait for the event loop while the action that
    // follows is running.
    socket->flush();
  };
  for (;;) {
    const qsizetype nl = conn->buffer.indexOf('\n');
    if (conn->skipping) {
      // The rest of a line that was too long: dropped as it comes, up to its end.
      if (nl < 0) {
        conn->buffer.clear();
        break;
      }
      conn->buffer.remove(0, nl + 1);
      conn->skipping = false;
      continue;
    }
    if (nl < 0) {
      // Refuses an unfinished line as soon as it passes the limit, so the buffer cannot grow
      // without end. One refusal is queued for the whole line, however many pieces follow.
      if (conn->buffer.size() > kMaxLineBytes) {
        conn->pending.push_back({json(), "line too long"});
        conn->buffer.clear();
        conn->skipping = true;
      }
      break;
    }
    const QByteArray line = conn->buffer.left(nl);
    conn->buffer.remove(0, nl + 1);
    // An overlong line that arrived together with its end; nothing is left to skip.
    if (line.size() > kMaxLineBytes) {
      conn->pending.push_back({json(), "line too long"});
      continue;
    }
    if (!shallowEnough(line)) {
      conn->pending.push_back({json(), "nested too deep"});
      continue;
    }
    // Exceptions are off, so bad input gives a discarded value. A blank line ends up here as well
    // and gets a refusal of its own.
    json cmd = json::parse(line.toStdString(), nullptr, false);
    if (cmd.is_discarded() || !cmd.is_object()) {
      conn->pending.push_back({json(), "not a JSON object"});
    } else {
      conn->pending.push_back({std::move(cmd), {}});
    }
  }
  // One command at a time per connection; a wait holds the ones behind it.
  while (!conn->busy && !conn->pending.empty()) {
    // Taken off the queue before it runs, because a nested event loop can enter readFrom() again
    // and work on the same queue.
    Connection::Line next = std::move(conn->pending.front());
    conn->pending.pop_front();
    if (!next.refused.empty()) {
      reply(fail(next.refused));
      continue;
    }
    const json cmd = std::move(next.command);
    conn->busy = true;
    // The answer may come at once, during the action that follows it (which can open a nested
    // event loop), or later for a wait; in each case the commands behind it go on from there.
    auto state = std::make_shared<bool>(true);  // still inside handle()
    // The first answer counts. An exception thrown after a command has answered reaches finish() a
    // second time and must not send another line.
    auto answered = std::make_shared<bool>(false);
    auto finish = [this, guard, conn, reply, state, answered](json answer) {
      if (*answered) return;
      *answered = true;
      reply(answer);
      if (!guard) return;
      bool alive = false;
      // Compares addresses only; conn may already be deleted and must not be read before it is
      // found.
      for (auto& c : m_connections) alive = alive || c.get() == conn;
      if (!alive) return;
      conn->busy = false;
      // An answer given inside handle() leaves the next command to the loop below. A wait answers
      // from its timer, when that loop has long ended, so readFrom() is called anew to go on.
      if (!*state) {
        QTimer::singleShot(0, guard, [this, guard] {
          if (guard) readFrom(guard);
        });
      }
    };
    try {
      handle(cmd, finish);
    } catch (const std::exception& e) {
      // A field of the wrong type, for one.
      finish(fail(std::string("bad command: ") + e.what()));
    }
    *state = false;
    // The action may have run a nested event loop in which the connection went away.
    if (!guard) return;
    // If the connection is gone, conn dangles and the loop condition must not read it.
    bool alive = false;
    for (auto& c : m_connections) alive = alive || c.get() == conn;
    if (!alive) return;
  }
}

// Every path must call done, or the connection stays busy and its later commands never run. Fields
// of the wrong type throw, and readFrom() turns that into an answer.
void TestDriver::handle(const json& command, std::function<void(json)> done) {
  const std::string cmd = command.value("cmd", "");
  const json sel = command.value("select", json::object());
  if (!sel.is_object()) return done(fail("select is not an object"));
  if (const std::string why = selectorError(sel); !why.empty()) return done(fail(why));

  if (cmd == "ping") return done(json{{"ok", true}});

  // Both names do the same. No match is a success with an empty list, and "index" is not applied.
  if (cmd == "find" || cmd == "list") {
    json out = json::array();
    for (QWidget* w : findAll(sel)) out.push_back(info(w));
    return done(json{{"ok", true}, {"widgets", out}});
  }

  if (cmd == "read") {
    QWidget* w = findOne(sel);
    if (!w) return done(fail("no widget matches"));
    return done(json{{"ok", true}, {"widget", info(w)}});
  }

  if (cmd == "click" || cmd == "type" || cmd == "key") {
    // Read before the answer goes: a bad field must fail the command, not pass unnoticed.
    const QString text = QString::fromStdString(getString(command, "text"));
    const std::string keyName = getString(command, "key");
    const bool clickFirst = command.value("click", true);
    const bool replace = command.value("replace", false);
    // A key without a selector goes to whatever has the keyboard focus.
    QWidget* w = sel.empty() && cmd == "key" ? QApplication::focusWidget() : findOne(sel);
    if (!w) return done(fail("no widget matches"));
    // Qt drops user input to a disabled widget, so an "ok" would report a click that did nothing.
    if (!w->isEnabled()) return done(fail("widget is disabled"));
    QPointer<QWidget> target(w);
    activate(w->window());
    if (!target) return done(fail("widget went away"));
    if (cmd == "click" || (cmd == "type" && clickFirst)) {
      // Must come before the cover check and the click, as scrolling moves the point both of them
      // use. Keys sent without a click need neither.
      scrollIntoView(w);
      const QString covered = coveredBy(w);
      if (!covered.isEmpty()) return done(fail("covered by " + str(covered)));
    }
    // Taken before the action: after a click on a check box, "checked" here is still the old
    // value.
    const json answer = json{{"ok", true}, {"widget", info(w)}};
    // The answer goes first: the action may open a nested event loop (a menu, a dialog) that
    // the next commands must reach.
    done(answer);
    if (cmd == "click") {
      clickAt(w->window(), w->mapTo(w->window(), clickPoint(w)));
      return;
    }
    if (cmd == "type") {
      // This click gives the field the keyboard focus before any text is typed.
      if (clickFirst) clickAt(w->window(), w->mapTo(w->window(), w->rect().center()));
      if (target && replace) {
        // Select all, then Backspace: the old text goes through the same key handling as a user's
        // edit. With an empty text, "replace" just clears the field.
        QTest::keyClick(target, Qt::Key_A, Qt::ControlModifier);
        if (target) QTest::keyClick(target, Qt::Key_Backspace);
      }
      if (target) typeText(target, text);
      return;
    }
    const QKeySequence seq(QString::fromStdString(keyName));
    if (seq.isEmpty()) return;
    // Only the first combination is pressed: "Ctrl+S" gives S with Control, while "Ctrl+K, Ctrl+C"
    // gives just Ctrl+K.
    const QKeyCombination key = seq[0];
    QTest::keyClick(w, key.key(), key.keyboardModifiers());
    return;
  }

  if (cmd == "items" || cmd == "clickItem") {
    auto* view = qobject_cast<QAbstractItemView*>(findOne(sel));
    if (!view || !view->model()) return done(fail("no item view matches"));
    QAbstractItemModel* model = view->model();
    if (cmd == "items") {
      json out = json::array();
      // Top-level rows and their first column only; children in a tree are not listed.
      for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        json item{{"row", row}, {"text", str(index.data().toString())}};
        // The shown parts of the row's widget that carry a name: what a reader of the row sees.
        if (QWidget* iw = view->indexWidget(index)) {
          json parts = json::array();
          for (QWidget* part : iw->findChildren<QWidget*>()) {
            if (part->isVisible() && !part->objectName().isEmpty()) {
              parts.push_back(json{{"name", str(part->objectName())}, {"text", str(textOf(part))}});
            }
          }
          item["name"] = str(iw->objectName());
          item["parts"] = parts;
        }
        out.push_back(item);
      }
      return done(json{{"ok", true}, {"items", out}});
    }
    int row = command.value("row", -1);
    const QString prefix = QString::fromStdString(getString(command, "textPrefix"));
    // An explicit row wins over the prefix. The search runs to the end, so the last match is
    // taken: with rows "Ann", "Bob", "Anna", the prefix "An" gives row 2.
    if (row < 0 && !prefix.isEmpty()) {
      for (int r = 0; r < model->rowCount(); ++r) {
        if (model->index(r, 0).data().toString().startsWith(prefix)) row = r;
      }
    }
    if (row < 0 || row >= model->rowCount()) return done(fail("no such item"));
    const QModelIndex index = model->index(row, 0);
    // Scrolls first, because visualRect() depends on the scroll position.
    view->scrollTo(index);
    const QPoint centre = view->visualRect(index).center();
    QWidget* win = view->window();
    activate(win);
    // visualRect() is in viewport coordinates, so the point is mapped from the viewport and not
    // from the view, whose frame or header would shift it.
    const QPoint at = view->viewport()->mapTo(win, centre);
    done(json{{"ok", true}, {"row", row}});
    clickAt(win, at);
    return;
  }

  if (cmd == "wait") {
    // A negative timeout becomes 0, which still means one look now and one more a step later.
    const int timeout = std::clamp(command.value("timeoutMs", 30000), 0, kMaxWaitMs);
    const bool gone = command.value("gone", false);
    // No value means "not yet". The selector is searched afresh each time, so no widget pointer is
    // kept between looks. With "gone", a widget that is merely hidden counts as gone unless
    // "visible" is false.
    auto check = [sel, gone]() -> std::optional<json> {
      QWidget* w = findOne(sel);
      if (gone) return w ? std::nullopt : std::optional<json>(json{{"ok", true}});
      if (!w) return std::nullopt;
      return json{{"ok", true}, {"widget", info(w)}};
    };
    if (auto now = check()) return done(*now);
    // The timer outlives this call, so its handler holds copies. As a child of the server it is
    // deleted with it if the wait never ends.
    auto* timer = new QTimer(&m_server);
    auto left = std::make_shared<int>(timeout);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, check, left, done] {
      // Looks before taking time off, so a widget that turns up at the last step still counts.
      if (auto now = check()) {
        timer->deleteLater();
        timer->stop();
        return done(*now);
      }
      *left -= kWaitStepMs;
      if (*left <= 0) {
        timer->stop();
        timer->deleteLater();
        done(fail("timed out waiting"));
      }
    });
    timer->start(kWaitStepMs);
    return;
  }

  if (cmd == "grab") {
    const std::string path = getString(command, "path");
    if (path.empty()) return done(fail("no path"));
    QPixmap shot;
    if (command.value("screen", false)) {
      // Shows the screen as it is, other programs included. Where the platform gives no picture,
      // the null pixmap makes saveGrab() fail.
      if (QScreen* screen = QGuiApplication::primaryScreen()) shot = screen->grabWindow(0);
    } else {
      QWidget* w = sel.empty() ? mainWindow() : findOne(sel);
      if (!w) return done(fail("no widget matches"));
      // The widget paints itself into the picture, so whatever covers it on screen does not show.
      shot = w->grab();
    }
    if (!saveGrab(shot, path)) return done(fail("could not save the picture"));
    // Sizes in device pixels: at a scale of 2, a widget 400 wide reports 800 here but 400 in its
    // "rect".
    return done(json{{"ok", true}, {"width", shot.width()}, {"height", shot.height()}});
  }

  if (cmd == "quit") {
    done(json{{"ok", true}});
    // Quits from the event loop, after the answer is written and this call has returned.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    return;
  }

  // A command without "cmd" ends here too, as its name is then empty.
  done(fail("unknown command"));
}

}  // namespace varnel::e2e
