/*
 * Turns one call record into a centred pill. labelFor() picks the text for the outcome or kind and
 * adds the duration of an answered call, timeText() formats the creation time, and the constructor
 * sets both beside a phone or video icon. Texts, colours and font sizes are worked out once, in
 * the constructor.
 */
#include "ui/widgets/call_history_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "core/iso_time.h"
#include "ui/l10n/app_localizations.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/icons.h"

namespace varnel::ui {

namespace {

// A missing time and one that does not parse both give nullopt, so the callers simply leave that
// part out. The parsed value is in microseconds, hence the division to milliseconds.
std::optional<QDateTime> localTime(const std::optional<std::string>& iso) {
  if (!iso) return std::nullopt;
  auto micros = parseIso8601(*iso);
  if (!micros) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(*micros / 1000).toLocalTime();
}

// The pill's background, drawn behind its icon and texts.
class Pill : public QWidget {
 public:
  Pill(QColor fill, QWidget* parent) : QWidget(parent), m_fill(fill) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_fill);
    // A radius of half the height makes both ends full half circles at any text size.
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  }

 private:
  QColor m_fill;
};

}  // namespace

QString CallHistoryRow::formatDuration(int64_t seconds) {
  const int64_t minutes = seconds / 60;  // C++ division rounds toward zero
  // Brings the remainder into 0 to 59 for negative input too: -5 % 60 is -5, and (-5 + 60) % 60 is
  // 55. For 125 seconds it is 5, shown as "2:05".
  const int64_t rest = ((seconds % 60) + 60) % 60;
  return QString::number(minutes) + ":" + QString::number(rest).rightJustified(2, '0');
}

QString CallHistoryRow::labelFor(const Call& call, const std::optional<std::string>& me,
                                 const AppLocalizations& t) {
  QString label;
  // The order of the tests decides the label. A declined call is named so whatever else is set,
  // and "failed" is tested before the "ended" status, since a failed call that also has that
  // status would be labelled as missed.
  if (call.endedReason && *call.endedReason == "declined") {
    label = t.text(tid::chatTimeline::declinedCall);
  } else if (!call.answeredByUserId && call.endedReason && *call.endedReason == "failed") {
    // It could not start or connect: nobody missed anything.
    label = t.text(tid::chatTimeline::failedCall);
  } else if (!call.answeredByUserId && call.status == "ended") {
    label = t.text(tid::chatTimeline::missedCall);
  } else if (!call.answeredByUserId) {
    // Unanswered, and neither declined, failed nor ended.
    label = t.text(tid::chatTimeline::runningCall);
  } else {
    label = t.text(call.kind == "video" ? tid::chatTimeline::videoCall
                                        : tid::chatTimeline::audioCall);
    const auto start = localTime(call.startedAt);
    const auto end = localTime(call.endedAt);
    // The duration needs both times. A start at 10:00:00 and an end at 10:01:05 are 65 seconds
    // apart and add " (1:05)".
    if (start && end) {
      label += " (" + formatDuration(start->secsTo(*end)) + ")";
    }
  }
  // Comes last so that the prefix goes before any of the labels above; without a current user
  // there is none.
  if (me && *me == call.callerId) label = t.text(tid::chatTimeline::outgoingPrefix) + label;
  return label;
}

CallHistoryRow::CallHistoryRow(Call call, const ColorScheme& colours, QString timeFormat,
                               std::optional<std::string> currentUserId, QWidget* parent)
    : QWidget(parent),
      m_call(std::move(call)),
      m_colours(colours),
      m_timeFormat(std::move(timeFormat)) {
  setObjectName("callHistoryRow");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 6, 8, 6);
  // This stretch and the one after the pill share the free width equally, which centres it.
  row->addStretch();
  auto* pill = new Pill(toQColor(colours.surfaceContainerHigh), this);
  m_pill = pill;
  auto* inner = new QHBoxLayout(pill);
  inner->setContentsMargins(12, 5, 14, 5);
  inner->setSpacing(6);
  const QColor ink = toQColor(colours.onSurfaceVariant);
  auto* icon = new QLabel(pill);
  // The parameter was moved into m_call, so the body reads the member from here on.
  icon->setObjectName(m_call.kind == "video" ? "callHistoryRow.videoIcon"
                                             : "callHistoryRow.phoneIcon");
  icon->setPixmap(iconPixmap(m_call.kind == "video" ? Icon::videocam : Icon::phone, 16, ink));
  inner->addWidget(icon);
  m_label = new QLabel(labelFor(m_call, currentUserId, AppLocalizations::of(parent)), pill);
  m_label->setObjectName("callHistoryRow.label");
  m_label->setStyleSheet(
      QString("color: %1; font-size: %2px;").arg(ink.name()).arg(scaledTextPixels(this, 12)));
  inner->addWidget(m_label);
  m_time = new QLabel(timeText(), pill);
  m_time->setObjectName("callHistoryRow.time");
  m_time->setStyleSheet(
      QString("color: %1; font-size: %2px;")
          .arg(toQColor(colours.outline).name())
          .arg(scaledTextPixels(this, 11)));
  // A hidden label takes no room in the layout, so an unreadable time does not leave its spacing
  // at the end of the pill.
  m_time->setVisible(!m_time->text().isEmpty());
  inner->addWidget(m_time);
  row->addWidget(pill);
  row->addStretch();
}

QString CallHistoryRow::timeText() const {
  const auto created = localTime(m_call.createdAt);
  return created ? created->toString(m_timeFormat) : QString();
}

void CallHistoryRow::paintEvent(QPaintEvent* event) { QWidget::paintEvent(event); }

}  // namespace varnel::ui
