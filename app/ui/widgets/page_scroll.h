#pragma once
// A scroll area for a page's content: it resizes its content, draws no frame and lets the page
// colour show through the scrolled content.
#include <QFrame>
#include <QScrollArea>

namespace varnel::ui {

inline QScrollArea* showPageThrough(QScrollArea* scroll) {
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet("QScrollArea { background: transparent; }");
  scroll->viewport()->setAutoFillBackground(false);
  return scroll;
}

}  // namespace varnel::ui
