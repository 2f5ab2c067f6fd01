#include "ui/screens/settings/text_size_card.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "ui/l10n/app_localizations.h"
#include "ui/providers.h"
#include "ui/screens/settings_screen.h"

namespace varnel::ui {

namespace {

constexpr std::array<Icon, 4> kSegmentIcons = {Icon::textDecrease, Icon::textFields,
                                               Icon::formatSize, Icon::textIncrease};

// One segment of the control: icon and label, filled while selected; the outer corners of the
// first and last segments are rounded.
class Segment : public QAbstractButton {
 public:
  Segment(const ThemeData* theme, Icon icon, int index, int count, ProviderContainer& c,
          QWidget* parent)
      : QAbstractButton(parent),
        m_theme(theme),
        m_icon(icon),
        m_index(index),
        m_count(count),
        m_container(c) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    const double s = m_container.read(textScaleProvider);
    QFont f = font();
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(13 * s))));
    const int w = QFontMetrics(f).horizontalAdvance(text()) + 18 + 28;
    return {w, std::max(40, static_cast<int>(QFontMetrics(f).height() + 22))};
  }
  QSize minimumSizeHint() const override { return {48, sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ColorScheme& cs = m_theme->colorScheme;
    const double s = m_container.read(textScaleProvider);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = r.height() / 2;
    QPainterPath shape;
    shape.addRoundedRect(r, radius, radius);
    QPainterPath clip;
    // Square off the inner sides so the segments join into one pill.
    QRectF left = r, right = r;
    left.setRight(r.center().x());
    right.setLeft(r.center().x());
    if (m_index > 0) clip.addRect(left);
    if (m_index < m_count - 1) clip.addRect(right);
    shape = shape.united(clip);
    p.setPen(QPen(toQColor(cs.outline), 1));
    p.setBrush(isChecked() ? toQColor(cs.secondaryContainer) : QColor(Qt::transparent));
    p.drawPath(shape);
    const QColor fg = toQColor(isChecked() ? cs.onSecondaryContainer : cs.onSurface);
    QFont f = font();
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(13 * s))));
    f.setWeight(QFont::Medium);
    p.setFont(f);
    const QFontMetricsF fm(f);
    const double textW = std::min(fm.horizontalAdvance(text()), width() - 18.0 - 20);
    const double content = 18 + 6 + textW;
    double x = std::max(4.0, (width() - content) / 2);
    paintIcon(p, m_icon, QRectF(x, height() / 2.0 - 9, 18, 18), fg);
    x += 24;
    p.setPen(fg);
    p.drawText(QRectF(x, 0, width() - x - 4, height()), Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(text(), Qt::ElideRight, width() - x - 4));
  }

 private:
  const ThemeData* m_theme;
  Icon m_icon;
  int m_index;
  int m_count;
  ProviderContainer& m_container;
};

}  // namespace

TextSizeCard::TextSizeCard(ProviderContainer& container, QWidget* parent)
    : SettingsCard(container, parent) {
  setObjectName("textSizeCard");
  addHeading(Icon::textFields, &m_title);
  auto* segments = new QHBoxLayout;
  segments->setSpacing(0);
  for (size_t i = 0; i < kScales.size(); ++i) {
    auto* seg = new Segment(&theme(), kSegmentIcons[i], static_cast<int>(i),
                            static_cast<int>(kScales.size()), container, this);
    seg->setObjectName(QStringLiteral("textSizeCard.segment%1").arg(i));
    connect(seg, &QAbstractButton::clicked, this, [this, i] { choose(static_cast<int>(i)); });
    m_segments[i] = seg;
    segments->addWidget(seg);
  }
  body()->addLayout(segments);
  m_percent = addText(settings_text::kBody, 600);
  m_percent->setObjectName("textSizeCard.percent");
  m_percent->setAlignment(Qt::AlignCenter);
  body()->addWidget(m_percent);

  m_previewBox = new QFrame(this);
  m_previewBox->setObjectName("textSizeCard.previewBox");
  auto* box = new QVBoxLayout(m_previewBox);
  box->setContentsMargins(14, 12, 14, 12);
  box->setSpacing(6);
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
    if (std::abs(kScales[i] - scale) < 0.001) return static_cast<int>(i);
  }
  return 0;
}

QString TextSizeCard::percentText(double scale) {
  return QString::number(static_cast<long long>(std::llround(scale * 100))) + "%";
}

int TextSizeCard::selectedIndex() const {
  for (size_t i = 0; i < m_segments.size(); ++i) {
    if (m_segments[i]->isChecked()) return static_cast<int>(i);
  }
  return -1;
}

void TextSizeCard::choose(int index) {
  const double scale = kScales[static_cast<size_t>(index)];
  ProviderContainer* c = &container();
  c->set(textScaleProvider, scale);
  // Selecting the selected segment again must not leave the control empty.
  sync();
  startTask([c, scale]() -> Task<void> { co_await SettingsScreen::saveTextScale(*c, scale); });
}

void TextSizeCard::sync() {
  const double scale = container().read(textScaleProvider);
  const int selected = selectedIndexFor(scale);
  for (size_t i = 0; i < m_segments.size(); ++i) {
    m_segments[i]->setChecked(static_cast<int>(i) == selected);
    m_segments[i]->updateGeometry();
    m_segments[i]->update();
  }
  m_percent->setText(percentText(scale));
}

void TextSizeCard::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_title->setText(l.text(tid::settings::textSizeHeading));
  const QStringList labels = SettingsScreen::scaleLabels(this);
  for (size_t i = 0; i < m_segments.size(); ++i) {
    m_segments[i]->setText(labels[static_cast<int>(i)]);
  }
  m_previewTitle->setText(l.text(tid::settings::previewTitle));
  m_heading->setText(l.text(tid::settings::previewHeadingSample));
  m_body->setText(l.text(tid::settings::previewBodySample));
  m_small->setText(l.text(tid::settings::previewSmallSample));
  m_note->setText(l.text(tid::settings::textSizeNote));
}

void TextSizeCard::restyle() {
  const ColorScheme& cs = colors();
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
