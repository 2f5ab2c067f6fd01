// The in-house cropper: the starting square, the frame kept square and inside the picture while
// it is dragged, and the written file (square, at most 512 pixels, JPEG) from pictures of
// several shapes; pictures it must refuse.
#include "ui/widgets/image_cropper.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImageReader>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace varnel::ui {
namespace {

QImage gradient(QSize size) {
  QImage image(size, QImage::Format_ARGB32);
  for (int y = 0; y < size.height(); ++y) {
    for (int x = 0; x < size.width(); ++x) {
      image.setPixelColor(x, y, QColor(x * 255 / size.width(), y * 255 / size.height(), 128));
    }
  }
  return image;
}

// The first quantisation table of a JPEG (8-bit entries, zigzag order); empty when none.
std::vector<int> firstQuantTable(const QByteArray& jpeg) {
  for (qsizetype i = 2; i + 4 < jpeg.size();) {
    if (uchar(jpeg[i]) != 0xFF) return {};
    const uchar marker = uchar(jpeg[i + 1]);
    const int length = (uchar(jpeg[i + 2]) << 8) | uchar(jpeg[i + 3]);
    if (marker == 0xDB && length >= 67 && (uchar(jpeg[i + 4]) >> 4) == 0) {
      std::vector<int> out;
      for (int k = 0; k < 64; ++k) out.push_back(uchar(jpeg[i + 5 + k]));
      return out;
    }
    i += 2 + length;
  }
  return {};
}

TEST(ImageCropperTest, WritesASquareJpegOfAtMost512Pixels) {
  struct Case {
    QSize source;
    QRect crop;
    int side;
  };
  const Case cases[] = {
      {{1600, 900}, ImageCropper::initialCrop({1600, 900}), 512},  // wide, scaled down
      {{300, 700}, ImageCropper::initialCrop({300, 700}), 300},    // tall and small: kept
      {{800, 600}, QRect(100, 50, 400, 300), 300},                 // not square: the shorter side
      {{800, 600}, QRect(700, 500, 400, 400), 100},  // reaching out: cut to the picture
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.width() * 10000 + c.source.height());
    const QString path = ImageCropper::writeCrop(gradient(c.source), c.crop);
    EXPECT_TRUE(ImageCropper::isCropOutput(path));
    QImageReader reader(path);
    EXPECT_EQ(reader.format(), "jpeg");
    const QImage out = reader.read();
    EXPECT_EQ(out.size(), QSize(c.side, c.side));
    // Quality 85: the encoder scales the standard luminance table (16 ... 99) by 30 %.
    const QByteArray bytes = [&] {
      QFile f(path);
      return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const std::vector<int> table = firstQuantTable(bytes);
    ASSERT_EQ(table.size(), 64u);
    EXPECT_EQ(table.front(), (16 * 30 + 50) / 100);
    EXPECT_EQ(table.back(), (99 * 30 + 50) / 100);
    QFile::remove(path);
  }
  EXPECT_FALSE(ImageCropper::isCropOutput("/home/user/photo.jpg"));
}

TEST(ImageCropperTest, StartsCentredAndStaysSquareInsideThePicture) {
  EXPECT_EQ(ImageCropper::initialCrop({900, 600}), QRect(150, 0, 600, 600));
  EXPECT_EQ(ImageCropper::initialCrop({400, 1000}), QRect(0, 300, 400, 400));

  CropView view(gradient({1200, 800}));
  EXPECT_LE(view.width(), CropView::kMaxViewWidth);
  EXPECT_LE(view.height(), CropView::kMaxViewHeight);
  EXPECT_EQ(view.cropRect(), QRect(200, 0, 800, 800));
  view.show();

  // Shrink by dragging the lower right corner inwards, then move the frame far right.
  const QPoint corner = view.cropRectInView().bottomRight().toPoint() - QPoint(2, 2);
  QTest::mousePress(&view, Qt::LeftButton, {}, corner);
  QTest::mouseMove(&view, corner - QPoint(100, 40));
  QTest::mouseRelease(&view, Qt::LeftButton, {}, corner - QPoint(100, 40));
  QRect c = view.cropRect();
  EXPECT_EQ(c.width(), c.height());
  EXPECT_LT(c.width(), 800);
  EXPECT_EQ(c.topLeft(), QPoint(200, 0));

  const QPoint inside = view.cropRectInView().center().toPoint();
  QTest::mousePress(&view, Qt::LeftButton, {}, inside);
  QTest::mouseMove(&view, inside + QPoint(2000, 2000));
  QTest::mouseRelease(&view, Qt::LeftButton, {}, inside + QPoint(2000, 2000));
  c = view.cropRect();
  EXPECT_EQ(c.width(), c.height());
  EXPECT_EQ(c.right(), 1199);
  EXPECT_EQ(c.bottom(), 799);

  view.setCropRect(QRect(-50, -50, 5000, 300));
  EXPECT_EQ(view.cropRect(), QRect(0, 0, 300, 300));
}

// In a place narrower than the picture's view (a dialog in a small window) the picture is shown
// smaller with its side ratio, and a drag still moves the frame by what it covers on screen.
TEST(ImageCropperTest, FitsANarrowPlaceAndFramesWhereItIsDragged) {
  // Placed by its dialog: the frame gives it its width, whatever it would like.
  QWidget frame;
  frame.resize(260, 600);
  auto* cropper = new ImageCropper(gradient({1200, 800}), &frame);
  cropper->setGeometry(frame.rect());
  frame.show();
  QApplication::processEvents();
  CropView* view = cropper->view();
  const QRect placed(view->mapTo(cropper, QPoint(0, 0)), view->size());
  EXPECT_TRUE(cropper->rect().contains(placed)) << placed.width() << "x" << placed.height();
  // The whole picture is in view, at one scale across and down.
  EXPECT_LE(1200 * view->scale(), view->width() + 0.5);
  EXPECT_LE(800 * view->scale(), view->height() + 0.5);
  EXPECT_TRUE(QRectF(view->rect()).contains(view->cropRectInView()));

  const QPoint inside = view->cropRectInView().center().toPoint();
  const int step = 20;
  QTest::mousePress(view, Qt::LeftButton, {}, inside);
  QTest::mouseMove(view, inside - QPoint(step, 0));
  QTest::mouseRelease(view, Qt::LeftButton, {}, inside - QPoint(step, 0));
  EXPECT_NEAR(view->cropRect().x(), 200 - step / view->scale(), 2);
  EXPECT_EQ(view->cropRect().size(), QSize(800, 800));
}

TEST(ImageCropperTest, RefusesWhatItCannotOpen) {
  QTemporaryDir dir;
  const QString garbage = dir.filePath("broken.jpg");
  QFile f(garbage);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("\xFF\xD8\xFF not really a jpeg");
  f.close();
  EXPECT_THROW(ImageCropper::loadImage(garbage), ImageCropError);
  EXPECT_THROW(ImageCropper::loadImage(dir.filePath("missing.png")), ImageCropError);
  // A header that claims a picture far too large is refused before decoding.
  const QString huge = dir.filePath("huge.pgm");
  QFile h(huge);
  ASSERT_TRUE(h.open(QIODevice::WriteOnly));
  h.write("P5\n60000 60000\n255\n");
  h.close();
  EXPECT_THROW(ImageCropper::loadImage(huge), ImageCropError);

  const QString good = dir.filePath("good.png");
  ASSERT_TRUE(gradient({40, 30}).save(good));
  EXPECT_EQ(ImageCropper::loadImage(good).size(), QSize(40, 30));
  EXPECT_THROW(ImageCropper::cropped(gradient({40, 30}), QRect(50, 50, 10, 10)), ImageCropError);
}

}  // namespace
}  // namespace varnel::ui
