#pragma once
// Stand-ins for screens this build does not have yet: a page that names itself, so routing can
// be seen and tested before the screen exists. The real screen's files replace each one.
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace varnel::ui::placeholders {

inline QWidget* page(const char* objectName, const QString& title) {
  auto* w = new QWidget;
  w->setObjectName(objectName);
  auto* layout = new QVBoxLayout(w);
  auto* label = new QLabel(title, w);
  label->setObjectName(QString(objectName) + ".title");
  label->setAlignment(Qt::AlignCenter);
  // Large enough to be seen on a screenshot of the whole screen.
  label->setProperty("textStyle", "headlineMedium");
  layout->addWidget(label);
  return w;
}

}  // namespace varnel::ui::placeholders
