/*
 * Lays out and paints one destination, and ties a pair of them to the section provider. The pill's
 * rectangle is the base of the layout: the icon is centred in it, the badge hangs on the icon and
 * the label stands below the pill. Sizes and fonts are worked out anew on each call, so a change
 * of text size needs no cached values cleared. The binding at the end turns a click into a section
 * and hands the provider's value back to the caller.
 */
#include "ui/widgets/section_destination.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "ui/providers.h"

namespace varnel::ui {

// The look is copied, but the theme is kept as a pointer and read at each paint, so it must
// outlive the widget.
SectionDestination::SectionDestination(const Look& look, const ThemeData* theme, QWidget* parent)
    : HoverButton(parent), m_look(look), m_theme(theme) {
  setCheckable(true);
}

void SectionDestination::setBadge(int count) {
  if (count == m_badge) return;
  m_badge = count;
  update();
}

std::optional<QString> SectionDestination::badgeText() const {
  if (m_badge < 1) return std::nullopt;
  return QString::number(m_badge);
}

QRectF SectionDestination::pillRect() const {
  return {(width() - m_look.pill.width()) / 2.0, m_look.pillTop, double(m_look.pill.width()),
          double(m_look.pill.height())};
}

QRectF SectionDestination::iconRect() const {
  const QRectF pill = pillRect();
  return {pill.center().x() - 12, pill.center().y() - 12, 24, 24};
}

QFont SectionDestination::badgeFont() const {
  QFont f = font();
  f.setPixelSize(scaledTextPixels(this, 11));
  f.setWeight(QFont::Medium);
  return f;
}

QRectF SectionDestination::badgeRect() const {
  const std::optional<QString> text = badgeText();
  if (!text) return {};
  const QFont f = badgeFont();
  const double h = std::max(16.0, QFontMetricsF(f).height() + 2);
  // The width never drops below the height, so a single digit sits in a circle and longer numbers
  // stretch it into a capsule.
  const double w = std::max(h, QFontMetricsF(f).horizontalAdvance(*text) + 8);
  const QRectF icon = iconRect();
  return {icon.right() - 6, icon.top() - 6, w, h};
}

QFont SectionDestination::labelFont() const {
  QFont f = font();
  f.setPixelSize(scaledTextPixels(this, 12));
  // The heavier weight is the wider one: a switcher that sizes itself by the label measures it.
  f.setWeight(m_look.strongerWhenSelected && isChecked() ? QFont::DemiBold : QFont::Medium);
  return f;
}

QRectF SectionDestination::labelRect() const {
  const QRectF pill = pillRect();
  return {m_look.labelInset, pill.bottom() + 4, width() - 2 * m_look.labelInset,
          QFontMetricsF(labelFont()).height()};
}

// Measures with the heavier weight even when unselected, so that selecting the destination does
// not change its size. With a 56x32 pill, pillTop 8, inset 2 and a label of 70x15, the result is
// 74 wide and 8 + 32 + 4 + 15 + 8 = 67 high.
QSize SectionDestination::sizeFor(const QString& label) const {
  QFont f = labelFont();
  if (m_look.strongerWhenSelected) f.setWeight(QFont::DemiBold);
  const QFontMetricsF fm(f);
  const double width =
      std::max<double>(m_look.pill.width(), fm.horizontalAdvance(label)) + 2 * m_look.labelInset;
  const double height = m_look.pillTop + m_look.pill.height() + 4 + fm.height() + m_look.pillTop;
  return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

void SectionDestination::paintEvent(QPaintEvent*) {
  const ColorScheme& cs = m_theme->colorScheme;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF pill = pillRect();
  if (isChecked() || underMouse()) {
    QColor fill = toQColor(isChecked() ? cs.secondaryContainer : cs.onSurface);
    // Hovering only tints the pill faintly; the selected pill keeps its full colour under the
    // mouse.
    if (!isChecked()) fill.setAlphaF(0.08);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
  }
  paintIcon(p, shownIcon(), iconRect(),
            toQColor(isChecked() ? cs.onSecondaryContainer : cs.onSurfaceVariant));
  if (const std::optional<QString> text = badgeText()) {
    const QRectF badge = badgeRect();
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(cs.error));
    p.drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
    p.setFont(badgeFont());
    p.setPen(toQColor(cs.onError));
    p.drawText(badge, Qt::AlignCenter, *text);
  }
  p.setFont(labelFont());
  p.setPen(toQColor(isChecked() ? cs.onSurface : cs.onSurfaceVariant));
  const QRectF label = labelRect();
  p.drawText(label, Qt::AlignHCenter | Qt::AlignTop,
             p.fontMetrics().elidedText(text(), Qt::ElideRight, static_cast<int>(label.width())));
}

// An index other than 1 falls back to chats.
SidebarSection sectionForDestination(int index) {
  return index == 1 ? SidebarSection::groups : SidebarSection::chats;
}

int destinationForSection(SidebarSection section) {
  return section == SidebarSection::chats ? 0 : 1;
}

void bindSectionDestinations(ProviderContainer& container,
                             const std::array<QAbstractButton*, 2>& destinations, QObject* owner,
                             const std::function<void(SidebarSection)>& apply) {
  for (int i = 0; i < 2; ++i) {
    // The index and `apply` are captured by value because the lambda outlives this call. The
    // container is captured by reference and must live as long as the connection, which ends when
    // the owner or the button is destroyed.
    QObject::connect(destinations[i], &QAbstractButton::clicked, owner, [&container, apply, i] {
      container.set(sidebarSectionProvider, sectionForDestination(i));
      apply(container.read(sidebarSectionProvider));
    });
  }
}

}  // namespace varnel::ui
