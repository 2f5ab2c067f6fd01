#pragma once
// The coloured dot that shows whether the server answers: green, red or orange, with a soft
// glow of its own colour and the status as its tooltip. A circle, or a diamond in the tactical
// scheme.
#include <QColor>
#include <QPainterPath>
#include <QWidget>

#include "ui/models/shell_values.h"
#include "ui/provider_container.h"

namespace varnel::ui {

class ConnectionIndicator : public QWidget {
 public:
  static constexpr int kDefaultSize = 10;
  // Room around the circle for the glow; the diamond's tips get more (glowMargin()).
  static constexpr int kGlowMargin = 6;
  static constexpr double kGlowBlur = 3;
  static constexpr double kGlowSpread = 1;
  static constexpr double kDiamondTurn = 0.785398;

  explicit ConnectionIndicator(ProviderContainer& container, int size = kDefaultSize,
                               QWidget* parent = nullptr);
  ~ConnectionIndicator() override;

  ConnectionStatus status() const { return m_status; }
  bool isDiamond() const { return m_diamond; }
  int dotSize() const { return m_size; }
  QColor color() const { return colorFor(m_status); }
  // The dot's outline (grown by grow pixels on every side) in widget coordinates.
  QPainterPath dotPath(double grow = 0) const;

  static QColor colorFor(ConnectionStatus status);
  QSize sizeHint() const override;
  // Room on each side of the dot for its glow in the current shape.
  int glowMargin() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();

  int m_size;
  ConnectionStatus m_status = ConnectionStatus::connecting;
  bool m_diamond = false;
  ProviderSubscription m_statusSub;
  ProviderSubscription m_schemeSub;
};

}  // namespace varnel::ui
