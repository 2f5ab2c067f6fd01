#pragma once
// The in-house image cropper: a dialog that shows a picture with a square crop frame the user
// moves and resizes (the ratio stays 1 by 1), and writes the chosen square as a JPEG of at most
// 512 by 512 pixels at quality 85 into a new temporary file.
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QWidget>
#include <optional>
#include <stdexcept>

#include "core/async/task.h"

class QLabel;
class QPushButton;

namespace varnel::ui {

// The image could not be read, is too large to decode, or the crop could not be written.
class ImageCropError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The picture with its crop frame; the frame is kept inside the picture and square.
class CropView : public QWidget {
 public:
  static constexpr int kMaxViewWidth = 480;
  static constexpr int kMaxViewHeight = 360;
  // Narrower than this the picture would be too small to frame anything.
  static constexpr int kMinViewWidth = 96;
  static constexpr int kMinCropSide = 16;  // in picture pixels

  explicit CropView(QImage image, QWidget* parent = nullptr);

  const QImage& image() const { return m_image; }
  // The crop square in picture pixels.
  QRect cropRect() const { return m_crop; }
  // Made square (the shorter side wins) and moved inside the picture.
  void setCropRect(const QRect& rect);
  // The view's scale: view pixels per picture pixel.
  double scale() const { return m_scale; }
  QRectF cropRectInView() const;

  // As large as the picture, at most kMaxViewWidth by kMaxViewHeight; in a narrower place the
  // picture is shown smaller, its side ratio kept.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  enum class Drag { none, move, topLeft, topRight, bottomLeft, bottomRight };
  Drag hitTest(const QPointF& viewPos) const;
  QPointF toImage(const QPointF& viewPos) const;
  // View pixels per picture pixel for a view of this width.
  double scaleForWidth(int width) const;
  // Where the picture lies in the view.
  QRectF imageRectInView() const;

  QImage m_image;
  double m_scale = 1;
  QPointF m_offset;
  QRect m_crop;
  Drag m_drag = Drag::none;
  QPointF m_pressImage;
  QRect m_pressCrop;
};

class ImageCropper : public QWidget {
 public:
  static constexpr int kMaxOutputSide = 512;
  static constexpr int kJpegQuality = 85;
  // Larger pictures are refused before they are decoded.
  static constexpr int kMaxSourceSide = 16384;
  static constexpr qint64 kMaxSourcePixels = 50'000'000;

  explicit ImageCropper(QImage image, QWidget* parent = nullptr);

  CropView* view() const { return m_view; }
  QPushButton* saveButton() const { return m_save; }
  QPushButton* cancelButton() const { return m_cancel; }
  QLabel* title() const { return m_title; }

  // The largest square centred in a picture of this size.
  static QRect initialCrop(const QSize& imageSize);
  // Reads a picture with its size checked first; ImageCropError when it cannot be used.
  static QImage loadImage(const QString& path);
  // The square of source inside crop, scaled down to at most 512 by 512.
  static QImage cropped(const QImage& source, const QRect& crop);
  // cropped() as a JPEG at quality 85 in a new temporary file; its path. ImageCropError when
  // it cannot be written.
  static QString writeCrop(const QImage& source, const QRect& crop);
  // Whether path is a file writeCrop made (the caller may remove it after use).
  static bool isCropOutput(const QString& path);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();

  CropView* m_view;
  QLabel* m_title;
  QPushButton* m_cancel;
  QPushButton* m_save;
};

// The dialog frame around content (open) gets the theme's opaque dialog surface, so the page
// under the scrim does not show through the picture or the entries.
void giveOpaqueDialogSurface(QWidget* content);

// Opens the cropper on the picture at path as a dialog (the root navigator's, else context's).
// The cropped file's path, or none when the user cancelled. ImageCropError when the picture
// cannot be opened or the result cannot be written.
Task<std::optional<QString>> cropImageFile(QWidget* context, QString path);

}  // namespace varnel::ui
