#pragma once
// The outline icons of the profile and log screens (edit, camera, picture, contact fields,
// server link, sweep, document), drawn as vector strokes on a 24 by 24 grid in the caller's
// colour, and a round button that shows one of them.
#include <QAbstractButton>
#include <QColor>
#include <QRectF>
#include <functional>

class QPainter;

namespace varnel::ui {

enum class LineIcon {
  back,
  edit,
  camera,
  photoLibrary,
  email,
  person,
  username,
  phone,
  work,
  link,
  linkOff,
  sweep,
  document,
};

void paintLineIcon(QPainter& painter, LineIcon icon, const QRectF& rect, const QColor& color);

// A flat round button with one line icon: a soft circle on hover, 38 % opacity when disabled.
class LineIconButton : public QAbstractButton {
 public:
  using ColorSource = std::function<QColor()>;
  LineIconButton(LineIcon icon, ColorSource color, QWidget* parent = nullptr, int iconSize = 24,
                 int targetSize = 40);

  LineIcon lineIcon() const { return m_icon; }
  void setLineIcon(LineIcon icon);
  void setColorSource(ColorSource color);
  QColor iconColor() const;
  QSize sizeHint() const override { return {m_target, m_target}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  LineIcon m_icon;
  ColorSource m_color;
  int m_iconSize;
  int m_target;
  bool m_hovered = false;
};

}  // namespace varnel::ui
