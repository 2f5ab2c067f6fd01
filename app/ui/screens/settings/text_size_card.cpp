/*
 * Shows a segmented control for the text scale, with its percentage and a sample text below. A
 * click goes to choose(), which puts the scale into the provider and starts a task to store it;
 * the provider's listener calls sync(), which marks the matching segment and measures the row
 * again. The sample labels are registered with the card base, so they grow with the chosen scale.
 * The segment row picks one arrangement for its width and passes it to its segments, which only
 * measure and paint themselves.
 */
#include "ui/screens/settings/text_size_card.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/log_service.h"
#include "storage/storage_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/providers.h"

namespace varnel::ui {

namespace {

// Indexed like kScales and the list from scaleLabels(), so all three must keep the same order and
// length.
constexpr std::array<Icon, 4> kSegmentIcons = {Icon::textDecrease, Icon::textFields,
                                               Icon::formatSize, Icon::textIncrease};

// One segment of the control: icon and label, filled while selected; the corners its row puts
// at the outside of the control are rounded. Stacked, the icon sits above the label and the
// label breaks between its words.
class Segment : public QAbstractButton {
 public:
  Segment(const ThemeData* theme, Icon icon, ProviderContainer& c, QWidget* parent)
      : QAbstractButton(parent), m_theme(theme), m_icon(icon), m_container(c) {
    // Checkable but not exclusive: a click toggles the segment by itself, and TextSizeCard::sync()
    // then sets the right state on the whole control.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
  }

  // The width that holds the label beside its icon.
  int oneLineWidth() const {
    // A label of 50 px needs 50 + 18 + 6 + 28 = 102.
    return QFontMetrics(labelFont()).horizontalAdvance(text()) + kIcon + kGap + 2 * kSidePadding;
  }
  // Whether the label, stacked, breaks only between words at width w.
  bool wordsFitStacked(int w) const {
    const QFontMetrics fm(labelFont());
    const QStringList words = text().split(' ', Qt::SkipEmptyParts);
    return std::all_of(words.begin(), words.end(), [&](const QString& word) {
      return fm.horizontalAdvance(word) <= stackedTextWidth(w);
    });
  }
  int heightFor(int w, bool stacked) const {
    const QFontMetrics fm(labelFont());
    if (!stacked) return oneLineHeight(fm);
    // A label wrapped to 32 px gives 8 + 18 + 4 + 32 + 8 = 70.
    return kStackedPadding + kIcon + kStackedGap + stackedText(fm, w).height() + kStackedPadding;
  }
  void setStacked(bool stacked) {
    m_stacked = stacked;
    update();
  }
  bool stacked() const { return m_stacked; }
  // Indexed by Qt::Corner.
  void setRoundedCorners(std::array<bool, 4> rounded) {
    m_rounded = rounded;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ColorScheme& cs = m_theme->colorScheme;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset puts the 1 px outline on whole pixels and keeps it inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A stacked segment is taller; its corners keep the radius of the one-line pill.
    const double radius = std::min(r.height(), 40.0) / 2;
    QPainterPath shape;
    shape.addRoundedRect(r, radius, radius);
    // Square off the inner corners so the segments join into one shape.
    const QSizeF quarter = r.size() / 2;
    // The top left points of the four quarters, in the order of Qt::Corner, so that index c
    // matches m_rounded.
    const QPointF corners[4] = {
        r.topLeft(), {r.center().x(), r.top()}, {r.left(), r.center().y()}, r.center()};
    QPainterPath square;
    for (int c = 0; c < 4; ++c) {
      // Each quarter rectangle covers the rounding at its corner. Uniting them with the pill
      // leaves one outline without lines inside.
      if (!m_rounded[static_cast<size_t>(c)]) square.addRect(QRectF(corners[c], quarter));
    }
    shape = shape.united(square);
    p.setPen(QPen(toQColor(cs.outline), 1));
    p.setBrush(isChecked() ? toQColor(cs.secondaryContainer) : QColor(Qt::transparent));
    p.drawPath(shape);
    const QColor fg = toQColor(isChecked() ? cs.onSecondaryContainer : cs.onSurface);
    const QFont f = labelFont();
    p.setFont(f);
    const QFontMetrics fm(f);
    p.setPen(fg);
    if (!m_stacked) {
      const int textWidth = fm.horizontalAdvance(text());
      // Icon and label are centred together: at 120 px with a label of 50, the content is 74 and
      // starts at 23. The minimum of 4 keeps the icon inside a segment that is too narrow.
      const double x = std::max(4.0, (width() - (kIcon + kGap + textWidth)) / 2.0);
      paintIcon(p, m_icon, QRectF(x, height() / 2.0 - kIcon / 2.0, kIcon, kIcon), fg);
      const double textX = x + kIcon + kGap;
      p.drawText(QRectF(textX, 0, width() - textX - 4, height()), Qt::AlignLeft | Qt::AlignVCenter,
                 fm.elidedText(text(), Qt::ElideRight, static_cast<int>(width() - textX - 4)));
      return;
    }
    const QRect lines = stackedText(fm, width());
    // With lines of 32 px in a height of 70, top is (70 - 54) / 2 = 8, the same padding
    // heightFor() allows for. In a taller segment the block stays centred.
    const int top = (height() - (kIcon + kStackedGap + lines.height())) / 2;
    paintIcon(p, m_icon, QRectF((width() - kIcon) / 2.0, top, kIcon, kIcon), fg);
    p.drawText(lines.translated((width() - lines.width()) / 2, top + kIcon + kStackedGap),
               stackedFlags(width()), text());
  }

 private:
  static constexpr int kIcon = 18;
  static constexpr int kGap = 6;
  static constexpr int kSidePadding = 14;
  static constexpr int kStackedPadding = 8;
  static constexpr int kStackedGap = 4;

  // Reads the scale at every call, so measuring and painting agree on the current size. The row is
  // not told when the scale changes, which is why sync() calls remeasure().
  QFont labelFont() const {
    QFont f = font();
    f.setPixelSize(scaledPixels(13, m_container.read(textScaleProvider)));
    f.setWeight(QFont::Medium);
    return f;
  }
  static int oneLineHeight(const QFontMetrics& fm) { return std::max(40, fm.height() + 22); }
  // Leaves 4 px free on each side, and never returns zero or less, however narrow the segment is.
  static int stackedTextWidth(int w) { return std::max(1, w - 8); }
  // Between words; inside a word only where one word alone is wider than the segment (the
  // row tries every other arrangement first).
  int stackedFlags(int w) const {
    // Measuring and drawing both take their flags from here, so the lines break at the same places
    // in both.
    const int flags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;
    return wordsFitStacked(w) ? flags : flags | Qt::TextWrapAnywhere;
  }
  // The label's lines at width w, placed from the origin.
  QRect stackedText(const QFontMetrics& fm, int w) const {
    const int textWidth = stackedTextWidth(w);
    const QRect r = fm.boundingRect(QRect(0, 0, textWidth, 10000), stackedFlags(w), text());
    // Keeps the full text width instead of the measured one, because the centred drawing needs the
    // whole width to centre within. Only the height comes from the measurement.
    return {0, 0, textWidth, r.height()};
  }

  const ThemeData* m_theme;
  Icon m_icon;
  ProviderContainer& m_container;
  bool m_stacked = false;
  std::array<bool, 4> m_rounded = {true, true, true, true};
};

// The segments at equal widths, in as few rows as lets every label be read whole: side by
// side with the labels beside their icons where that fits, else with the icons above the
// labels; where even that would break a word (a narrow window at a large text size), in two
// rows, then in one column. All segments share one arrangement and one height.
class SegmentRow : public QWidget {
 public:
  explicit SegmentRow(QWidget* parent) : QWidget(parent) {
    // Not fixed upright: a fixed policy holds the height at the size hint's, whatever the width.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  void add(Segment* segment) {
    segment->setParent(this);
    m_segments.push_back(segment);
    updateGeometry();
  }
  // Texts and the text scale change the measures.
  void remeasure() {
    updateGeometry();
    place();
  }

  QSize sizeHint() const override {
    int widest = 0;
    for (const Segment* s : m_segments) widest = std::max(widest, s->oneLineWidth());
    // Asks for one row with the labels beside their icons: four segments whose widest needs 110 px
    // give 440.
    return {widest * count(), heightForWidth(widest * count())};
  }
  QSize minimumSizeHint() const override { return {48, heightForWidth(48)}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override {
    const Arrangement a = arrangementFor(w);
    return rows(a) * rowHeight(a, w / a.columns);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  struct Arrangement {
    int columns;
    bool stacked;
  };

  int count() const { return static_cast<int>(m_segments.size()); }
  // Rounds up, so a last row that is only partly filled still counts.
  int rows(const Arrangement& a) const { return (count() + a.columns - 1) / a.columns; }
  int rowHeight(const Arrangement& a, int each) const {
    int h = 0;
    // The tallest segment sets the height for all, so a label that wraps onto more lines raises
    // its neighbours too.
    for (const Segment* s : m_segments) h = std::max(h, s->heightFor(each, a.stacked));
    return h;
  }
  Arrangement arrangementFor(int w) const {
    const auto all = [this](auto fits) {
      return std::all_of(m_segments.begin(), m_segments.end(), fits);
    };
    // At least 1, so that an empty row does not divide by zero.
    const int n = std::max(1, count());
    // Four segments are tried in 4, 2 and then 1 columns, and at each count labels beside icons
    // come before stacked ones. At 300 px each gets 75: if the widest needs 110 on one line but
    // its longest word only 60, the result is four stacked columns, as 60 fits into 75 - 8 = 67.
    for (const int columns : {n, (n + 1) / 2, 1}) {
      const int each = w / columns;
      if (all([each](const Segment* s) { return s->oneLineWidth() <= each; })) {
        return {columns, false};
      }
      if (all([each](const Segment* s) { return s->wordsFitStacked(each); })) {
        return {columns, true};
      }
    }
    // Not even one column holds the longest word, so stackedFlags() will allow breaks inside
    // words.
    return {1, true};
  }
  void place() {
    if (m_segments.empty()) return;
    const Arrangement a = arrangementFor(width());
    const int last = count() - 1;
    const int lastRowStart = (rows(a) - 1) * a.columns;
    const int h = rowHeight(a, width() / a.columns);
    for (int i = 0; i < count(); ++i) {
      const int row = i / a.columns;
      const int column = i % a.columns;
      // Both edges come from the whole width, so rounding leaves no gaps. At 403 px in four
      // columns the edges are 0, 100, 201, 302 and 403, and no segment is narrower than the 100 px
      // it was measured for.
      const int left = column * width() / a.columns;
      const int right = (column + 1) * width() / a.columns;
      Segment* s = m_segments[static_cast<size_t>(i)];
      s->setStacked(a.stacked);
      // The corners of the whole control, in the order of Qt::Corner. Four segments in two columns
      // round 0, 1, 2 and 3, one corner each; in one column, segment 0 has both top corners and
      // segment 3 both bottom ones.
      s->setRoundedCorners(
          {i == 0, i == std::min(a.columns, count()) - 1, i == lastRowStart, i == last});
      s->setGeometry(left, row * h, right - left, h);
    }
  }

  std::vector<Segment*> m_segments;
};

}  // namespace

TextSizeCard::TextSizeCard(ProviderContainer& container, QWidget* parent)
    : SettingsCard(container, parent) {
  setObjectName("textSizeCard");
  addHeading(Icon::textFields, &m_title);
  auto* segments = new SegmentRow(this);
  segments->setObjectName("textSizeCard.segments");
  m_segmentRow = segments;
  for (size_t i = 0; i < kScales.size(); ++i) {
    auto* seg = new Segment(&theme(), kSegmentIcons[i], container, segments);
    seg->setObjectName(QStringLiteral("textSizeCard.segment%1").arg(i));
    // Connected to clicked, which setChecked() does not emit, so sync() can set the states without
    // coming back to choose().
    connect(seg, &QAbstractButton::clicked, this, [this, i] { choose(static_cast<int>(i)); });
    m_segments[i] = seg;
    segments->add(seg);
  }
  body()->addWidget(segments);
  m_percent = addText(settings_text::kBody, 600);
  m_percent->setObjectName("textSizeCard.percent");
  m_percent->setAlignment(Qt::AlignCenter);
  body()->addWidget(m_percent);

  m_previewBox = new QFrame(this);
  m_previewBox->setObjectName("textSizeCard.previewBox");
  auto* box = new QVBoxLayout(m_previewBox);
  box->setContentsMargins(14, 12, 14, 12);
  box->setSpacing(6);
  // The labels live in the preview box but are registered with the card, whose scale listener
  // resizes them.
  m_previewTitle = addText(settings_text::kSmall, 600, m_previewBox);
  m_heading = addText(settings_text::kTitle, 600, m_previewBox);
  m_body = addText(settings_text::kBody, 400, m_previewBox);
  m_small = addText(settings_text::kSmall, 400, m_previewBox);
  for (QLabel* l : {m_previewTitle, m_heading, m_body, m_small}) box->addWidget(l);
  body()->addWidget(m_previewBox);

  auto* note = new QHBoxLayout;
  note->setSpacing(8);
  note->addWidget(new IconView(
                      Icon::info, [this] { return toQColor(colors().onSurfaceVariant); }, 18, this),
                  0, Qt::AlignTop);
  m_note = addText(settings_text::kSmall);
  m_note->setProperty("textStyle", "caption");
  note->addWidget(m_note, 1);
  body()->addLayout(note);

  m_sub = container.listen(textScaleProvider, [this](double, double) { sync(); });
  sync();
  finishSetup();
}

int TextSizeCard::selectedIndexFor(double scale) {
  for (size_t i = 0; i < kScales.size(); ++i) {
    // Compared with a tolerance, since a stored or computed double need not equal the constant bit
    // for bit. A scale that matches no entry selects the first segment.
    if (std::abs(kScales[i] - scale) < 0.001) return static_cast<int>(i);
  }
  return 0;
}

QString TextSizeCard::percentText(double scale) {
  // Rounded, not cut: 1.15 * 100 comes out just below 115 in floating point and would otherwise
  // read 114%.
  return QString::number(static_cast<long long>(std::llround(scale * 100))) + "%";
}

bool TextSizeCard::segmentsStacked() const {
  return static_cast<const Segment*>(m_segments[0])->stacked();
}

int TextSizeCard::selectedIndex() const {
  for (size_t i = 0; i < m_segments.size(); ++i) {
    if (m_segments[i]->isChecked()) return static_cast<int>(i);
  }
  return -1;
}

void TextSizeCard::choose(int index) {
  const double scale = kScales[static_cast<size_t>(index)];
  // Only the container and the scale go into the task, which may still be writing after the card
  // is gone.
  ProviderContainer* c = &container();
  c->set(textScaleProvider, scale);
  // Selecting the selected segment again must not leave the control empty.
  sync();
  startTask([c, scale]() -> Task<void> { co_await saveTextScale(*c, scale); });
}

// Makes the control match the provider and never writes back to it, so it can run from the
// listener, after a click and during construction alike.
void TextSizeCard::sync() {
  const double scale = container().read(textScaleProvider);
  const int selected = selectedIndexFor(scale);
  for (size_t i = 0; i < m_segments.size(); ++i) {
    m_segments[i]->setChecked(static_cast<int>(i) == selected);
    m_segments[i]->update();
  }
  // The labels change width with the scale, so the arrangement that fitted before may no longer
  // fit.
  static_cast<SegmentRow*>(m_segmentRow)->remeasure();
  m_percent->setText(percentText(scale));
}

Task<void> TextSizeCard::saveTextScale(ProviderContainer& container, double scale) {
  try {
    // The shared pointer lives in the coroutine frame and keeps the storage service alive until
    // the write is done. If it throws, the failure is logged and the chosen scale stays in effect.
    std::shared_ptr<StorageService> storage = container.read(storageServiceProvider);
    co_await storage->saveTextScale(scale);
  } catch (const std::exception& e) {
    LogService::instance().w(std::string("[Settings] Failed to persist text scale: ") + e.what());
  }
}

QStringList TextSizeCard::scaleLabels(const QWidget* context) {
  const AppLocalizations& l = AppLocalizations::of(context);
  return {l.text(tid::settings::scaleSmall), l.text(tid::settings::scaleNormal),
          l.text(tid::settings::scaleLarge), l.text(tid::settings::scaleVeryLarge)};
}

void TextSizeCard::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_title->setText(l.text(tid::settings::textSizeHeading));
  const QStringList labels = scaleLabels(this);
  for (size_t i = 0; i < m_segments.size(); ++i) {
    m_segments[i]->setText(labels[static_cast<int>(i)]);
  }
  // Only after every label is set, because the arrangement depends on all of them together.
  static_cast<SegmentRow*>(m_segmentRow)->remeasure();
  m_previewTitle->setText(l.text(tid::settings::previewTitle));
  m_heading->setText(l.text(tid::settings::previewHeadingSample));
  m_body->setText(l.text(tid::settings::previewBodySample));
  m_small->setText(l.text(tid::settings::previewSmallSample));
  m_note->setText(l.text(tid::settings::textSizeNote));
}

void TextSizeCard::restyle() {
  const ColorScheme& cs = colors();
  // The selector names the box, so its border and background do not spread to the labels inside.
  // The dot in the object name is escaped, as it would otherwise start a class selector.
  m_previewBox->setStyleSheet(
      QStringLiteral("QFrame#textSizeCard\\.previewBox { background: %1; border: 1px solid %2; "
                     "border-radius: 10px; }")
          .arg(
              toQColor(cs.surfaceContainerHighest ? cs.surfaceContainerHighest : cs.surface).name(),
              toQColor(cs.outlineVariant).name()));
  setTextColor(m_previewTitle, cs.primary);
  setTextColor(m_small, cs.onSurfaceVariant);
  setTextColor(m_body, cs.onSurface);
  setTextColor(m_heading, cs.onSurface);
}

}  // namespace varnel::ui
