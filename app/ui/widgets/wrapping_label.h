#pragma once
// A plain-text label that wraps its text at word boundaries and, where one word is wider than the
// line, anywhere inside the word. For texts that come from outside (a server's message, a
// library's error), which may hold an address or a token longer than any window is wide: a
// word-wrapped QLabel keeps such a word whole and grows past the window.
#include <QLabel>

namespace varnel::ui {

class WrappingLabel : public QLabel {
 public:
  explicit WrappingLabel(QWidget* parent = nullptr);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The height of the text laid out in lines of width pixels; draws it too when painter is set.
  int layOut(int width, QPainter* painter = nullptr, QPointF origin = {}) const;
};

}  // namespace varnel::ui
