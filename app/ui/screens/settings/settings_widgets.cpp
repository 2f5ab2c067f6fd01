/*
 * Builds and paints the pieces the settings pages share. A card copies the current theme and
 * records the unscaled size of the fonts it sets; a theme change renews the copy and calls
 * restyle(), while a scale change resizes the recorded fonts and the radio rows. A subclass that
 * overrides retranslate() or restyle() creates its widgets first and then calls finishSetup().
 * Icon views and radio rows look up their colours while painting, so a repaint is enough to
 * recolour them. The wrapping button derives its visible lines from the full label and its width,
 * and the busy button lays a ring where its icon would be.
 */
#include "ui/screens/settings/settings_widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <cmath>

#include "ui/l10n/localization_scope.h"
#include "ui/providers.h"
#include "ui/widgets/progress_ring.h"

namespace varnel::ui {

// ---- Icon widgets ----------------------------------------------------------------------------

RoundIconButton::RoundIconButton(Icon icon, int size, int iconSize, ColorSource color,
                                 QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_iconSize(iconSize), m_color(std::move(color)) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(size, size);
}

void RoundIconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (underMouse()) {
    QColor hover = m_color();
    hover.setAlphaF(0.08);
    p.setPen(Qt::NoPen);
    p.setBrush(hover);
    p.drawEllipse(QRectF(rect()));
  }
  // The offset is fixed at 8 px, so the icon is centred only when size is iconSize + 16, for
  // example 40 and 24.
  paintIcon(p, m_icon, QRectF(8, 8, m_iconSize, m_iconSize), m_color());
}

IconView::IconView(Icon icon, ColorSource color, int size, QWidget* parent)
    : QWidget(parent), m_icon(icon), m_color(std::move(color)), m_size(size) {
  setFixedSize(size, size);
  // Clicks pass through to the widget below, so pressing the icon of an entry card still reaches
  // the card.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(Icon icon) {
  m_icon = icon;
  update();
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintIcon(p, m_icon, QRectF(rect()), m_color());
}

// ---- SettingsCard ----------------------------------------------------------------------------

SettingsCard::SettingsCard(ProviderContainer& container, QWidget* parent)
    : QFrame(parent),
      m_container(container),
      m_theme(currentTheme(container)),
      m_themeWatch(container, [this] {
        // Assigned in place, because radio rows hold a pointer to this member. It must come before
        // restyle(), which reads colours through it.
        m_theme = currentTheme(m_container);
        restyle();
        // Painted children have no style sheet that would trigger a repaint, so they are asked for
        // one here.
        for (QWidget* w : findChildren<QWidget*>()) w->update();
        update();
      }) {
  setProperty("themeRole", "card");
  setAttribute(Qt::WA_StyledBackground);
  m_body = new QVBoxLayout(this);
  m_body->setContentsMargins(16, 16, 16, 16);
  m_body->setSpacing(10);
  m_scaleSub = container.listen(textScaleProvider, [this](double, double) { applyFonts(); });
}

SettingsCard::~SettingsCard() {
  // Both callbacks capture this, so they are closed before the members they use are destroyed.
  m_scaleSub.close();
  m_themeWatch.close();
}

QLabel* SettingsCard::addText(double px, int weight, QWidget* parent) {
  auto* label = new QLabel(parent ? parent : this);
  label->setWordWrap(true);
  // Plain text keeps characters such as < in a translated or inserted text from being read as
  // markup.
  label->setTextFormat(Qt::PlainText);
  scaleFont(label, px, weight);
  return label;
}

// Sets the font now and records its unscaled size, so later scale changes start again from px and
// never compound. Calling it twice for one widget leaves two records; applyFonts() goes through
// them in order, so the later size wins.
void SettingsCard::scaleFont(QWidget* widget, double px, int weight, bool italic) {
  m_fonts.push_back({widget, px, weight, italic});
  const double scale = m_container.read(textScaleProvider);
  QFont f = widget->font();
  f.setPixelSize(scaledPixels(px, scale));
  f.setWeight(static_cast<QFont::Weight>(weight));
  f.setItalic(italic);
  widget->setFont(f);
}

// Only the pixel size is replaced; weight and italics stay as scaleFont() left them in the
// widget's font. It runs on scale changes alone, so a radio row must be given its first scale by
// whoever creates it.
void SettingsCard::applyFonts() {
  const double scale = m_container.read(textScaleProvider);
  for (const ScaledFont& s : m_fonts) {
    // The pointer turns null when the widget is deleted, so a card may drop labels without
    // removing their records.
    if (!s.widget) continue;
    QFont f = s.widget->font();
    f.setPixelSize(scaledPixels(s.px, scale));
    s.widget->setFont(f);
  }
  // No meta-object of their own: findChildren<RadioRow*> would match every button.
  // Painted parts size themselves by the scale too.
  for (QWidget* w : findChildren<QWidget*>()) {
    if (auto* r = dynamic_cast<RadioRow*>(w)) r->setScale(scale);
    // Cached size hints are stale after a scale change; this makes the layouts ask again.
    w->updateGeometry();
  }
  updateGeometry();
}

// Hands the still empty title label back through title for retranslate() to fill, and returns the
// row so that a caller can append to it. The title takes the stretch, which pushes appended
// widgets to the right edge.
QHBoxLayout* SettingsCard::addHeading(Icon icon, QLabel** title) {
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  row->addWidget(new IconView(
      icon, [this] { return toQColor(colors().primary); }, 22, this));
  // A long title at a large text size takes a second line rather than widening the card.
  *title = addText(settings_text::kTitle, 600);
  row->addWidget(*title, 1);
  m_body->addLayout(row);
  return row;
}

void SettingsCard::setTextColor(QLabel* label, Argb color) {
  // This replaces the label's whole style sheet. HexArgb writes #AARRGGBB, so a translucent colour
  // keeps its alpha.
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                           .arg(toQColor(color).name(QColor::HexArgb)));
}

// Call this last in the subclass constructor. From the base constructor the virtual calls would
// not reach the overrides, and the labels they fill would not exist yet.
void SettingsCard::finishSetup() {
  retranslate();
  restyle();
}

bool SettingsCard::event(QEvent* event) {
  // Built before it was placed: the scope it lands in may speak another language.
  if (event->type() == QEvent::ParentChange) LocalizationScope::notifySubtree(this);
  // Polish arrives before the first show, when the card normally sits under its final parent, so
  // the texts are read once more from there.
  if (event->type() == QEvent::Polish) retranslate();
  return QFrame::event(event);
}

void SettingsCard::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QFrame::changeEvent(event);
}

// ---- EntryCard -------------------------------------------------------------------------------

EntryCard::EntryCard(ProviderContainer& container, Icon icon, QWidget* parent)
    : SettingsCard(container, parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  body()->setContentsMargins(16, 12, 12, 12);
  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  // The danger flag and the theme are looked up at paint time, so setDanger() after construction
  // takes effect with the next repaint.
  m_icon = new IconView(
      icon, [this] { return toQColor(m_danger ? colors().error : colors().onSurfaceVariant); }, 24,
      this);
  row->addWidget(m_icon);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  m_title = addText(settings_text::kTitle, 500);
  m_line = addText(settings_text::kSmall);
  m_line->setProperty("textStyle", "caption");
  texts->addWidget(m_title);
  texts->addWidget(m_line);
  // Hidden until setTexts() brings a line, so that a card with a title alone does not reserve a
  // second row.
  m_line->hide();
  row->addLayout(texts, 1);
  m_chevron = new IconView(
      Icon::chevronRight, [this] { return toQColor(colors().onSurfaceVariant); }, 22, this);
  row->addWidget(m_chevron);
  body()->addLayout(row);
}

void EntryCard::setTexts(const QString& title, const QString& line) {
  m_title->setText(title);
  m_line->setText(line);
  m_line->setVisible(!line.isEmpty());
}

void EntryCard::setChevron(bool shown) { m_chevron->setVisible(shown); }

// Mouse, keyboard and outside callers all come through here. Without a handler it does nothing.
void EntryCard::click() {
  if (m_onClicked) m_onClicked();
}

void EntryCard::mouseReleaseEvent(QMouseEvent* event) {
  // Only a left release inside the card counts, so dragging off the card before letting go cancels
  // the click. Other releases go to the base class, which leaves them for the parent.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    click();
    return;
  }
  SettingsCard::mouseReleaseEvent(event);
}

// Gives a focused card the same action as a click, for both Enter keys and Space. Other keys must
// reach the base class so that the parents can still handle them.
void EntryCard::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
      event->key() == Qt::Key_Space) {
    click();
    return;
  }
  SettingsCard::keyPressEvent(event);
}

// ---- RadioRow --------------------------------------------------------------------------------

RadioRow::RadioRow(const ThemeData* theme, std::optional<Icon> icon, QWidget* parent)
    : QAbstractButton(parent), m_theme(theme), m_icon(icon) {
  setCheckable(true);
  // Rows with the same parent form one group: checking one unchecks the others, and clicking the
  // checked row does not clear it. Two separate choices therefore need separate parents.
  setAutoExclusive(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // With this flag the layout takes the row's height from heightForWidth(), which leaves room for
  // wrapped lines.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QFont RadioRow::titleFont() const {
  QFont f = font();
  f.setPixelSize(scaledPixels(16, m_scale));
  return f;
}

QFont RadioRow::subtitleFont() const {
  QFont f = font();
  f.setPixelSize(scaledPixels(12, m_scale));
  return f;
}

// Measuring and painting share this, so the height reserved is the height drawn. The text width is
// what remains after textLeft() and an 8 px right margin: a row of 240 px with an icon leaves 240
// - 76 - 8 = 156. It is held at 1 or more for rows narrower than their margins.
std::pair<double, double> RadioRow::textHeights(int width) const {
  const double w = std::max(1.0, width - textLeft() - 8);
  const auto wrapped = [w](const QFont& f, const QString& t) {
    return QFontMetricsF(f).boundingRect(QRectF(0, 0, w, 1e6), Qt::TextWordWrap, t).height();
  };
  // An empty title still counts as one line, so the row keeps its height before its text is set.
  const double title = std::max(QFontMetricsF(titleFont()).height(), wrapped(titleFont(), text()));
  const double sub = m_subtitle.isEmpty() ? 0 : wrapped(subtitleFont(), m_subtitle);
  return {title, sub};
}

int RadioRow::heightForWidth(int width) const {
  const auto [title, sub] = textHeights(width);
  // 2 px separate title and subtitle, and 16 px are the margins above and below. A title of 22 and
  // a subtitle of 17 give 22 + 19 + 16 = 57.
  const double texts = title + (sub > 0 ? sub + 2 : 0) + 16;
  return std::max(sizeHint().height(), static_cast<int>(std::ceil(texts)));
}

void RadioRow::setSubtitle(const QString& text) {
  m_subtitle = text;
  updateGeometry();
  update();
}

void RadioRow::setScale(double scale) {
  m_scale = scale;
  updateGeometry();
  update();
}

QColor RadioRow::iconColor() const {
  return toQColor(isChecked() ? m_theme->colorScheme.primary : m_theme->colorScheme.onSurface);
}

// An estimate for unwrapped text; heightForWidth() uses it as its lower limit. At scale 1 a row
// with a subtitle gets 21.6 + 18.8 + 16 = 56.4, cut to 56, while one without gets 37.6, raised to
// 44.
QSize RadioRow::sizeHint() const {
  const double titleH = 16 * m_scale * 1.35;
  const double subH = m_subtitle.isEmpty() ? 0 : 12 * m_scale * 1.4 + 2;
  return {240, static_cast<int>(std::max(44.0, titleH + subH + 16))};
}

void RadioRow::paintEvent(QPaintEvent*) {
  const ColorScheme& cs = m_theme->colorScheme;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Focus is shaded like hovering, which shows keyboard users where they are.
  if (underMouse() || hasFocus()) {
    QColor hover = toQColor(cs.onSurface);
    hover.setAlphaF(0.06);
    p.setPen(Qt::NoPen);
    p.setBrush(hover);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }
  // x advances by 32 past the mark and by 36 past an icon, ending at 40 or 76. These sums must
  // stay equal to textLeft(), or the text would wrap differently from how it was measured.
  double x = 8;
  const double cy = height() / 2.0;
  // The radio mark.
  const QColor mark = toQColor(isChecked() ? cs.primary : cs.onSurfaceVariant);
  p.setPen(QPen(mark, 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(x + 10, cy), 9, 9);
  if (isChecked()) {
    p.setPen(Qt::NoPen);
    p.setBrush(mark);
    p.drawEllipse(QPointF(x + 10, cy), 5, 5);
  }
  x += 32;
  if (m_icon) {
    paintIcon(p, *m_icon, QRectF(x, cy - 12, 24, 24), iconColor());
    x += 36;
  }
  const auto [titleH, subH] = textHeights(width());
  const double total = titleH + (subH > 0 ? subH + 2 : 0);
  // Title and subtitle are centred as one block: in a row of 60 px, a block of 40 starts at 10.
  double y = cy - total / 2;
  const double w = width() - x - 8;
  p.setFont(titleFont());
  p.setPen(toQColor(cs.onSurface));
  p.drawText(QRectF(x, y, w, titleH), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap,
             text());
  if (subH > 0) {
    y += titleH + 2;
    p.setFont(subtitleFont());
    p.setPen(toQColor(cs.onSurfaceVariant));
    p.drawText(QRectF(x, y, w, subH), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap,
               m_subtitle);
  }
}

// ---- IconBusyButton
// ------------------------------------------------------------------------------

IconBusyButton::IconBusyButton(QWidget* parent) : WrapTextButton(parent) {
  // The ring is in no layout; resizeEvent() places it by hand.
  m_ring = new ProgressRing(16, 2, this);
  m_ring->hide();
}

void IconBusyButton::setIconSource(Icon icon, std::function<QColor()> color) {
  m_icon = icon;
  m_color = std::move(color);
  refreshIcon();
}

// The colour is fixed into the pixmap here, unlike in IconView, so this has to be called again
// whenever the colour source would answer differently, as after a theme change.
void IconBusyButton::refreshIcon() {
  if (m_busy || !m_icon || !m_color) {
    // A transparent icon keeps the room the ring takes.
    QPixmap empty(18, 18);
    empty.fill(Qt::transparent);
    setIcon(m_busy ? QIcon(empty) : QIcon());
    return;
  }
  setIcon(iconImage2x(*m_icon, m_color(), 18));
}

void IconBusyButton::setBusy(bool busy) {
  m_busy = busy;
  m_ring->setVisible(busy);
  refreshIcon();
  // Going busy need not change the button's size, so no resize would come to place the ring. The
  // null event asks for the placing alone and skips the base class.
  resizeEvent(nullptr);
}

void IconBusyButton::resizeEvent(QResizeEvent* event) {
  if (event) WrapTextButton::resizeEvent(event);
  // Where the icon would be: left of the text, which the style centres.
  int textWidth = 0;
  for (const QString& line : text().split('\n')) {
    textWidth = std::max(textWidth, fontMetrics().horizontalAdvance(line));
  }
  // Icon, gap and the longest line, centred together. At 200 px wide with a line of 100, the
  // content is 126, x is 37 and the ring starts at 38, one pixel inside the icon's place.
  const int content = 18 + 8 + textWidth;
  const int x = std::max(4, (width() - content) / 2);
  m_ring->move(x + 1, (height() - m_ring->sizeHint().height()) / 2);
  m_ring->resize(m_ring->sizeHint());
}

WrapTextButton::WrapTextButton(QWidget* parent) : QPushButton(parent) {
  // Layouts ask the policy whether the height follows the width; a fixed height would hold
  // the button to one line.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// m_full holds the real label, while text() is only its current line breaking. Labels must be set
// through this method: a plain setText() would be overwritten from m_full at the next resize or
// font change.
void WrapTextButton::setFullText(const QString& text) {
  m_full = text;
  // One line until the layout has given the button its width for the new label; a width that
  // stays as it was brings no resize, so the lines are checked once more after that.
  setText(m_full);
  updateGeometry();
  // Queued, so it runs after control is back in the event loop. The button is the context object,
  // so the call is dropped if the button is deleted first.
  QMetaObject::invokeMethod(
      this,
      [this] {
        const QString lines = wrapped(width());
        if (lines != this->text()) setText(lines);
      },
      Qt::QueuedConnection);
}

// Measures any label as this button would show it, without setting it. Style, padding and icon are
// included, and line breaks in the text add height.
QSize WrapTextButton::hintFor(const QString& text) const {
  ensurePolished();
  QStyleOptionButton opt;
  initStyleOption(&opt);
  opt.text = text;
  QSize content = opt.fontMetrics.size(Qt::TextShowMnemonic, text);
  if (!icon().isNull()) {
    content.rwidth() += opt.iconSize.width() + 4;
    content.setHeight(std::max(content.height(), opt.iconSize.height()));
  }
  opt.rect.setSize(content);
  return style()->sizeFromContents(QStyle::CT_PushButton, &opt, content, this);
}

// "Sign-out now" gives "Sign-", "out " and "now". An empty label gives no chunks, and so an empty
// wrapped text.
QStringList WrapTextButton::chunks() const {
  // Each chunk keeps what ends it (a blank or a hyphen), so joining them gives the label.
  QStringList out;
  QString chunk;
  for (const QChar ch : m_full) {
    chunk += ch;
    if (ch == ' ' || ch == '-') {
      out << chunk;
      chunk.clear();
    }
  }
  if (!chunk.isEmpty()) out << chunk;
  return out;
}

QString WrapTextButton::wrapped(int width) const {
  const QFontMetrics fm(font());
  // What the button needs besides its text. If the full hint is 140 and the text takes 100, then
  // 40 is lost around it, and a width of 110 leaves room for 70.
  const int around = hintFor(m_full).width() - fm.horizontalAdvance(m_full);
  const int room = width - around;
  QStringList lines;
  QString line;
  for (const QString& chunk : chunks()) {
    const QString candidate = line + chunk;
    // Fills each line greedily: with room for 70, chunks of 40, 25 and 30 become a line of 65 and
    // one of 30. A chunk that starts a line is accepted even when it is too wide, so words are
    // never split. Trimming keeps a trailing blank from forcing a break.
    if (!line.isEmpty() && fm.horizontalAdvance(candidate.trimmed()) > room) {
      lines << line.trimmed();
      line = chunk;
    } else {
      line = candidate;
    }
  }
  if (!line.isEmpty()) lines << line.trimmed();
  return lines.join('\n');
}

// Measured from the full label, not from text(). Otherwise each wrapping would change the hint and
// could set off another layout round.
QSize WrapTextButton::sizeHint() const { return hintFor(m_full); }

QSize WrapTextButton::minimumSizeHint() const {
  // As narrow as its longest chunk.
  const QFontMetrics fm(font());
  int longest = 0;
  for (const QString& chunk : chunks()) {
    longest = std::max(longest, fm.horizontalAdvance(chunk.trimmed()));
  }
  const QSize full = hintFor(m_full);
  const int around = full.width() - fm.horizontalAdvance(m_full);
  return {around + longest, full.height()};
}

int WrapTextButton::heightForWidth(int width) const { return hintFor(wrapped(width)).height(); }

void WrapTextButton::resizeEvent(QResizeEvent* event) {
  const QString lines = wrapped(width());
  // Setting the text only on a difference avoids needless layout requests, since setText()
  // invalidates the geometry.
  if (lines != text()) setText(lines);
  QPushButton::resizeEvent(event);
}

void WrapTextButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  // A new font or style changes the text widths without a resize, so the breaks are worked out
  // again here.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    setText(wrapped(width()));
    updateGeometry();
  }
}

}  // namespace varnel::ui
