#pragma once
// The app's icons, drawn as vector shapes in the colour the caller gives (the build ships no
// icon font), and the round icon button of the app bars and status rows.
#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QRectF>
#include <functional>

class QPainter;

namespace varnel::ui {

enum class AppIcon {
  settingsOutline,
  personOutline,
  person,
  groupOutline,
  group,
  groupsOutline,
  logout,
  chat,
  chatBubbleOutline,
  troubleshoot,
  systemUpdate,
};

// Draws the icon into rect (square; a wider rect gets the icon centred) in color.
void paintAppIcon(QPainter& painter, AppIcon icon, const QRectF& rect, const QColor& color);
QIcon appIconImage(AppIcon icon, const QColor& color, int size);

// A flat round button showing one icon: a 40-pixel target around a 24-pixel icon by default,
// a soft circle on hover, 38 % opacity when disabled. Its colour is asked for at every paint, so
// a theme change shows at the next repaint.
class IconButton : public QAbstractButton {
 public:
  using ColorSource = std::function<QColor()>;

  IconButton(AppIcon icon, ColorSource color, QWidget* parent = nullptr, int iconSize = 24,
             int targetSize = 40);

  AppIcon appIcon() const { return m_icon; }
  void setAppIcon(AppIcon icon);
  QColor iconColor() const { return m_color ? m_color() : palette().color(QPalette::WindowText); }
  QSize sizeHint() const override { return {m_target, m_target}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  AppIcon m_icon;
  ColorSource m_color;
  int m_iconSize;
  int m_target;
  bool m_hovered = false;
};

}  // namespace varnel::ui
