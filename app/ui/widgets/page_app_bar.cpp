#include "ui/widgets/page_app_bar.h"

#include <QEvent>
#include <algorithm>

#include "ui/navigation/navigator.h"
#include "ui/widgets/elided_label.h"

namespace varnel::ui {

PageAppBar::PageAppBar(IconButton::ColorSource foreground, QWidget* parent) : QWidget(parent) {
  setProperty("themeRole", "appBar");
  setAttribute(Qt::WA_StyledBackground);
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  m_back = new IconButton(Icon::back, foreground, this);
  m_back->setObjectName("appBar.back");
  connect(m_back, &QAbstractButton::clicked, this, [this] {
    if (Navigator* nav = Navigator::of(this)) nav->pop();
  });
  m_title = new ElidedLabel(this);
  m_title->setProperty("themeRole", "appBarTitle");
  m_actions = new QWidget(this);
  m_actionRow = new QHBoxLayout(m_actions);
  m_actionRow->setContentsMargins(0, 0, 8, 0);
  m_actionRow->setSpacing(4);
}

void PageAppBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

bool PageAppBar::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show ||
      event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) {
    place();
  }
  return QWidget::event(event);
}

void PageAppBar::place() {
  m_back->move(8, (height() - m_back->height()) / 2);
  const QSize actions = m_actions->sizeHint();
  const int actionsX = width() - actions.width();
  m_actions->setGeometry(actionsX, (height() - actions.height()) / 2, actions.width(),
                         actions.height());
  // Centred over the whole bar, moved aside only when the buttons need the room.
  const int wanted = m_title->sizeHint().width();
  const int leftEdge = m_back->geometry().right() + 8;
  // The gap before the buttons goes first where the room is short: a button's own padding
  // still sets its label apart from the title. Past that the title is cut with an ellipsis.
  const int rightEdge = std::clamp(leftEdge + wanted, actionsX - 8, actionsX);
  const int available = std::max(0, rightEdge - leftEdge);
  const int titleWidth = std::min(wanted, available);
  int x = (width() - titleWidth) / 2;
  x = std::clamp(x, leftEdge, std::max(leftEdge, rightEdge - titleWidth));
  const int titleHeight = m_title->sizeHint().height();
  m_title->setGeometry(x, (height() - titleHeight) / 2, titleWidth, titleHeight);
}

TextAppBar textAppBar(QWidget* page, const char* backName, std::function<void()> onBack) {
  auto* bar = new QWidget(page);
  bar->setProperty("themeRole", "appBar");
  auto* row = new QHBoxLayout(bar);
  auto* back = new QPushButton(QStringLiteral("\u2190"), bar);
  back->setObjectName(backName);
  back->setProperty("buttonStyle", "text");
  if (!onBack) {
    onBack = [page] {
      if (Navigator* nav = Navigator::of(page)) nav->pop();
    };
  }
  QObject::connect(back, &QPushButton::clicked, page, std::move(onBack));
  row->addWidget(back);
  // A long title (a language with long words, a narrow window, a large text size) is cut with
  // an ellipsis rather than widening the bar past the window and being clipped at both ends.
  auto* title = new ElidedLabel(bar);
  title->setProperty("themeRole", "appBarTitle");
  row->addWidget(title, 1);
  return {bar, row, back, title};
}

}  // namespace varnel::ui
