// The drawn icons: every icon draws inside its box at every size the screens use, each has its
// own name, and the label and button built on them keep their size and report the shown icon.
#include "ui/widgets/icons.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGridLayout>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <set>
#include <string>

#include "ui/theme/app_theme.h"
#include "ui/theme/hct.h"

namespace varnel::ui {
namespace {

constexpr int kIconCount = static_cast<int>(Icon::circle) + 1;

Icon iconAt(int i) { return static_cast<Icon>(i); }

// The share of the box's pixels the icon covers, and whether it leaves the box's one-pixel rim
// alone when drawn into the box inset by that rim.
struct Coverage {
  double share = 0;
  bool rimClear = true;
};

Coverage coverageOf(Icon icon, int size) {
  QImage image(size + 2, size + 2, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  paintIcon(p, icon, QRectF(1, 1, size, size), Qt::black);
  p.end();
  Coverage c;
  int inked = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) == 0) continue;
      ++inked;
      const bool rim = x == 0 || y == 0 || x == image.width() - 1 || y == image.height() - 1;
      if (rim) c.rimClear = false;
    }
  }
  c.share = static_cast<double>(inked) / (size * size);
  return c;
}

TEST(IconsTest, EveryIconDrawsInsideItsBoxAtEverySize) {
  for (int i = 0; i < kIconCount; ++i) {
    const Icon icon = iconAt(i);
    for (const int size : {14, 16, 24, 64, 96}) {
      const Coverage c = coverageOf(icon, size);
      EXPECT_GT(c.share, 0.03) << iconName(icon) << " at " << size;
      EXPECT_LT(c.share, 0.9) << iconName(icon) << " at " << size;
      // The thin outlines keep at least a 1.5-pixel stroke, so at the smallest size their round
      // caps may reach just past the box; from 16 pixels on nothing leaves it.
      if (size >= 16) EXPECT_TRUE(c.rimClear) << iconName(icon) << " at " << size;
    }
  }
}

TEST(IconsTest, NamesAreDistinctAndLabelsCarryThem) {
  std::set<std::string> names;
  for (int i = 0; i < kIconCount; ++i) {
    const Icon icon = iconAt(i);
    EXPECT_TRUE(names.insert(iconName(icon)).second) << iconName(icon);
    QLabel* label = iconLabel(icon, 22, Qt::black);
    EXPECT_EQ(label->objectName(), QString("icon.") + iconName(icon));
    EXPECT_EQ(label->size(), QSize(22, 22));
    EXPECT_EQ(label->pixmap().deviceIndependentSize().toSize(), QSize(22, 22));
    delete label;
  }
  EXPECT_EQ(static_cast<int>(names.size()), kIconCount);
}

TEST(IconsTest, IconButtonSwitchesItsIconAndClicksWhileEnabled) {
  QWidget window;
  auto* button = new IconButton(
      Icon::link, [] { return QColor(Qt::darkBlue); }, &window);
  window.resize(100, 60);
  window.show();
  EXPECT_EQ(button->size(), QSize(40, 40));
  EXPECT_EQ(button->iconColor(), QColor(Qt::darkBlue));
  button->setShownIcon(Icon::linkOff);
  EXPECT_EQ(button->shownIcon(), Icon::linkOff);
  button->setColorSource([] { return QColor(Qt::red); });
  EXPECT_EQ(button->iconColor(), QColor(Qt::red));

  QSignalSpy clicks(button, &QAbstractButton::clicked);
  QTest::mouseClick(button, Qt::LeftButton);
  button->setEnabled(false);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks.count(), 1);
}

// The marks inside the filled discs (the "!" of the error icon, the checks) stand out from the
// disc in each scheme's error and primary colours, light ones of dark schemes included.
TEST(IconsTest, AMarkInsideADiscContrastsWithItInEveryScheme) {
  auto contrast = [](const QColor& a, const QColor& b) {
    return color_math::contrastRatio(a.rgb(), b.rgb());
  };
  struct Mark {
    Icon icon;
    double grid;
    QPointF mark, disc;
  };
  const Mark marks[] = {{Icon::error, 24, {12, 10}, {7, 12}},
                        {Icon::checkCircle, 24, {13.8, 12.4}, {12, 5}},
                        {Icon::linkDone, 64, {36, 32.5}, {32, 16}}};
  constexpr int kSize = 96;
  for (const AppThemeScheme scheme : kAllThemeSchemes) {
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
      const ColorScheme cs = themeFor(scheme, brightness).colorScheme;
      for (const QColor disc : {toQColor(cs.error), toQColor(cs.primary)}) {
        for (const Mark& m : marks) {
          SCOPED_TRACE(testing::Message()
                       << iconName(m.icon) << " on " << disc.name().toStdString());
          QImage image(kSize, kSize, QImage::Format_ARGB32);
          image.fill(Qt::transparent);
          QPainter p(&image);
          paintIcon(p, m.icon, QRectF(0, 0, kSize, kSize), disc);
          p.end();
          auto at = [&](QPointF g) {
            return image.pixelColor(static_cast<int>(g.x() / m.grid * kSize),
                                    static_cast<int>(g.y() / m.grid * kSize));
          };
          EXPECT_EQ(at(m.disc), disc);
          EXPECT_GE(contrast(at(m.mark), at(m.disc)), 3.0) << at(m.mark).name().toStdString();
        }
      }
    }
  }
}

// A sheet of every icon in two colours, to look at.
TEST(IconsTest, Picture) {
  QWidget sheet;
  sheet.setAutoFillBackground(true);
  QPalette pal = sheet.palette();
  pal.setColor(QPalette::Window, QColor(0xF4, 0xF7, 0xFB));
  sheet.setPalette(pal);
  auto* grid = new QGridLayout(&sheet);
  constexpr int kColumns = 13;
  for (int i = 0; i < kIconCount; ++i) {
    grid->addWidget(iconLabel(iconAt(i), 32, QColor(0x1B, 0x36, 0x5D), &sheet), (i / kColumns) * 2,
                    i % kColumns);
    grid->addWidget(iconLabel(iconAt(i), 18, QColor(0xB3, 0x26, 0x1E), &sheet),
                    (i / kColumns) * 2 + 1, i % kColumns);
  }
  sheet.adjustSize();
  const QString dir = QString(VARNEL_TEST_ARTIFACTS_DIR) + "/widgets";
  QDir().mkpath(dir);
  EXPECT_TRUE(sheet.grab().save(dir + "/icons_sheet.png"));
}

}  // namespace
}  // namespace varnel::ui
