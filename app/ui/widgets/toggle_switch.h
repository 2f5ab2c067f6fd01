#pragma once
// An on/off switch: a rounded track with a sliding thumb, in the page's palette. A checkable
// button, so clicks, the space key and toggled() work as with any check box.
#include "ui/widgets/hover_button.h"

namespace varnel::ui {

class ToggleSwitch : public HoverButton {
 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The whole track is the hit area, not only the thumb.
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

}  // namespace varnel::ui
