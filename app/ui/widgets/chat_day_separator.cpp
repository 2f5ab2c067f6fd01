#include "ui/widgets/chat_day_separator.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>

#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/widgets/current_theme.h"

namespace varnel::ui {

namespace {

QDate localDate(const QDateTime& t, const std::optional<QTimeZone>& zone) {
  return (zone ? t.toTimeZone(*zone) : t.toLocalTime()).date();
}

QAccessibleInterface* headingFactory(const QString&, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  if (!object->property(kAccessibleHeadingProperty).toBool()) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Heading);
}

}  // namespace

bool sameChatDay(const QDateTime& a, const QDateTime& b, const std::optional<QTimeZone>& zone) {
  return localDate(a, zone) == localDate(b, zone);
}

QString chatDayLabel(const QDateTime& date, const QDateTime& now,
                     const AppLocalizations& localizations, const std::optional<QTimeZone>& zone) {
  const QDate day = localDate(date, zone);
  const QDate today = localDate(now, zone);
  if (day == today) return localizations.text(tid::dayLabel::today);
  // The calendar day before (month and year boundaries included), not 24 hours back: a day
  // with a daylight-saving change is 23 or 25 hours long.
  if (day == today.addDays(-1)) return localizations.text(tid::dayLabel::yesterday);
  return localizations.formatLongDate(day);
}

void installAccessibleHeadings() {
  static const bool installed = [] {
    QAccessible::installFactory(headingFactory);
    return true;
  }();
  (void)installed;
}

ChatDaySeparator::ChatDaySeparator(QDateTime instant, QWidget* parent, Now now)
    : QWidget(parent), m_instant(std::move(instant)), m_now(std::move(now)) {
  installAccessibleHeadings();
  setObjectName("chatDaySeparator");
  setProperty(kAccessibleHeadingProperty, true);
  if (!m_now) m_now = [] { return QDateTime::currentDateTime(); };
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(12);
  auto line = [this] {
    auto* f = new QFrame(this);
    f->setProperty("themeRole", "divider");
    f->setFrameShape(QFrame::HLine);
    f->setFixedHeight(1);
    return f;
  };
  row->addWidget(line(), 1, Qt::AlignVCenter);
  m_label = new QLabel(this);
  m_label->setObjectName("chatDaySeparator.label");
  applyLabelFont();
  m_label->setForegroundRole(QPalette::PlaceholderText);
  row->addWidget(m_label, 0, Qt::AlignVCenter);
  row->addWidget(line(), 1, Qt::AlignVCenter);
  refresh();
}

QString ChatDaySeparator::labelText() const {
  return chatDayLabel(m_instant, m_now(), AppLocalizations::of(this));
}

void ChatDaySeparator::refresh() {
  const QString text = labelText();
  m_label->setText(text);
  setAccessibleName(text);
}

bool ChatDaySeparator::event(QEvent* event) {
  // Built before it was placed: the scope it lands in may speak another language.
  if (event->type() == QEvent::ParentChange) LocalizationScope::notifySubtree(this);
  if (event->type() == QEvent::Polish) {
    QEvent reread(QEvent::LanguageChange);
    changeEvent(&reread);
  }
  return QWidget::event(event);
}

void ChatDaySeparator::applyLabelFont() {
  QFont f = m_label->font();
  f.setPixelSize(scaledTextPixels(this, 12));
  f.setWeight(QFont::Medium);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  m_label->setFont(f);
}

void ChatDaySeparator::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) refresh();
  if (event->type() == QEvent::FontChange) applyLabelFont();
  QWidget::changeEvent(event);
}

void ChatDaySeparator::showEvent(QShowEvent* event) {
  // A separator built before midnight says "Today" no longer the next morning.
  refresh();
  QWidget::showEvent(event);
}

}  // namespace varnel::ui
