#pragma once
// The app bar of a pushed page: a back button at the left (it pops the page from its
// navigator), the title centred over the bar and the page's actions at the right edge.
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "ui/widgets/icons.h"

namespace varnel::ui {

class PageAppBar : public QWidget {
 public:
  static constexpr int kHeight = 56;

  // foreground: the bar's icon colour, asked for at every paint.
  PageAppBar(IconButton::ColorSource foreground, QWidget* parent = nullptr);

  QLabel* title() const { return m_title; }
  IconButton* backButton() const { return m_back; }
  QHBoxLayout* actions() const { return m_actionRow; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void place();

  IconButton* m_back;
  QLabel* m_title;
  QWidget* m_actions;
  QHBoxLayout* m_actionRow;
};

// The plainer app bar of a page laid out by its own layout: a "←" text button and the title,
// which takes the width left over; further actions go into row after it. The button pops the
// page from its navigator unless onBack says otherwise.
struct TextAppBar {
  QWidget* bar;
  QHBoxLayout* row;
  QPushButton* back;
  QLabel* title;
};
TextAppBar textAppBar(QWidget* page, const char* backName, std::function<void()> onBack = {});

}  // namespace varnel::ui
