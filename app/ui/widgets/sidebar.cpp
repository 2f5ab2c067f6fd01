#include "ui/widgets/sidebar.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/providers.h"
#include "ui/widgets/hover_button.h"

namespace varnel::ui {

namespace {

constexpr int kDestinationHeight = 72;
constexpr QSize kIndicator{56, 32};

// One destination of the rail: the icon in its pill (filled when selected) above the label.
class RailDestination : public HoverButton {
 public:
  RailDestination(Icon outline, Icon filled, const ThemeData* theme, QWidget* parent)
      : HoverButton(parent), m_outline(outline), m_filled(filled), m_theme(theme) {
    setCheckable(true);
    setAutoExclusive(false);
    setFixedSize(Sidebar::kRailWidth, kDestinationHeight);
  }

  Icon shownIcon() const { return isChecked() ? m_filled : m_outline; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ColorScheme& cs = m_theme->colorScheme;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF pill((width() - kIndicator.width()) / 2.0, 8, kIndicator.width(),
                      kIndicator.height());
    if (isChecked() || underMouse()) {
      QColor fill = toQColor(isChecked() ? cs.secondaryContainer : cs.onSurface);
      if (!isChecked()) fill.setAlphaF(0.08);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    }
    const QColor iconColor = toQColor(isChecked() ? cs.onSecondaryContainer : cs.onSurfaceVariant);
    paintIcon(p, shownIcon(), QRectF(pill.center().x() - 12, pill.center().y() - 12, 24, 24),
              iconColor);
    QFont f = font();
    f.setPixelSize(scaledTextPixels(this, 12));
    f.setWeight(QFont::Medium);
    p.setFont(f);
    p.setPen(toQColor(isChecked() ? cs.onSurface : cs.onSurfaceVariant));
    const QRectF label(2, pill.bottom() + 4, width() - 4, p.fontMetrics().height());
    p.drawText(label, Qt::AlignHCenter | Qt::AlignTop,
               p.fontMetrics().elidedText(text(), Qt::ElideRight, label.width()));
  }

 private:
  Icon m_outline;
  Icon m_filled;
  const ThemeData* m_theme;
};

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

  m_destinations[0] = new RailDestination(Icon::personOutline, Icon::person, &m_theme, this);
  m_destinations[1] = new RailDestination(Icon::groupOutline, Icon::group, &m_theme, this);
  for (int i = 0; i < 2; ++i) {
    m_destinations[i]->setObjectName(i == 0 ? "sidebar.chats" : "sidebar.groups");
    column->addWidget(m_destinations[i], 0, Qt::AlignHCenter);
    connect(m_destinations[i], &QAbstractButton::clicked, this, [this, i] {
      m_container.set(sidebarSectionProvider, sectionForIndex(i));
      // A click on the selected destination would untick it; the section decides.
      applySection(m_container.read(sidebarSectionProvider));
    });
  }
  column->addStretch(1);

  m_sectionSub = container.listen(
      sidebarSectionProvider, [this](SidebarSection, SidebarSection next) { applySection(next); });
  applySection(container.read(sidebarSectionProvider));
  retranslate();
  restyle();
  m_widthWatch = new WindowWidthWatch(this, [this](int w) { applyWidth(w); });
  applyWidth(m_widthWatch->width());
}

Sidebar::~Sidebar() {
  m_sectionSub.close();
  m_themeWatch.close();
}

SidebarSection Sidebar::sectionForIndex(int index) {
  return index == 1 ? SidebarSection::groups : SidebarSection::chats;
}

int Sidebar::indexForSection(SidebarSection section) {
  return section == SidebarSection::chats ? 0 : 1;
}

QSize Sidebar::sizeHint() const {
  return m_railShown ? QSize(kRailWidth, QWidget::sizeHint().height()) : QSize(0, 0);
}

void Sidebar::applyWidth(int windowWidth) {
  const bool shown = windowWidth >= kMinWindowWidth;
  if (m_widthApplied && shown == m_railShown) return;
  m_widthApplied = true;
  m_railShown = shown;
  // Narrow: no space at all; the children stay but nothing is drawn or laid out.
  setFixedWidth(shown ? kRailWidth : 0);
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    child->setVisible(shown);
  }
  updateGeometry();
  update();
}

void Sidebar::applySection(SidebarSection section) {
  m_selected = indexForSection(section);
  for (int i = 0; i < 2; ++i) m_destinations[i]->setChecked(i == m_selected);
}

void Sidebar::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_mark->setText(l.text(tid::sidebar::mark));
  m_destinations[0]->setText(l.text(tid::sidebar::chats));
  m_destinations[1]->setText(l.text(tid::sidebar::groups));
}

void Sidebar::restyle() {
  QFont f = m_mark->font();
  f.setPixelSize(scaledTextPixels(this, 10));
  f.setBold(true);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  m_mark->setFont(f);
  m_mark->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                            .arg(toQColor(m_theme.colorScheme.primary).name()));
  update();
  for (QWidget* child : findChildren<QWidget*>()) child->update();
}

void Sidebar::paintEvent(QPaintEvent*) {
  if (!m_railShown) return;
  const ColorScheme& cs = m_theme.colorScheme;
  const Argb highest = cs.surfaceContainerHighest ? cs.surfaceContainerHighest : cs.surface;
  QPainter p(this);
  p.fillRect(rect(), toQColor(withOpacity(highest, 0.3)));
}

bool Sidebar::event(QEvent* event) {
  // Built before it was placed: the scope it lands in may speak another language.
  if (event->type() == QEvent::ParentChange) LocalizationScope::notifySubtree(this);
  if (event->type() == QEvent::Polish) {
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
