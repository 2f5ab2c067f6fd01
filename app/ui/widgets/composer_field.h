#pragma once
// The chat composer's text field: one line high when empty, growing with its text up to six
// lines and scrolling beyond. It tells user edits apart from text set by the program (a draft,
// the clearing after a send, an emoji from the picker), which alone pass through the Enter rule.
#include <QPlainTextEdit>
#include <functional>

namespace varnel::ui {

class ComposerField : public QPlainTextEdit {
 public:
  static constexpr int kMaxLines = 6;

  explicit ComposerField(QWidget* parent = nullptr);

  QString text() const { return toPlainText(); }
  // Program text: the cursor goes to its end; no user-edit report.
  void setText(const QString& text);
  int cursorPosition() const { return textCursor().position(); }
  // An emoji (or any program text) at the cursor; no user-edit report.
  void insertAtCursor(const QString& text);
  // Deletes the character (a whole surrogate pair) before the cursor; no user-edit report.
  void deleteBeforeCursor();

  // The number of visual lines the text takes now (at least 1).
  int lineCount() const;
  // How many lines the field is high now (1 to 6).
  int visibleLines() const { return m_visibleLines; }

  // text, cursor position, Shift held.
  std::function<void(const QString&, int, bool)> onUserEdit;
  // A press on the field.
  std::function<void()> onTap;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void updateHeight();

  bool m_programmatic = false;
  bool m_updating = false;
  // Frame, padding and margins around the viewport; measured once the field is laid out.
  int m_chrome = 16;
  bool m_shiftHeld = false;
  int m_visibleLines = 1;
};

}  // namespace varnel::ui
