#pragma once
// A scroll area for a page's content: it resizes its content, draws no frame and lets the page
// colour show through the scrolled content.
#include <QFrame>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace varnel::ui {

inline QScrollArea* showPageThrough(QScrollArea* scroll) {
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet("QScrollArea { background: transparent; }");
  scroll->viewport()->setAutoFillBackground(false);
  return scroll;
}

// A scrolled column of at most maxWidth pixels, centred across a wider page.
struct CentredColumn {
  QScrollArea* scroll;
  QWidget* host;     // the scrolled widget, as wide as the page
  QWidget* content;  // the column's widget: the parent for what goes into the column
  QVBoxLayout* column;
};

inline CentredColumn centredColumn(int maxWidth, int spacing, QWidget* parent = nullptr) {
  auto* scroll = new QScrollArea(parent);
  showPageThrough(scroll);
  auto* host = new QWidget;
  auto* row = new QHBoxLayout(host);
  auto* content = new QWidget(host);
  content->setMaximumWidth(maxWidth);
  auto* column = new QVBoxLayout(content);
  column->setSpacing(spacing);
  row->addStretch();
  row->addWidget(content, 1);
  row->addStretch();
  scroll->setWidget(host);
  // setWidget turns the content's background on; the page shows through.
  host->setAutoFillBackground(false);
  return {scroll, host, content, column};
}

}  // namespace varnel::ui
