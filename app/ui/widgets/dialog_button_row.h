#pragma once
#include <QPushButton>
#include <QWidget>
#include <vector>

namespace varnel::ui {

// A dialog's buttons: an optional one at the start, the others at the end, on one line where the
// dialog is wide enough for all of them. Where it is not (the narrowest window, the longer
// languages) the first one takes a line of its own above the others, and where even the others
// do not fit side by side each takes a line of its own at the end, so no button runs out of the
// dialog or is squeezed below its label.
class DialogButtonRow : public QWidget {
 public:
  static constexpr int kSpacing = 6;

  // lead may be null: then every button stands at the end.
  DialogButtonRow(QPushButton* lead, std::vector<QPushButton*> trail, QWidget* parent);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  std::vector<QPushButton*> all() const;
  int lineHeight() const;
  int trailWidth() const;
  int oneLineWidth() const;
  int linesAt(int width) const;
  void place();

  QPushButton* m_lead;
  std::vector<QPushButton*> m_trail;
};

}  // namespace varnel::ui
