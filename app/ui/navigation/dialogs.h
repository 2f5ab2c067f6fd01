#pragma once
// Dialogs and snack bars inside the window, above the navigator's pages and below whatever lies
// over the navigator (the active-call banner), as in-window overlays rather than top-level
// windows.
#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/async/task.h"
#include "core/async/task_scope.h"

class QTimer;

namespace varnel::ui {

class Navigator;

struct DialogOptions {
  // A tap on the scrim or Escape closes the dialog (with no result); guards of a required step
  // turn this off.
  bool barrierDismissible = true;
  // Bottom sheet (profile): the frame lies on the navigator's bottom edge, as wide as it may be,
  // with only its top corners rounded.
  bool bottomSheet = false;
  // A bottom sheet this share of the navigator's height tall, following its resizes, whatever
  // its content asks for; 0 sizes it to its content.
  double sheetHeightFactor = 0;
  // end Bottom sheet (profile)
};

// The dialogs of one navigator, stacked: the newest is on top and alone takes input. While any
// dialog is open, input to the pages below is swallowed.
class DialogLayer : public QWidget {
 public:
  explicit DialogLayer(Navigator* navigator);
  ~DialogLayer() override;

  // Shows content centred on a scrim in a card ("dialog.frame"); the layer owns it. The task ends
  // with the value given to close(content, value), or none when it was dismissed or cleared.
  // When the layer itself goes first, what waits for the task is torn down where it waits.
  Task<std::optional<QVariant>> open(QWidget* content, DialogOptions options = {});
  // Closes the dialog that shows content (or holds it) with value.
  void close(QWidget* content, std::optional<QVariant> value = std::nullopt);
  // Closes the dialog that holds widget (a button inside the content) with value.
  static bool closeDialogOf(QWidget* widget, std::optional<QVariant> value = std::nullopt);
  // Closes every dialog, each with no result.
  void closeAll();

  int count() const { return static_cast<int>(m_dialogs.size()); }
  // The content widgets, bottom to top.
  std::vector<QWidget*> contents() const;
  QWidget* topContent() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Entry;
  void layoutFrames();
  void finish(size_t index, std::optional<QVariant> value);
  void refresh();

  // The wait for one dialog's close; what the layer tears down when it goes first.
  static Task<std::optional<QVariant>> untilClosed(Task<std::optional<QVariant>> closed);

  Navigator* m_navigator;
  std::vector<std::unique_ptr<Entry>> m_dialogs;
  bool m_filterInstalled = false;
  // The waits for the open dialogs; last, so they go first.
  async::TaskScope m_waits;
};

// Opens content as a dialog on the root navigator (navigatorKey), or on the navigator that holds
// context when there is no root navigator.
Task<std::optional<QVariant>> showDialog(QWidget* context, QWidget* content,
                                         DialogOptions options = {});

// A confirmation dialog: title, message, a text button "Cancel" in the UI language (or
// cancelText) closing with false, and a filled confirm button closing with true, drawn in the
// error colour when the action destroys data. A tap outside counts as not confirmed.
struct ConfirmSpec {
  QString title;
  QString message;
  QString confirmText;
  std::optional<QString> cancelText;
  bool destructive = false;
  bool barrierDismissible = true;
};
Task<bool> showConfirmDialog(QWidget* context, ConfirmSpec spec);

// One snack bar at a time at the bottom of the navigator ("snackBar"), shown for 4 s; a new one
// replaces the current one.
class SnackBarLayer : public QLabel {
 public:
  static constexpr int kDurationMs = 4000;
  explicit SnackBarLayer(Navigator* navigator);

  // colours: background and text of a snack bar that reports an error; none for the usual look.
  void show(const QString& text, std::optional<std::pair<QColor, QColor>> colours = std::nullopt);
  void hideNow();
  // The text shown now, or empty.
  QString currentText() const;
  // Every text shown since the navigator was made (tests read it).
  const QStringList& history() const { return m_history; }
  void place();

 private:
  Navigator* m_navigator;
  QTimer* m_timer;
  QStringList m_history;
};

// Shows text in the snack bar of the navigator that holds context, or of the root navigator.
void showSnackBar(QWidget* context, const QString& text);
// The same in the error colours (background, text) of the caller's theme.
void showErrorSnackBar(QWidget* context, const QString& text, const QColor& background,
                       const QColor& foreground);

}  // namespace varnel::ui
