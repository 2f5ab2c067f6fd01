#pragma once
// One message of the chat timeline: the bubble at the sender's side, at most 75 % of the window
// wide, with the sender's name in groups, the time and the delivery tick or failure mark. A
// failed own message with a retry action reacts to a tap; every other message offers
// "Copy message" on a long press (and to assistive technologies).
#include <QColor>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/state/chat_view_state.h"
#include "ui/theme/color_scheme.h"
#include "ui/widgets/wrapped_text.h"

namespace varnel::ui {

class MessageBubble : public QWidget {
 public:
  static constexpr double kMaxWidthFactor = 0.75;
  static constexpr int kLongPressMs = 500;
  // A longer text shows this many characters at first and as many more at each "Show more":
  // laying out a whole text of a million characters would hold the timeline for seconds.
  static constexpr int kShownChars = 4000;

  MessageBubble(DisplayMessage message, const ColorScheme& colours, QString timeFormat, bool isMine,
                bool isGroup, std::optional<QString> senderName, std::function<void()> onRetry,
                QWidget* parent = nullptr, int shownChars = kShownChars);

  // The beginning of text that a bubble shows at most shownChars of (never half a surrogate
  // pair), and whether text goes on past it. Reads no more of text than it shows.
  struct ShownPart {
    QString text;
    bool cut = false;
  };
  static ShownPart shownPart(const std::string& text, int shownChars);

  // The mark of a failed message: a "!" in the on-error colour on a dot in the error colour,
  // the pair the theme makes to be read on each other in every scheme and mode, ringed in the
  // bubble's own text colour so the dot stands apart from the bubble as well (an own bubble is
  // in the primary colour, which can be as light or as dark as the error colour).
  struct FailedMark {
    QColor dot;
    QColor glyph;
    QColor ring;
  };
  static FailedMark failedMark(const ColorScheme& colours, bool isMine);
  static QPixmap failedMarkPixmap(const FailedMark& colours, int size);

  // Fits the bubble to a row of rowWidth inside a window of windowWidth; returns the row's
  // height.
  int layoutFor(int rowWidth, int windowWidth);

  // The shown text to the clipboard, then "Copied!" while the bubble is shown.
  void copyMessage();
  // The sheet with the one entry "Copy message".
  void openCopySheet();

  const DisplayMessage& message() const { return m_message; }
  QWidget* bubble() const { return m_bubble; }
  WrappedText* textLabel() const { return m_text; }
  QLabel* nameLabel() const { return m_name; }
  QLabel* tickLabel() const { return m_tick; }
  QColor bubbleColour() const { return m_fill; }
  bool hasRetry() const { return static_cast<bool>(m_onRetry); }
  // "Show more" under a text shown in part; null when the whole text shows.
  QPushButton* showMoreButton() const { return m_showMore; }
  int shownChars() const { return m_shownChars; }
  // Runs at "Show more" with the number of characters to show next; without it the bubble shows
  // them itself.
  std::function<void(int)> onShowMore;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void press();
  void release(bool inside);

  DisplayMessage m_message;
  bool m_isMine;
  std::function<void()> m_onRetry;
  QColor m_fill;
  QWidget* m_bubble = nullptr;
  QLabel* m_name = nullptr;
  WrappedText* m_text = nullptr;
  QLabel* m_time = nullptr;
  QLabel* m_tick = nullptr;
  QPushButton* m_showMore = nullptr;
  int m_shownChars = kShownChars;
  QTimer m_longPress;
};

}  // namespace varnel::ui
