#pragma once
// The day separator of the chat timeline and its two date functions. Days are local calendar
// days: instants are converted to local time (or to the given zone) before they are compared.
#include <QDateTime>
#include <QTimeZone>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;

namespace varnel::ui {

class AppLocalizations;

// Whether both instants fall on the same local calendar day.
bool sameChatDay(const QDateTime& a, const QDateTime& b,
                 const std::optional<QTimeZone>& zone = std::nullopt);
// "Today", "Yesterday", or the long local date of the current language ("March 7, 2025").
QString chatDayLabel(const QDateTime& date, const QDateTime& now,
                     const AppLocalizations& localizations,
                     const std::optional<QTimeZone>& zone = std::nullopt);

// A divider line, the day's label and a second line, announced to accessibility as a heading.
class ChatDaySeparator : public QWidget {
 public:
  using Now = std::function<QDateTime()>;

  // instant: the first message of the day. now: the present (the system clock by default).
  explicit ChatDaySeparator(QDateTime instant, QWidget* parent = nullptr, Now now = {});

  const QDateTime& instant() const { return m_instant; }
  QString labelText() const;
  QLabel* label() const { return m_label; }

 protected:
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  // The label's small size, at the text scale the separator inherits.
  void applyLabelFont();

  QDateTime m_instant;
  Now m_now;
  QLabel* m_label = nullptr;
};

// Registers the accessibility interface that announces widgets carrying the property
// kAccessibleHeadingProperty as headings (done once; the separator does it itself).
inline constexpr const char* kAccessibleHeadingProperty = "varnelAccessibleHeading";
void installAccessibleHeadings();

}  // namespace varnel::ui
