#pragma once
// The reticle drawn behind the sign-in and unlock screens in the tactical scheme: corner
// brackets 28 pixels in from every edge and an open crosshair with tick marks at the centre,
// in thin lines of the primary colour at 16 %. It never takes input.
#include <QColor>
#include <QLineF>
#include <QSizeF>
#include <QWidget>
#include <optional>
#include <vector>

class QPainter;

namespace varnel::ui {

class TacticalReticlePainter {
 public:
  static constexpr double kCornerInset = 28;
  static constexpr double kBracketLength = 26;
  static constexpr double kCrossOuter = 64;
  static constexpr double kCrossInner = 18;
  static constexpr double kTickHalf = 3;
  static constexpr double kLineOpacity = 0.16;

  explicit TacticalReticlePainter(QColor lineColor) : m_lineColor(lineColor) {}

  const QColor& lineColor() const { return m_lineColor; }
  // Every line of the reticle for an area of that size.
  static std::vector<QLineF> lines(const QSizeF& size);
  void paint(QPainter& painter, const QSizeF& size) const;
  // A new drawing is needed only when the colour changed.
  bool shouldRepaint(const TacticalReticlePainter& old) const {
    return old.m_lineColor != m_lineColor;
  }

 private:
  QColor m_lineColor;
};

class TacticalReticleBackground : public QWidget {
 public:
  // With no colour given, the primary colour of the palette (at 16 %).
  explicit TacticalReticleBackground(QWidget* parent = nullptr);

  void setLineColor(std::optional<QColor> color);
  QColor lineColor() const;
  int repaintRequests() const { return m_repaintRequests; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setPainter(TacticalReticlePainter painter);

  std::optional<QColor> m_explicitColor;
  TacticalReticlePainter m_painter{QColor()};
  int m_repaintRequests = 0;
};

}  // namespace varnel::ui
