#include "ui/widgets/image_cropper.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QImageWriter>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QTemporaryFile>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/l10n/app_localizations.h"
#include "ui/navigation/dialogs.h"
#include "ui/widgets/dialog_button_row.h"

namespace varnel::ui {

namespace {

constexpr double kHandleReach = 14;  // view pixels around a corner that grab it
constexpr const char* kOutputPrefix = "varnel-avatar-";
constexpr const char* kErrorKey = "error";

}  // namespace

// ---- CropView ---------------------------------------------------------------------------------

CropView::CropView(QImage image, QWidget* parent) : QWidget(parent), m_image(std::move(image)) {
  setObjectName("imageCropper.view");
  setMouseTracking(true);
  // As high as the picture at the width it gets.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  m_crop = ImageCropper::initialCrop(m_image.size());
  resize(sizeHint());
}

double CropView::scaleForWidth(int width) const {
  const QSize src = m_image.size();
  return std::min({1.0, double(std::clamp(width, 1, int(kMaxViewWidth))) / std::max(1, src.width()),
                   double(kMaxViewHeight) / std::max(1, src.height())});
}

QSize CropView::sizeHint() const {
  const double s = scaleForWidth(kMaxViewWidth);
  return {std::max(1, int(std::lround(m_image.width() * s))),
          std::max(1, int(std::lround(m_image.height() * s)))};
}

QSize CropView::minimumSizeHint() const {
  const int w = std::min(sizeHint().width(), int(kMinViewWidth));
  return {w, heightForWidth(w)};
}

int CropView::heightForWidth(int width) const {
  return std::max(1, int(std::lround(m_image.height() * scaleForWidth(width))));
}

void CropView::resizeEvent(QResizeEvent*) {
  // The picture as large as the view allows (never enlarged), centred in it.
  const QSize src = m_image.size();
  m_scale = std::min({1.0, double(std::max(1, width())) / std::max(1, src.width()),
                      double(std::max(1, height())) / std::max(1, src.height())});
  m_offset = QPointF((width() - src.width() * m_scale) / 2, (height() - src.height() * m_scale) / 2);
  update();
}

QRectF CropView::imageRectInView() const {
  return QRectF(m_offset, QSizeF(m_image.width() * m_scale, m_image.height() * m_scale));
}

void CropView::setCropRect(const QRect& rect) {
  const QSize src = m_image.size();
  const int limit = std::min(src.width(), src.height());
  int side =
      std::clamp(std::min(rect.width(), rect.height()), std::min(kMinCropSide, limit), limit);
  const int x = std::clamp(rect.x(), 0, src.width() - side);
  const int y = std::clamp(rect.y(), 0, src.height() - side);
  m_crop = QRect(x, y, side, side);
  update();
}

QRectF CropView::cropRectInView() const {
  return QRectF(m_offset.x() + m_crop.x() * m_scale, m_offset.y() + m_crop.y() * m_scale,
                m_crop.width() * m_scale, m_crop.height() * m_scale);
}

QPointF CropView::toImage(const QPointF& viewPos) const { return (viewPos - m_offset) / m_scale; }

CropView::Drag CropView::hitTest(const QPointF& pos) const {
  const QRectF r = cropRectInView();
  const auto near = [&](const QPointF& c) {
    return std::abs(pos.x() - c.x()) <= kHandleReach && std::abs(pos.y() - c.y()) <= kHandleReach;
  };
  if (near(r.topLeft())) return Drag::topLeft;
  if (near(r.topRight())) return Drag::topRight;
  if (near(r.bottomLeft())) return Drag::bottomLeft;
  if (near(r.bottomRight())) return Drag::bottomRight;
  if (r.contains(pos)) return Drag::move;
  return Drag::none;
}

void CropView::mousePressEvent(QMouseEvent* event) {
  m_drag = hitTest(event->position());
  m_pressImage = toImage(event->position());
  m_pressCrop = m_crop;
}

void CropView::mouseMoveEvent(QMouseEvent* event) {
  if (m_drag == Drag::none) {
    switch (hitTest(event->position())) {
      case Drag::topLeft:
      case Drag::bottomRight:
        setCursor(Qt::SizeFDiagCursor);
        break;
      case Drag::topRight:
      case Drag::bottomLeft:
        setCursor(Qt::SizeBDiagCursor);
        break;
      case Drag::move:
        setCursor(Qt::SizeAllCursor);
        break;
      case Drag::none:
        unsetCursor();
        break;
    }
    return;
  }
  const QPointF at = toImage(event->position());
  const QPointF delta = at - m_pressImage;
  const QRect c = m_pressCrop;
  if (m_drag == Drag::move) {
    setCropRect(c.translated(int(std::lround(delta.x())), int(std::lround(delta.y()))));
    return;
  }
  // A corner moves while the opposite one stays; the side follows the larger movement so the
  // frame stays square, and is bounded by the room towards the picture's edges.
  const QSize src = m_image.size();
  const bool left = m_drag == Drag::topLeft || m_drag == Drag::bottomLeft;
  const bool top = m_drag == Drag::topLeft || m_drag == Drag::topRight;
  const double dx = left ? -delta.x() : delta.x();
  const double dy = top ? -delta.y() : delta.y();
  const int anchorX = left ? c.right() + 1 : c.left();
  const int anchorY = top ? c.bottom() + 1 : c.top();
  const int roomX = left ? anchorX : src.width() - anchorX;
  const int roomY = top ? anchorY : src.height() - anchorY;
  int side = int(std::lround(c.width() + std::max(dx, dy)));
  side = std::clamp(side, std::min(kMinCropSide, std::min(roomX, roomY)), std::min(roomX, roomY));
  const int x = left ? anchorX - side : anchorX;
  const int y = top ? anchorY - side : anchorY;
  setCropRect(QRect(x, y, side, side));
}

void CropView::mouseReleaseEvent(QMouseEvent*) { m_drag = Drag::none; }

void CropView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF picture = imageRectInView();
  p.drawImage(picture, m_image);
  const QRectF frame = cropRectInView();
  QPainterPath outside;
  outside.addRect(picture);
  QPainterPath inside;
  inside.addRect(frame);
  p.fillPath(outside.subtracted(inside), QColor(0, 0, 0, 140));
  p.setPen(QPen(Qt::white, 2));
  p.setBrush(Qt::NoBrush);
  p.drawRect(frame.adjusted(1, 1, -1, -1));
  // Thirds, for framing a face.
  p.setPen(QPen(QColor(255, 255, 255, 110), 1));
  for (int k = 1; k < 3; ++k) {
    const double x = frame.left() + frame.width() * k / 3;
    const double y = frame.top() + frame.height() * k / 3;
    p.drawLine(QPointF(x, frame.top()), QPointF(x, frame.bottom()));
    p.drawLine(QPointF(frame.left(), y), QPointF(frame.right(), y));
  }
  // Corner handles.
  p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::SquareCap));
  const double l = std::min(18.0, frame.width() / 3);
  const QPointF corners[] = {frame.topLeft(), frame.topRight(), frame.bottomLeft(),
                             frame.bottomRight()};
  for (const QPointF& c : corners) {
    const double sx = c.x() == frame.left() ? 1 : -1;
    const double sy = c.y() == frame.top() ? 1 : -1;
    const QPointF inset = c + QPointF(sx * 2, sy * 2);
    p.drawLine(inset, inset + QPointF(sx * l, 0));
    p.drawLine(inset, inset + QPointF(0, sy * l));
  }
}

// ---- ImageCropper -----------------------------------------------------------------------------

ImageCropper::ImageCropper(QImage image, QWidget* parent) : QWidget(parent) {
  setObjectName("imageCropper");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  m_title = new QLabel(this);
  m_title->setObjectName("imageCropper.title");
  m_title->setProperty("textStyle", "titleLarge");
  column->addWidget(m_title);
  m_view = new CropView(std::move(image), this);
  column->addWidget(m_view, 0, Qt::AlignHCenter);
  m_cancel = new QPushButton(this);
  m_cancel->setObjectName("imageCropper.cancel");
  m_cancel->setProperty("buttonStyle", "text");
  m_save = new QPushButton(this);
  m_save->setObjectName("imageCropper.save");
  m_save->setProperty("buttonStyle", "filled");
  column->addWidget(new DialogButtonRow(nullptr, {m_cancel, m_save}, this));
  retranslate();
}

void ImageCropper::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_title->setText(l.text(tid::profile::cropperTitle));
  m_cancel->setText(l.text(tid::profile::cancel));
  m_save->setText(l.text(tid::profile::save));
}

void ImageCropper::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
    retranslate();
  }
  QWidget::changeEvent(event);
}

QRect ImageCropper::initialCrop(const QSize& size) {
  const int side = std::max(0, std::min(size.width(), size.height()));
  return QRect((size.width() - side) / 2, (size.height() - side) / 2, side, side);
}

QImage ImageCropper::loadImage(const QString& path) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  reader.setDecideFormatFromContent(true);
  const QSize size = reader.size();
  if (!reader.canRead() || !size.isValid() || size.isEmpty()) {
    throw ImageCropError("not a readable image: " + path.toStdString());
  }
  if (size.width() > kMaxSourceSide || size.height() > kMaxSourceSide ||
      qint64(size.width()) * size.height() > kMaxSourcePixels) {
    throw ImageCropError("image too large to open");
  }
  QImage image = reader.read();
  if (image.isNull()) {
    throw ImageCropError("image could not be decoded: " + reader.errorString().toStdString());
  }
  return image;
}

QImage ImageCropper::cropped(const QImage& source, const QRect& crop) {
  QRect square = crop.intersected(source.rect());
  const int side = std::min(square.width(), square.height());
  if (side <= 0) throw ImageCropError("empty crop");
  square.setSize(QSize(side, side));
  QImage out = source.copy(square);
  if (side > kMaxOutputSide) {
    out =
        out.scaled(kMaxOutputSide, kMaxOutputSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  // JPEG has no alpha: transparent parts become white rather than black.
  if (out.hasAlphaChannel()) {
    QImage flat(out.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    QPainter p(&flat);
    p.drawImage(0, 0, out);
    p.end();
    out = flat;
  }
  return out;
}

QString ImageCropper::writeCrop(const QImage& source, const QRect& crop) {
  const QImage out = cropped(source, crop);
  QTemporaryFile file(QDir::temp().filePath(QString(kOutputPrefix) + "XXXXXX.jpg"));
  file.setAutoRemove(false);
  if (!file.open()) throw ImageCropError("no temporary file for the crop");
  QImageWriter writer(&file, "jpeg");
  writer.setQuality(kJpegQuality);
  if (!writer.write(out)) {
    file.remove();
    throw ImageCropError("crop could not be written: " + writer.errorString().toStdString());
  }
  file.close();
  return file.fileName();
}

bool ImageCropper::isCropOutput(const QString& path) {
  const QFileInfo info(path);
  return info.absolutePath() == QFileInfo(QDir::tempPath()).absoluteFilePath() &&
         info.fileName().startsWith(kOutputPrefix) && info.suffix() == "jpg";
}

void giveOpaqueDialogSurface(QWidget* content) {
  QWidget* frame = content ? content->parentWidget() : nullptr;
  if (!frame) return;
  // The palette's mid-light role is the theme's high surface container; naming the role keeps
  // the colour in step when the theme changes while the dialog is open.
  frame->setProperty("opaqueDialog", true);
  frame->setStyleSheet(
      frame->styleSheet() +
      QStringLiteral("\nQFrame[opaqueDialog=\"true\"] { background: palette(midlight); }"));
}

Task<std::optional<QString>> cropImageFile(QWidget* context, QString path) {
  QImage image = ImageCropper::loadImage(path);
  auto* cropper = new ImageCropper(std::move(image));
  QPointer<ImageCropper> guard(cropper);
  QObject::connect(cropper->cancelButton(), &QPushButton::clicked, cropper,
                   [cropper] { DialogLayer::closeDialogOf(cropper, std::nullopt); });
  QObject::connect(cropper->saveButton(), &QPushButton::clicked, cropper, [cropper] {
    try {
      const QString out =
          ImageCropper::writeCrop(cropper->view()->image(), cropper->view()->cropRect());
      DialogLayer::closeDialogOf(cropper, QVariant(out));
    } catch (const ImageCropError& e) {
      QVariantMap failure;
      failure.insert(kErrorKey, QString::fromStdString(e.what()));
      DialogLayer::closeDialogOf(cropper, QVariant(failure));
    }
  });
  auto shown = showDialog(context, cropper);
  giveOpaqueDialogSurface(cropper);
  const std::optional<QVariant> result = co_await std::move(shown);
  if (!result) co_return std::nullopt;
  if (result->typeId() == QMetaType::QVariantMap) {
    throw ImageCropError(result->toMap().value(kErrorKey).toString().toStdString());
  }
  co_return result->toString();
}

}  // namespace varnel::ui
