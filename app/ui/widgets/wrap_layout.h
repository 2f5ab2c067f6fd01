#pragma once
#include <QLayout>
#include <vector>

namespace varnel::ui {

// Lays widgets out in rows, left to right, starting a new row where the next one would not fit,
// so a row of chips or buttons stays inside the width its page gives. An item narrower than its
// wish gets the height it asks for at that width (a button whose label then takes two lines).
class WrapLayout : public QLayout {
 public:
  explicit WrapLayout(QWidget* parent = nullptr, int gap = 6);
  ~WrapLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int arrange(const QRect& rect, bool apply) const;

  std::vector<QLayoutItem*> m_items;
  int m_gap;
};

}  // namespace varnel::ui
