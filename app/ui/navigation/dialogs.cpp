/*
 * Stacks dialogs over a navigator's pages and shows a snack bar at its bottom edge. open() wraps
 * the content in a frame, records it in m_dialogs and hands back a task; while the layer lives, a
 * button, a scrim press, Escape and closeAll() all end in finish(), which removes the entry and
 * completes that task. refresh() derives visibility, stacking, enabled state and the
 * application-wide event filter from m_dialogs, so opening and finishing both call it. The free
 * functions pick a navigator and pass the work to its layers.
 */
#include "ui/navigation/dialogs.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/l10n/app_localizations.h"
#include "ui/l10n/text_ids.h"
#include "ui/navigation/navigator.h"

namespace varnel::ui {

namespace {
// Has to stay the same string as in navigator.cpp, whose isShown() reads the mark; otherwise a
// closed dialog would count as shown until its deletion.
constexpr const char* kRemovedProperty = "varnelRouteRemoved";
constexpr int kMargin = 24;
constexpr int kMaxFrameWidth = 560;
constexpr int kMaxSheetWidth = 640;  // Bottom sheet (profile)

// Whether obj is widget or lies inside it.
bool within(const QObject* obj, const QWidget* widget) {
  // Follows QObject parents, not just widgets: a QShortcut receives its own Shortcut event and is
  // placed by the page that owns it. A null widget matches nothing.
  for (const QObject* o = obj; o; o = o->parent()) {
    if (o == widget) return true;
  }
  return false;
}
}  // namespace

struct DialogLayer::Entry {
  QPointer<QFrame> frame;
  QPointer<QWidget> content;
  DialogOptions options;
  async::Completer<std::optional<QVariant>> done;
  QPointer<QWidget> previousFocus;
};

DialogLayer::DialogLayer(Navigator* navigator) : QWidget(navigator), m_navigator(navigator) {
  setObjectName("dialogLayer");
  setFocusPolicy(Qt::StrongFocus);
  hide();
}

DialogLayer::~DialogLayer() {
  if (m_filterInstalled) qApp->removeEventFilter(this);
  // The dialogs go with the window: a flow that waits for one of them is torn down where it
  // waits, not resumed from an event loop that may not run again (the application ending).
  m_waits.cancelAll();
  // The list is emptied before the completers run, so nothing they reach finds an old entry. The
  // frames are children of the layer and are deleted with it.
  auto dialogs = std::move(m_dialogs);
  m_dialogs.clear();
  for (auto& e : dialogs) e->done.complete(std::nullopt);
}

// closed is taken by value so that it lives in the coroutine for the whole wait.
Task<std::optional<QVariant>> DialogLayer::untilClosed(Task<std::optional<QVariant>> closed) {
  co_return co_await std::move(closed);
}

Task<std::optional<QVariant>> DialogLayer::open(QWidget* content, DialogOptions options) {
  auto entry = std::make_unique<Entry>();
  auto* frame = new QFrame(this);
  frame->setObjectName("dialog.frame");
  frame->setProperty("themeRole", "card");
  frame->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(24, 24, 24, 20);
  content->setParent(frame);
  layout->addWidget(content);
  // Bottom sheet (profile)
  if (options.bottomSheet) {
    // Set before the style sheet, whose selector tests it: Qt does not restyle by itself when a
    // dynamic property changes later. The selector also keeps the rounded corners off labels and
    // other frames inside the content.
    frame->setProperty("bottomSheet", true);
    frame->setStyleSheet(
        QStringLiteral("QFrame[bottomSheet=\"true\"] { border-bottom-left-radius: 0px; "
                       "border-bottom-right-radius: 0px; border-top-left-radius: 28px; "
                       "border-top-right-radius: 28px; }"));
    layout->setContentsMargins(24, 12, 24, 24);
  }
  // end Bottom sheet (profile)
  entry->frame = frame;
  entry->content = content;
  entry->options = options;
  // Read before the new dialog takes the focus; finish() gives it back once no dialog is left.
  entry->previousFocus = QApplication::focusWidget();
  auto task = untilClosed(entry->done.task());
  m_waits.add(task);
  // The entry has to be in the list before refresh(), which shows the layer and enables the newest
  // frame from it.
  m_dialogs.push_back(std::move(entry));
  refresh();
  // A child created under an already visible parent stays hidden until shown, as happens with a
  // second dialog.
  frame->show();
  // Focus the first control of the new dialog so keyboard input lands inside it.
  QWidget* first = content;
  // Widgets that take focus only by click are passed over, and content itself is the fallback. In
  // the confirm dialog the cancel button is created before the confirm button, so it gets the
  // focus.
  for (QWidget* w : content->findChildren<QWidget*>()) {
    if (w->focusPolicy() & Qt::TabFocus) {
      first = w;
      break;
    }
  }
  first->setFocus(Qt::OtherFocusReason);
  return task;
}

std::vector<QWidget*> DialogLayer::contents() const {
  std::vector<QWidget*> out;
  // Content deleted from elsewhere leaves a null pointer here, so callers have to check each
  // element.
  for (const auto& e : m_dialogs) out.push_back(e->content);
  return out;
}

QWidget* DialogLayer::topContent() const {
  return m_dialogs.empty() ? nullptr : m_dialogs.back()->content.data();
}

void DialogLayer::finish(size_t index, std::optional<QVariant> value) {
  if (index >= m_dialogs.size()) return;
  // Taken off the list before anything else, so code reached from here on no longer finds this
  // dialog and cannot finish it twice.
  std::unique_ptr<Entry> entry = std::move(m_dialogs[index]);
  m_dialogs.erase(m_dialogs.begin() + static_cast<std::ptrdiff_t>(index));
  if (entry->frame) {
    entry->frame->setProperty(kRemovedProperty, true);
    entry->frame->hide();
    // Deferred, because the call often comes from a click on a button inside this very frame.
    entry->frame->deleteLater();
  }
  refresh();
  if (m_dialogs.empty() && entry->previousFocus) entry->previousFocus->setFocus();
  // Completed last, when the list, the layer and the focus are already settled for whoever awaits
  // the result.
  entry->done.complete(std::move(value));
}

void DialogLayer::close(QWidget* content, std::optional<QVariant> value) {
  // Frames are siblings, so a widget lies in one dialog at most; one that no open dialog holds
  // changes nothing.
  for (size_t i = 0; i < m_dialogs.size(); ++i) {
    if (m_dialogs[i]->content && within(content, m_dialogs[i]->content)) {
      finish(i, std::move(value));
      return;
    }
  }
}

bool DialogLayer::closeDialogOf(QWidget* widget, std::optional<QVariant> value) {
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    // The nearest layer upwards is used. The result is true once a layer is found, even if the
    // dialog was already closed and close() had nothing to do.
    if (auto* layer = dynamic_cast<DialogLayer*>(w)) {
      layer->close(widget, std::move(value));
      return true;
    }
  }
  return false;
}

void DialogLayer::closeAll() {
  while (!m_dialogs.empty()) finish(m_dialogs.size() - 1, std::nullopt);
}

void DialogLayer::refresh() {
  const bool open = !m_dialogs.empty();
  if (open && !m_filterInstalled) {
    qApp->installEventFilter(this);
    m_filterInstalled = true;
  } else if (!open && m_filterInstalled) {
    qApp->removeEventFilter(this);
    m_filterInstalled = false;
  }
  setVisible(open);
  if (open) {
    setGeometry(m_navigator->rect());
    m_navigator->restack();
    for (size_t i = 0; i < m_dialogs.size(); ++i) {
      // Only the newest dialog takes input.
      if (m_dialogs[i]->frame) m_dialogs[i]->frame->setEnabled(i + 1 == m_dialogs.size());
    }
    // Called directly, since setGeometry() with an unchanged size sends no resize event and a new
    // frame would stay unplaced.
    layoutFrames();
  }
  update();
}

void DialogLayer::layoutFrames() {
  // A layer 1000 wide gives 560, one 300 wide gives 252, and one below 48 gives 0 instead of a
  // negative width.
  const int maxWidth = std::max(0, std::min(kMaxFrameWidth, width() - 2 * kMargin));
  for (auto& e : m_dialogs) {
    if (!e->frame) continue;
    QSize hint = e->frame->sizeHint();
    // At least 280 wide unless the layer is too narrow: with maxWidth 560 a hint of 200 becomes
    // 280 and one of 700 becomes 560; with maxWidth 252 the result is 252.
    int w = std::min(std::max(hint.width(), std::min(280, maxWidth)), maxWidth);
    // Wrapped labels grow taller as the frame narrows, so the height is asked for the final width.
    int h = e->frame->hasHeightForWidth() ? e->frame->heightForWidth(w) : hint.height();
    h = std::min(h, std::max(0, height() - 2 * kMargin));
    // Bottom sheet (profile)
    if (e->options.bottomSheet) {
      const int sheetWidth = std::min(width(), kMaxSheetWidth);
      const int sheetHeight =
          e->frame->hasHeightForWidth() ? e->frame->heightForWidth(sheetWidth) : hint.height();
      // With a factor of 0.9 a layer 800 tall gives a sheet 720 tall starting at y = 80. Without a
      // factor the content decides, but at least kMargin stays free above.
      const int hs = e->options.sheetHeightFactor > 0
                         ? std::clamp(qRound(height() * e->options.sheetHeightFactor), 0, height())
                         : std::min(sheetHeight, std::max(0, height() - kMargin));
      e->frame->setGeometry((width() - sheetWidth) / 2, height() - hs, sheetWidth, hs);
      e->frame->raise();
      continue;
    }
    // end Bottom sheet (profile)
    e->frame->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
    // Raising in list order leaves the newest frame on top.
    e->frame->raise();
  }
}

void DialogLayer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutFrames();
}

void DialogLayer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Painted once for the whole layer, so a second dialog does not darken the pages further.
  p.fillRect(rect(), QColor(0, 0, 0, 138));  // 54 % scrim
}

void DialogLayer::mousePressEvent(QMouseEvent* event) {
  if (m_dialogs.empty()) return;
  auto& top = *m_dialogs.back();
  // A press that a control in the frame ignores travels up to the layer, and must not count as a
  // tap on the scrim.
  if (top.frame && top.frame->geometry().contains(event->position().toPoint())) return;
  if (top.options.barrierDismissible) finish(m_dialogs.size() - 1, std::nullopt);
}

void DialogLayer::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && !m_dialogs.empty()) {
    if (m_dialogs.back()->options.barrierDismissible) finish(m_dialogs.size() - 1, std::nullopt);
    // Escape is consumed even if the dialog has to stay, so it does not travel on to the parent
    // widgets.
    return;
  }
  QWidget::keyPressEvent(event);
}

bool DialogLayer::eventFilter(QObject* watched, QEvent* event) {
  if (m_dialogs.empty()) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
      break;
    default:
      return false;
  }
  // Input for the pages under the dialogs is swallowed; widgets outside this navigator (the
  // banner above it, another window) keep theirs.
  if (!within(watched, m_navigator)) return false;
  // A call screen lies above the dialogs and takes its input.
  if (m_navigator->topIsAboveDialogs() && within(watched, m_navigator->top())) return false;
  // Escape is handled before the focused control sees it, so a text field cannot keep it. The
  // finished frame is only queued for deletion, so watched is still alive on return.
  if (within(watched, this)) {
    QWidget* topFrame = m_dialogs.back()->frame;
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      if (m_dialogs.back()->options.barrierDismissible) {
        finish(m_dialogs.size() - 1, std::nullopt);
      }
      return true;
    }
    // The layer's own events pass so that mousePressEvent() can handle the scrim; what remains
    // belongs to a lower dialog and is swallowed.
    if (watched == this || within(watched, topFrame)) return false;
    return true;
  }
  // The keyboard focus may still be on a page below; Escape typed there closes the top dialog too.
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
      m_dialogs.back()->options.barrierDismissible) {
    finish(m_dialogs.size() - 1, std::nullopt);
  }
  return true;
}

Task<std::optional<QVariant>> showDialog(QWidget* context, QWidget* content,
                                         DialogOptions options) {
  Navigator* nav = navigatorKey.currentNavigator();
  if (!nav) nav = Navigator::of(context);
  if (!nav) {
    // The caller has given the content away and no layer took it over, so it is deleted here.
    delete content;
    co_return std::nullopt;
  }
  co_return co_await nav->dialogs().open(content, options);
}

Task<bool> showConfirmDialog(QWidget* context, ConfirmSpec spec) {
  auto* content = new QWidget;
  content->setObjectName("confirmDialog");
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(16);
  auto* title = new QLabel(spec.title, content);
  title->setObjectName("confirmDialog.title");
  // Titles and messages carry names and server texts: never read them as markup.
  title->setTextFormat(Qt::PlainText);
  title->setProperty("textStyle", "headlineSmall");
  title->setWordWrap(true);
  col->addWidget(title);
  auto* message = new QLabel(spec.message, content);
  message->setObjectName("confirmDialog.message");
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  col->addWidget(message);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  const AppLocalizations* l10n = context ? AppLocalizations::maybeOf(context) : nullptr;
  // The caller's text wins, then the translation; the fixed word serves when context is null or
  // has no localizations.
  QString cancelText =
      spec.cancelText.value_or(l10n ? l10n->text(tid::settings::cancel) : QString("Abbrechen"));
  auto* cancel = new QPushButton(cancelText, content);
  cancel->setObjectName("confirmDialog.cancel");
  cancel->setProperty("buttonStyle", "text");
  auto* confirm = new QPushButton(spec.confirmText, content);
  confirm->setObjectName("confirmDialog.confirm");
  confirm->setProperty("buttonStyle", spec.destructive ? "danger" : "filled");
  row->addWidget(cancel);
  row->addWidget(confirm);
  col->addLayout(row);
  // content is also the connection's context object. The layer is found by walking up from it,
  // which works because open() has put it into a frame.
  QObject::connect(cancel, &QPushButton::clicked, content,
                   [content] { DialogLayer::closeDialogOf(content, QVariant(false)); });
  QObject::connect(confirm, &QPushButton::clicked, content,
                   [content] { DialogLayer::closeDialogOf(content, QVariant(true)); });
  // Sets only the first member of DialogOptions, so barrierDismissible has to stay first there.
  auto result = co_await showDialog(context, content, DialogOptions{spec.barrierDismissible});
  // A dismissed dialog has no result and counts as false.
  co_return result && result->toBool();
}

namespace {
const QString kSnackBarStyle =
    QStringLiteral("QLabel#snackBar { background: %1; color: %2; border-radius: 4px; }");
}  // namespace

SnackBarLayer::SnackBarLayer(Navigator* navigator)
    : QLabel(navigator), m_navigator(navigator), m_timer(new QTimer(this)) {
  setObjectName("snackBar");
  // Outcomes quote server messages; they are shown as they are.
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setMargin(14);
  setAutoFillBackground(true);
  m_timer->setSingleShot(true);
  QObject::connect(m_timer, &QTimer::timeout, this, [this] { hideNow(); });
  // An explicit hide keeps the empty bar from appearing when the navigator shows its children.
  QLabel::hide();
}

void SnackBarLayer::show(const QString& text, std::optional<std::pair<QColor, QColor>> colours) {
  m_history << text;
  // Inverse surface by default: dark in a light theme, light in a dark one.
  setStyleSheet(colours ? kSnackBarStyle.arg(colours->first.name(), colours->second.name())
                        : kSnackBarStyle.arg("#323232", "#f2f2f2"));
  setText(text);
  // Comes after the text and style are set, because the height is computed from them.
  place();
  QLabel::show();
  raise();
  // Restarts a running timer: a message that arrives 3 s after another still gets its full 4 s.
  m_timer->start(kDurationMs);
}

void SnackBarLayer::hideNow() {
  m_timer->stop();
  setText({});
  QLabel::hide();
}

QString SnackBarLayer::currentText() const {
  // Not hidden but not visible means that only an ancestor is not shown; the text still counts
  // then.
  return isVisible() || !isHidden() ? text() : QString();
}

void SnackBarLayer::place() {
  if (!m_navigator) return;
  // Leaves 16 at each side up to a width of 640: a navigator 800 wide gives x = 80. At 32 or less
  // the old geometry stays.
  const int w = std::min(m_navigator->width() - 32, 640);
  if (w <= 0) return;
  const int h = heightForWidth(w) > 0 ? heightForWidth(w) : sizeHint().height();
  setGeometry((m_navigator->width() - w) / 2, m_navigator->height() - h - 16, w, h);
}

namespace {
Navigator* snackBarNavigator(QWidget* context) {
  // The context's own navigator comes first here, the reverse of showDialog().
  Navigator* nav = context ? Navigator::of(context) : nullptr;
  return nav ? nav : navigatorKey.currentNavigator();
}
}  // namespace

void showSnackBar(QWidget* context, const QString& text) {
  if (Navigator* nav = snackBarNavigator(context)) nav->snackBars().show(text);
}

void showErrorSnackBar(QWidget* context, const QString& text, const QColor& background,
                       const QColor& foreground) {
  if (Navigator* nav = snackBarNavigator(context)) {
    nav->snackBars().show(text, std::make_pair(background, foreground));
  }
}

}  // namespace varnel::ui
