/*
 * Builds the rail, a column with the mark and two destinations, and keeps it in step with the
 * section, theme, language, text size and window width. A click writes the section provider, and
 * both the click and the provider's listener end in applySection, which sets the ticks. Changes of
 * language, font or theme go through retranslate or restyle, and both measure again because the
 * labels decide the rail's width. The window width decides only whether the rail is shown, and a
 * hidden rail still remembers its measured width for the next time.
 */
#include "ui/widgets/sidebar.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/providers.h"
#include "ui/widgets/section_destination.h"

namespace varnel::ui {

namespace {

constexpr int kDestinationHeight = 72;
// Between a destination's label and the rail's edges when the label sets the width.
constexpr int kLabelMargin = 8;

// The chat mark at the top of the rail.
class RailMarkIcon : public QWidget {
 public:
  RailMarkIcon(const ThemeData* theme, QWidget* parent) : QWidget(parent), m_theme(theme) {
    setFixedSize(28, 28);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintIcon(p, Icon::chat, rect(), toQColor(m_theme->colorScheme.primary));
  }

 private:
  const ThemeData* m_theme;
};

}  // namespace

Sidebar::Sidebar(ProviderContainer& container, QWidget* parent)
    : QWidget(parent),
      m_container(container),
      m_theme(currentTheme(container)),
      m_themeWatch(container, [this] {
        // The new theme is assigned into the same member because the mark and the destinations
        // hold a pointer to it; they pick up the new colours when restyle repaints them.
        m_theme = currentTheme(m_container);
        restyle();
      }) {
  setObjectName("sidebar");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 12, 0, 12);
  column->setSpacing(0);
  m_leadingIcon = new RailMarkIcon(&m_theme, this);
  column->addWidget(m_leadingIcon, 0, Qt::AlignHCenter);
  m_mark = new QLabel(this);
  m_mark->setObjectName("sidebar.mark");
  m_mark->setAlignment(Qt::AlignHCenter);
  column->addWidget(m_mark, 0, Qt::AlignHCenter);
  column->addSpacing(16);

  const SectionDestination::Look chats{Icon::personOutline, Icon::person, {56, 32}, 8, 2, false};
  const SectionDestination::Look groups{Icon::groupOutline, Icon::group, {56, 32}, 8, 2, false};
  m_destinations[0] = new SectionDestination(chats, &m_theme, this);
  m_destinations[1] = new SectionDestination(groups, &m_theme, this);
  for (int i = 0; i < 2; ++i) {
    m_destinations[i]->setObjectName(i == 0 ? "sidebar.chats" : "sidebar.groups");
    m_destinations[i]->setAutoExclusive(false);
    column->addWidget(m_destinations[i], 0, Qt::AlignHCenter);
  }
  bindSectionDestinations(container, m_destinations, this,
                          [this](SidebarSection section) { applySection(section); });
  column->addStretch(1);

  m_sectionSub = container.listen(
      sidebarSectionProvider, [this](SidebarSection, SidebarSection next) { applySection(next); });
  // Sets the first ticks from the provider's present value. This and the two calls below use the
  // mark label or the destinations, so they come after those are created.
  applySection(container.read(sidebarSectionProvider));
  retranslate();
  restyle();
  m_widthWatch = new WindowWidthWatch(this, [this](int w) { applyWidth(w); });
  // Comes last because it shows or hides the direct children, which must all exist, and uses the
  // rail width that measure has just worked out.
  applyWidth(m_widthWatch->width());
}

// Both callbacks capture this, so they are closed while the members they use still exist.
Sidebar::~Sidebar() {
  m_sectionSub.close();
  m_themeWatch.close();
}

SidebarSection Sidebar::sectionForIndex(int index) { return sectionForDestination(index); }

int Sidebar::indexForSection(SidebarSection section) { return destinationForSection(section); }

QSize Sidebar::sizeHint() const {
  return m_railShown ? QSize(m_railWidth, QWidget::sizeHint().height()) : QSize(0, 0);
}

void Sidebar::measure() {
  // The rail is as wide as its longest label needs at the current text size and language
  // ("Discussions" at the largest size), never narrower than its usual width.
  int width = kRailWidth;
  int height = kDestinationHeight;
  for (QAbstractButton* d : m_destinations) {
    const QSize needed = static_cast<SectionDestination*>(d)->sizeFor(d->text());
    width = std::max(width, needed.width() + 2 * kLabelMargin);
    height = std::max(height, needed.height());
  }
  // Both destinations get the larger of the two needs, so their pills line up. If the longest
  // label needs 100 pixels, each becomes at least 116 wide with the margins.
  for (QAbstractButton* d : m_destinations) d->setFixedSize(width, height);
  if (width == m_railWidth) return;
  m_railWidth = width;
  // While the rail is hidden its width must stay 0, so the new value is only stored and applyWidth
  // uses it when the rail comes back.
  if (m_railShown) setFixedWidth(m_railWidth);
  updateGeometry();
}

void Sidebar::applyWidth(int windowWidth) {
  const bool shown = windowWidth >= kMinWindowWidth;
  // m_widthApplied lets the first call through even when the result equals the initial value of
  // m_railShown; later calls act only when the window crosses the limit.
  if (m_widthApplied && shown == m_railShown) return;
  m_widthApplied = true;
  m_railShown = shown;
  // Narrow: no space at all; the children stay but nothing is drawn or laid out.
  setFixedWidth(shown ? m_railWidth : 0);
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    child->setVisible(shown);
  }
  updateGeometry();
  update();
}

void Sidebar::applySection(SidebarSection section) {
  m_selected = indexForSection(section);
  // Sets both ticks each time, which also restores the one that a click on the selected
  // destination has just removed.
  for (int i = 0; i < 2; ++i) m_destinations[i]->setChecked(i == m_selected);
}

void Sidebar::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_mark->setText(l.text(tid::sidebar::mark));
  m_destinations[0]->setText(l.text(tid::sidebar::chats));
  m_destinations[1]->setText(l.text(tid::sidebar::groups));
  measure();
}

void Sidebar::restyle() {
  QFont f = m_mark->font();
  f.setPixelSize(scaledTextPixels(this, 10));
  f.setBold(true);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  m_mark->setFont(f);
  measure();
  m_mark->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                            .arg(toQColor(m_theme.colorScheme.primary).name()));
  update();
  // The icon and the destinations take their colours from the theme while painting, so they need a
  // repaint and not a new style.
  for (QWidget* child : findChildren<QWidget*>()) child->update();
}

void Sidebar::paintEvent(QPaintEvent*) {
  if (!m_railShown) return;
  const ColorScheme& cs = m_theme.colorScheme;
  // A colour value of 0 counts as not given, and the plain surface colour takes its place.
  const Argb highest = cs.surfaceContainerHighest ? cs.surfaceContainerHighest : cs.surface;
  QPainter p(this);
  p.fillRect(rect(), toQColor(withOpacity(highest, 0.3)));
}

bool Sidebar::event(QEvent* event) {
  // Built before it was placed: the scope it lands in may speak another language.
  if (event->type() == QEvent::ParentChange) LocalizationScope::notifySubtree(this);
  if (event->type() == QEvent::Polish) {
    // Polish arrives before the widget is first shown. Passing a language change straight to
    // changeEvent reads the texts and measures the labels again by the usual path, for this widget
    // alone.
    QEvent reread(QEvent::LanguageChange);
    changeEvent(&reread);
  }
  return QWidget::event(event);
}

void Sidebar::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  if (event->type() == QEvent::FontChange) restyle();
  QWidget::changeEvent(event);
}

}  // namespace varnel::ui
