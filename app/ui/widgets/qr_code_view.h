#pragma once
// A QR code of a text, drawn square at a fixed size on a white panel with rounded corners and a
// 16-pixel margin. The modules come from qrModules(); while no encoder is part of the build the
// panel stays empty and only the text is kept (for tests and accessibility).
#include <QString>
#include <QWidget>
#include <vector>

namespace varnel::ui {

class QrCodeView : public QWidget {
 public:
  static constexpr int kMargin = 16;

  QrCodeView(QString data, int size, QWidget* parent = nullptr);
  const QString& data() const { return m_data; }
  QSize sizeHint() const override { return {m_size + 2 * kMargin, m_size + 2 * kMargin}; }

  // The dark modules row by row (without the quiet zone), or empty when the text is too long.
  static std::vector<std::vector<bool>> qrModules(const QString& data);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString m_data;
  int m_size;
  std::vector<std::vector<bool>> m_modules;
};

}  // namespace varnel::ui
