#pragma once
// One call record in the chat timeline: a small centred pill with the call's kind, its outcome
// or duration and the time it was placed.
#include <QDateTime>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>

#include "models/call.h"
#include "ui/theme/color_scheme.h"

class QLabel;

namespace varnel::ui {

class AppLocalizations;

class CallHistoryRow : public QWidget {
 public:
  CallHistoryRow(Call call, const ColorScheme& colours, QString timeFormat,
                 std::optional<std::string> currentUserId, QWidget* parent = nullptr);

  // Whole minutes (toward zero), ":", whole seconds modulo 60 as two digits: 65 s → "1:05".
  static QString formatDuration(int64_t seconds);
  // The row's label in the widget's language.
  static QString labelFor(const Call& call, const std::optional<std::string>& currentUserId,
                          const AppLocalizations& texts);

  const Call& call() const { return m_call; }
  QLabel* label() const { return m_label; }
  // The creation time as shown, empty when it does not parse.
  QString timeText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Call m_call;
  ColorScheme m_colours;
  QString m_timeFormat;
  QWidget* m_pill = nullptr;
  QLabel* m_label = nullptr;
  QLabel* m_time = nullptr;
};

}  // namespace varnel::ui
