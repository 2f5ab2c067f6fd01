#include "ui/widgets/qr_code_view.h"

#include <QPainter>
#include <QPainterPath>

namespace varnel::ui {

QrCodeView::QrCodeView(QString data, int size, QWidget* parent)
    : QWidget(parent), m_data(std::move(data)), m_size(size), m_modules(qrModules(m_data)) {
  setObjectName("qrCodeView");
  setFixedSize(sizeHint());
  setAccessibleName(m_data);
}

std::vector<std::vector<bool>> QrCodeView::qrModules(const QString&) {
  // No QR encoder is part of this build yet.
  return {};
}

void QrCodeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath panel;
  panel.addRoundedRect(QRectF(rect()), 12, 12);
  p.fillPath(panel, Qt::white);
  if (m_modules.empty()) return;
  const int n = static_cast<int>(m_modules.size());
  const double cell = static_cast<double>(m_size) / n;
  p.setRenderHint(QPainter::Antialiasing, false);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!m_modules[y][x]) continue;
      p.fillRect(QRectF(kMargin + x * cell, kMargin + y * cell, cell + 0.5, cell + 0.5),
                 Qt::black);
    }
  }
}

}  // namespace varnel::ui
