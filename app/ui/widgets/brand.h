#pragma once
// The product logo and the maker's byline that the sign-in forms and the settings screen show.
#include <QString>
#include <QWidget>

namespace varnel::ui {

// The product logo from the application's assets, drawn as a square of the given edge length.
class BrandLogo : public QWidget {
 public:
  static constexpr const char* kAssetPath = ":/assets/brand/logo.png";

  explicit BrandLogo(int edge, QWidget* parent = nullptr);
  int edge() const { return m_edge; }
  QSize sizeHint() const override { return {m_edge, m_edge}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_edge;
};

// One centred monospace line, "by " and the maker's name in the primary colour, read out by
// accessibility as one label.
class BrandByline : public QWidget {
 public:
  static constexpr int kVerticalSpace = 12;
  static constexpr int kFontSize = 12;
  static constexpr double kLetterSpacing = 1.2;

  explicit BrandByline(QWidget* parent = nullptr);

  QString prefix() const { return m_prefix; }
  QString maker() const { return m_maker; }
  QString fullText() const { return m_prefix + m_maker; }
  // The monospace font of the line.
  QFont lineFont() const;
  // The colours of the two parts: the muted text colour at 65 %, the primary at 85 %.
  QColor prefixColor() const;
  QColor makerColor() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();

  QString m_prefix;
  QString m_maker;
};

}  // namespace varnel::ui
