#pragma once
// One message of the chat timeline: the bubble at the sender's side, at most 75 % of the window
// wide, with the sender's name in groups, the time and the delivery tick or failure mark. A
// failed own message with a retry action reacts to a tap; every other message offers
// "Copy message" on a long press (and to assistive technologies).
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/screens/chat_view_state.h"
#include "ui/theme/color_scheme.h"

class QTextLayout;

namespace varnel::ui {

// The message text, always plain: lines break at word boundaries, and a word longer than a whole
// line (a link, a long number) breaks inside itself instead of running out of the bubble. It is
// selectable with the mouse, and what is copied (Ctrl+C) is exactly the text as it was sent.
class BubbleText : public QLabel {
 public:
  explicit BubbleText(const QString& text, QWidget* parent = nullptr);
  ~BubbleText() override;

  // One laid-out line: its characters in text() and its extent in the label.
  struct Line {
    int start = 0;
    int length = 0;
    double width = 0;
    double bottom = 0;
  };
  // The lines as the text is laid out at the label's present width.
  std::vector<Line> lines() const;
  // The width of the text's longest line when nothing is wrapped.
  int naturalWidth() const;

  QString selection() const;
  void selectAll();
  // The text's colour; the style sheet's colour reaches only the label's own drawing.
  void setInk(const QColor& ink);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  const QTextLayout& layoutAt(int width) const;
  int positionAt(const QPoint& point) const;

  mutable std::unique_ptr<QTextLayout> m_layout;
  mutable QString m_layoutSource;
  mutable int m_layoutWidth = -1;
  mutable double m_layoutHeight = 0;
  mutable std::optional<int> m_natural;
  mutable QString m_naturalSource;
  QColor m_ink;
  int m_anchor = 0;
  int m_cursor = 0;
  bool m_selecting = false;
};

class MessageBubble : public QWidget {
 public:
  static constexpr double kMaxWidthFactor = 0.75;
  static constexpr int kLongPressMs = 500;

  MessageBubble(DisplayMessage message, const ColorScheme& colours, QString timeFormat,
                bool isMine, bool isGroup, std::optional<QString> senderName,
                std::function<void()> onRetry, QWidget* parent = nullptr);

  // Fits the bubble to a row of rowWidth inside a window of windowWidth; returns the row's
  // height.
  int layoutFor(int rowWidth, int windowWidth);

  // The shown text to the clipboard, then "Copied!" while the bubble is shown.
  void copyMessage();
  // The sheet with the one entry "Copy message".
  void openCopySheet();

  const DisplayMessage& message() const { return m_message; }
  QWidget* bubble() const { return m_bubble; }
  BubbleText* textLabel() const { return m_text; }
  QLabel* nameLabel() const { return m_name; }
  QLabel* tickLabel() const { return m_tick; }
  QColor bubbleColour() const { return m_fill; }
  bool hasRetry() const { return static_cast<bool>(m_onRetry); }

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
  BubbleText* m_text = nullptr;
  QLabel* m_time = nullptr;
  QLabel* m_tick = nullptr;
  QTimer m_longPress;
};

}  // namespace varnel::ui
