#pragma once
// A one-line text that is cut with an ellipsis at whatever width its row leaves it, so a long
// name never widens the row past the window. text() keeps the whole text; the tooltip shows it.
#include <QLabel>

namespace varnel::ui {

class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  ElidedLabel(const QString& text, QWidget* parent);

  // The text and the tooltip that shows the whole of it when it is cut.
  void setFullText(const QString& text);

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace varnel::ui
