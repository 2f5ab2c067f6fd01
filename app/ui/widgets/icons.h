#pragma once
// Small line icons drawn with QPainter, so the screens do not depend on an icon font or on
// emoji glyphs that the installed fonts may lack.
#include <QColor>
#include <QLabel>
#include <QPixmap>

namespace varnel::ui {

enum class IconKind {
  shield,        // shield outline
  verifiedUser,  // shield with a check mark
  person,
  group,
  devices,
  copy,
  chatBubble,
  cloudOff,
  mailRead,
  warning,
};

QPixmap iconPixmap(IconKind kind, int size, const QColor& color);
// A label that shows the icon; objectName "icon.<kind>".
QLabel* iconLabel(IconKind kind, int size, const QColor& color, QWidget* parent = nullptr);

}  // namespace varnel::ui
