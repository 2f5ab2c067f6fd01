#pragma once
// A row of digit boxes that takes a fixed-length numeric PIN without ever showing its digits:
// an invisible text field lies over the boxes and takes the input, each box shows a dot for a
// typed digit, and while the field has the focus the box the next digit goes into is outlined in
// the primary colour, as a text field shows its focus: of two fields on one form only the one
// that takes the keys has the outline.
#include <QLineEdit>
#include <QRectF>
#include <QWidget>
#include <functional>

namespace varnel::ui {

class PinCodeField : public QWidget {
 public:
  // length: the number of digits N; onCompleted, when given, is called with the digits each time
  // the text reaches N digits.
  PinCodeField(int length, bool autofocus, std::function<void(const QString&)> onCompleted,
               QWidget* parent = nullptr);

  int length() const { return m_length; }
  QString text() const { return m_edit->text(); }
  void setText(const QString& text) { m_edit->setText(text); }
  void clear() { m_edit->clear(); }
  QLineEdit* lineEdit() const { return m_edit; }

  // Drawing, exposed for tests: the scale of the boxes at the current width, the rectangle of
  // box i, and which box is the current one (-1 for none: disabled, full or not focused).
  double scale() const;
  QRectF boxRect(int index) const;
  int currentBox() const;
  double fillOpacity() const { return isEnabled() ? 0.4 : 0.2; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static double scaleFor(int width, int length);
  void onTextChanged(const QString& text);
  // Digits go in only at the end and come out only from the end.
  void keepCaretAtEnd();

  int m_length;
  QLineEdit* m_edit;
  std::function<void(const QString&)> m_onCompleted;
  bool m_filtering = false;
  // The digits as last taken.
  QString m_digits;
};

}  // namespace varnel::ui
