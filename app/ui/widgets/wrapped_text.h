#pragma once
#include <QColor>
#include <QLabel>
#include <memory>
#include <optional>
#include <vector>

class QTextLayout;

namespace varnel::ui {

// Wide enough for a sentence or two on one line: a longer message (an error) prefers to wrap.
inline constexpr int kWrappedMessageWidth = 400;

// Outside text shown as it came (a message, a user name, an address): always plain, lines break
// at word boundaries, and a word longer than a whole line (a link, a long number) breaks inside
// itself instead of running out of its place. It is selectable with the mouse, and what is
// copied (Ctrl+C) is exactly the text as it was given. Lines follow the label's horizontal
// alignment; the text keeps to the top of a taller box.
class WrappedText : public QLabel {
 public:
  explicit WrappedText(const QString& text, QWidget* parent = nullptr);
  ~WrappedText() override;

  // One laid-out line: its characters in text() and its extent in the label.
  struct Line {
    int start = 0;
    int length = 0;
    double width = 0;
    double bottom = 0;
  };
  // The lines as the text is laid out at the label's present width.
  std::vector<Line> lines() const;
  // The width of the text's longest line when nothing is wrapped.
  int naturalWidth() const;

  QString selection() const;
  void selectAll();
  // The text's colour; the style sheet's colour reaches only the label's own drawing.
  void setInk(const QColor& ink);
  // The widest the label asks to be (0: as wide as its longest line). A long message shown in a
  // column (an error) prefers to wrap rather than to widen what it lies in.
  void setPreferredWidthLimit(int width);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  const QTextLayout& layoutAt(int width) const;
  int positionAt(const QPoint& point) const;

  mutable std::unique_ptr<QTextLayout> m_layout;
  mutable QString m_layoutSource;
  mutable int m_layoutWidth = -1;
  mutable Qt::Alignment m_layoutAlignment;
  mutable double m_layoutHeight = 0;
  mutable std::optional<int> m_natural;
  mutable QString m_naturalSource;
  QColor m_ink;
  int m_preferredWidthLimit = 0;
  int m_anchor = 0;
  int m_cursor = 0;
  bool m_selecting = false;
};

}  // namespace varnel::ui
