#pragma once
// The small spinning ring an acting button shows while its screen is busy (standing still while
// the platform asks for no animations).
#include <QWidget>

class QTimer;

namespace varnel::ui {

class ProgressRing : public QWidget {
 public:
  explicit ProgressRing(int size = 16, double stroke = 2, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {m_size, m_size}; }
  bool spinning() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int m_size;
  double m_stroke;
  int m_angle = 0;
  QTimer* m_timer;
};

}  // namespace varnel::ui
