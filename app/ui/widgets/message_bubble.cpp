/*
 * Builds and drives one chat message bubble. The constructor picks colours from the message's side
 * and failure state, then stacks an optional sender name above a painted shape holding the text,
 * an optional "Show more" button and the time row. It fixes no size: layoutFor measures those
 * widgets and must run again after the text, fonts or available width change. Mouse events on the
 * text and the shape pass through eventFilter to press and release, which either start the
 * long-press timer or run the retry. A failed message with a retry action is treated apart
 * throughout: it can be tapped, and the copy gestures are off.
 */
#include "ui/widgets/message_bubble.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/l10n/app_localizations.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/icons.h"

namespace varnel::ui {

namespace {

// The paddings serve twice: as the inner layout's margins in the constructor and as terms of the
// sums in layoutFor. Both must use the same values, or the fixed size would not fit the content.
constexpr int kPadX = 14;
constexpr int kPadTop = 9;
constexpr int kPadBottom = 7;
constexpr double kRadius = 20;
constexpr double kTailRadius = 4;

// The bubble's shape: round corners but the bottom one on the sender's side.
class BubbleShape : public QWidget {
 public:
  BubbleShape(QColor fill, bool mine, QWidget* parent)
      : QWidget(parent), m_fill(fill), m_mine(mine) {}

 protected:
  // Only the path is filled, so what lies outside the rounded corners keeps showing the parent's
  // background.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    const double tl = kRadius, tr = kRadius;
    const double bl = m_mine ? kRadius : kTailRadius;
    const double br = m_mine ? kTailRadius : kRadius;
    QPainterPath path;
    // The outline runs clockwise from the top edge. arcTo counts angles counter-clockwise from
    // three o'clock, so each corner sweeps -90: the top right one starts at 90 (up) and ends at 0
    // (right), where the next line begins. Each arc's rectangle is twice its radius wide and high.
    path.moveTo(r.left() + tl, r.top());
    path.lineTo(r.right() - tr, r.top());
    path.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
    path.lineTo(r.right(), r.bottom() - br);
    path.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
    path.lineTo(r.left() + bl, r.bottom());
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    path.lineTo(r.left(), r.top() + tl);
    path.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
    path.closeSubpath();
    p.fillPath(path, m_fill);
  }

 private:
  QColor m_fill;
  bool m_mine;
};

}  // namespace

// The ring repeats the text colour the constructor picks for a failed message, onPrimary on an own
// bubble and onErrorContainer on another's, so the two choices have to change together.
MessageBubble::FailedMark MessageBubble::failedMark(const ColorScheme& cs, bool isMine) {
  return {toQColor(cs.error), toQColor(cs.onError),
          toQColor(isMine ? cs.onPrimary : cs.onErrorContainer)};
}

QPixmap MessageBubble::failedMarkPixmap(const FailedMark& colours, int size) {
  // The pixmap holds device pixels while the drawing below uses logical ones: size 14 at a ratio
  // of 2 allocates 28 by 28 pixels, yet s stays 14. Without an application object the ratio falls
  // back to 1.
  const qreal dpr = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
  QPixmap pm(QSize(size, size) * dpr);
  pm.setDevicePixelRatio(dpr);
  // A new pixmap's pixels are undefined, so they are cleared before the round mark is drawn into
  // the square.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  p.setPen(Qt::NoPen);
  p.setBrush(colours.ring);
  p.drawEllipse(QRectF(0, 0, s, s));
  // The ring is a full disc whose middle the dot then covers; what stays visible is an eighth of
  // the size, but at least 1.5 pixels. Size 14 gives 1.75, while size 8 would give 1 and is raised
  // to 1.5.
  const double ring = std::max(1.5, s / 8);
  p.setBrush(colours.dot);
  p.drawEllipse(QRectF(ring, ring, s - 2 * ring, s - 2 * ring));
  p.setPen(QPen(colours.glyph, s * 0.13, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(s / 2, s * 0.29), QPointF(s / 2, s * 0.55));
  // The round cap turns this single point into a filled dot as wide as the stroke above it.
  p.drawPoint(QPointF(s / 2, s * 0.73));
  return pm;
}

MessageBubble::MessageBubble(DisplayMessage message, const ColorScheme& cs, QString timeFormat,
                             bool isMine, bool isGroup, std::optional<QString> senderName,
                             std::function<void()> onRetry, QWidget* parent, int shownChars)
    : QWidget(parent),
      m_message(std::move(message)),
      m_isMine(isMine),
      m_onRetry(std::move(onRetry)),
      m_shownChars(std::max(1, shownChars)) {
  setObjectName("messageBubble");
  const bool failed = m_message.isFailed;
  // The side is tested before the failure: a failed own message keeps the primary fill and shows
  // its failure only by the mark, while a failed message from someone else changes the whole
  // bubble's colour.
  if (isMine) {
    m_fill = toQColor(cs.primary);
  } else if (failed) {
    m_fill = toQColor(cs.errorContainer);
  } else {
    m_fill = toQColor(cs.surfaceContainerHighest);
  }
  const QColor ink =
      isMine ? toQColor(cs.onPrimary) : toQColor(failed ? cs.onErrorContainer : cs.onSurface);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 3, 10, 3);
  column->setSpacing(2);
  // The name needs a group, another sender and a sender id. In other cases m_name stays null,
  // which layoutFor reads as no name line. A missing or empty name is replaced by a localized
  // placeholder.
  if (isGroup && !isMine && !m_message.senderId.empty()) {
    const QString name =
        senderName && !senderName->isEmpty()
            ? *senderName
            : AppLocalizations::of(parent).text(tid::chatTimeline::senderWithoutName);
    // A name wider than the row is cut on its line and never widens the row past the window.
    m_name = new ElidedLabel(name, this);
    m_name->setObjectName("messageBubble.sender");
    QFont nameFont = m_name->font();
    nameFont.setPixelSize(scaledTextPixels(this, 12));
    nameFont.setWeight(QFont::DemiBold);
    m_name->setFont(nameFont);
    QPalette namePalette = m_name->palette();
    namePalette.setColor(QPalette::WindowText, toQColor(cs.primary));
    m_name->setPalette(namePalette);
    m_name->setStyleSheet(QString("color: %1;").arg(toQColor(cs.primary).name()));
    m_name->setContentsMargins(6, 0, 0, 0);
    column->addWidget(m_name, 0, Qt::AlignLeft);
  }
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  m_bubble = new BubbleShape(m_fill, isMine, this);
  m_bubble->setObjectName("messageBubble.bubble");
  auto* inner = new QVBoxLayout(m_bubble);
  inner->setContentsMargins(kPadX, kPadTop, kPadX, kPadBottom);
  inner->setSpacing(2);
  // Only the label receives the shortened text and its ellipsis. m_message.text stays whole, so
  // later steps and copying still work from the full message.
  const ShownPart part = shownPart(m_message.text, m_shownChars);
  m_text = new WrappedText(part.cut ? part.text + QStringLiteral("\u2026") : part.text, m_bubble);
  m_text->setObjectName("messageBubble.text");
  QFont textFont = m_text->font();
  textFont.setPixelSize(scaledTextPixels(this, 14));
  m_text->setFont(textFont);
  m_text->setStyleSheet(QString("color: %1;").arg(ink.name()));
  m_text->setInk(ink);
  m_text->installEventFilter(this);
  inner->addWidget(m_text);
  // The button exists only for a text that starts out cut, so m_showMore must be checked for null
  // wherever it is used.
  if (part.cut) {
    m_showMore =
        new QPushButton(AppLocalizations::of(parent).text(tid::chatTimeline::showMore), m_bubble);
    m_showMore->setObjectName("messageBubble.showMore");
    m_showMore->setProperty("buttonStyle", "text");
    m_showMore->setCursor(Qt::PointingHandCursor);
    m_showMore->setStyleSheet(QString("color: %1; text-decoration: underline;").arg(ink.name()));
    QObject::connect(m_showMore, &QPushButton::clicked, this, [this] {
      const int next = m_shownChars + kShownChars;
      // With a callback set, the bubble changes nothing itself: the first click of a default
      // bubble passes 8000, and showing that many is up to the callback. Returning at once also
      // means no member is touched after it has run.
      if (onShowMore) {
        onShowMore(next);
        return;
      }
      m_shownChars = next;
      const ShownPart more = shownPart(m_message.text, next);
      m_text->setText(more.cut ? more.text + QStringLiteral("\u2026") : more.text);
      m_showMore->setVisible(more.cut);
      // This only announces that the size hint may have changed. The width and height fixed by the
      // last layoutFor stay in force until it is called again.
      updateGeometry();
    });
    inner->addWidget(m_showMore, 0, Qt::AlignLeft);
  }
  auto* meta = new QHBoxLayout;
  meta->setSpacing(4);
  meta->addStretch();
  QColor metaInk = ink;
  metaInk.setAlphaF(0.7);
  m_time = new QLabel(m_message.time.toString(timeFormat), m_bubble);
  m_time->setObjectName("messageBubble.time");
  QFont small = m_time->font();
  small.setPixelSize(scaledTextPixels(this, 11));
  m_time->setFont(small);
  // The colour is written with its alpha, because the default name() gives only red, green and
  // blue and would lose the 70 % opacity.
  m_time->setStyleSheet(QString("color: %1;").arg(metaInk.name(QColor::HexArgb)));
  meta->addWidget(m_time);
  // Failure goes first, so a failed own message gets the mark instead of a tick. Another person's
  // message that did not fail gets neither, and m_tick stays null.
  if (failed) {
    m_tick = new QLabel(m_bubble);
    m_tick->setObjectName("messageBubble.failed");
    m_tick->setPixmap(failedMarkPixmap(failedMark(cs, isMine), scaledTextPixels(this, 14)));
    meta->addWidget(m_tick);
  } else if (isMine) {
    // Just the exact status "delivered" earns two ticks; any other status of an own message shows
    // one.
    const bool delivered = m_message.status == "delivered";
    m_tick =
        new QLabel(delivered ? QStringLiteral("\u2713\u2713") : QStringLiteral("\u2713"), m_bubble);
    m_tick->setObjectName(delivered ? "messageBubble.doubleTick" : "messageBubble.tick");
    m_tick->setFont(small);
    m_tick->setStyleSheet(QString("color: %1;").arg(metaInk.name(QColor::HexArgb)));
    meta->addWidget(m_tick);
  }
  inner->addLayout(meta);
  // The stretch takes up the free width on the side away from the sender, which pushes the bubble
  // to its own edge.
  if (isMine) row->addStretch();
  row->addWidget(m_bubble);
  if (!isMine) row->addStretch();
  column->addLayout(row);

  // The text has its own filter because it lies over the shape and receives the mouse first; this
  // one catches presses on the padding, the time and the mark.
  m_bubble->installEventFilter(this);
  // A repeating timer would open another sheet every 500 ms while the button is held down.
  m_longPress.setSingleShot(true);
  m_longPress.setInterval(kLongPressMs);
  QObject::connect(&m_longPress, &QTimer::timeout, this, [this] { openCopySheet(); });
  // A failed message without a retry action counts as an ordinary one here and can be copied. The
  // same test guards press, contextMenuEvent and openCopySheet, so a change to the rule has to
  // reach them all.
  if (!(failed && m_onRetry)) {
    auto* copy =
        new QAction(AppLocalizations::of(parent).text(tid::chatTimeline::copyMessage), this);
    copy->setObjectName("messageBubble.copyAction");
    QObject::connect(copy, &QAction::triggered, this, [this] { copyMessage(); });
    addAction(copy);
  } else {
    m_bubble->setCursor(Qt::PointingHandCursor);
  }
}

// Sets the bubble's fixed size from the outside in: the room allowed, then the text width, then
// the height that the text needs at that width.
int MessageBubble::layoutFor(int rowWidth, int windowWidth) {
  const int maxBubble = static_cast<int>(windowWidth * kMaxWidthFactor);
  const QMargins outer = layout()->contentsMargins();
  // In a 400 pixel window with a 400 pixel row, the bubble may take 300 and the row offers 380, so
  // room is 300. The floor of 40 keeps 12 pixels for the text after the paddings, even in a tiny
  // or zero-width row.
  const int room = std::max(40, std::min(maxBubble, rowWidth - outer.left() - outer.right()));
  const int natural = m_text->naturalWidth();
  const int metaWidth = m_time->sizeHint().width() + (m_tick ? m_tick->sizeHint().width() + 4 : 0);
  // A short text shrinks the bubble, but not below the time row: with room 300, a natural width of
  // 100 and a time row of 60, the text gets 102 and the bubble 130. A long text stops at 272 and
  // wraps.
  const int textWidth = std::min(room - 2 * kPadX, std::max(natural + 2, metaWidth));
  m_bubble->setFixedWidth(textWidth + 2 * kPadX);
  const int textHeight = m_text->heightForWidth(textWidth);
  const int metaHeight =
      std::max(m_time->sizeHint().height(), m_tick ? m_tick->sizeHint().height() : 0);
  // The 2 is the inner layout's spacing between text and time row; a visible button adds its
  // height and one more such gap.
  int bubbleHeight = kPadTop + textHeight + 2 + metaHeight + kPadBottom;
  // isVisibleTo asks whether the button was hidden within the bubble, so the height is also right
  // while the bubble itself is not on screen yet.
  if (m_showMore && m_showMore->isVisibleTo(m_bubble)) {
    bubbleHeight += m_showMore->sizeHint().height() + 2;
  }
  m_bubble->setFixedHeight(bubbleHeight);
  int height = outer.top() + outer.bottom() + bubbleHeight;
  if (m_name) height += m_name->sizeHint().height() + layout()->spacing();
  return height;
}

// Characters are counted in UTF-16 units, so an emoji outside the basic plane counts as two. The
// input is UTF-8 and is decoded only as far as the limit needs.
MessageBubble::ShownPart MessageBubble::shownPart(const std::string& text, int shownChars) {
  // No character takes more than four bytes: this many bytes hold the shown characters and one
  // more, which tells whether the text goes on.
  const size_t readBytes = static_cast<size_t>(shownChars) * 4 + 8;
  const bool partial = text.size() > readBytes;
  QString head =
      QString::fromUtf8(text.data(), static_cast<qsizetype>(partial ? readBytes : text.size()));
  ShownPart out;
  if (head.size() <= shownChars && !partial) {
    out.text = std::move(head);
    return out;
  }
  int cut = std::min<int>(shownChars, static_cast<int>(head.size()));
  // If the last unit kept is the first half of a pair, it is dropped too: a limit of 10 that falls
  // inside an emoji shows 9 units.
  if (cut > 0 && head.at(cut - 1).isHighSurrogate()) --cut;
  out.text = head.left(cut);
  out.cut = true;
  return out;
}

bool MessageBubble::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_text || watched == m_bubble) {
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseButtonPress) {
      auto* me = static_cast<QMouseEvent*>(event);
      if (me->button() == Qt::LeftButton) press();
    } else if (type == QEvent::MouseButtonRelease) {
      auto* me = static_cast<QMouseEvent*>(event);
      const auto* w = static_cast<QWidget*>(watched);
      // Qt sends the release to the widget that was pressed, even when the pointer has left it, so
      // the position decides whether this still counts as a tap.
      if (me->button() == Qt::LeftButton) release(w->rect().contains(me->position().toPoint()));
    }
    // A tap on a bubble that offers the resend is the bubble's alone: clicks on its time, its
    // mark or its padding reach the bubble unaccepted and would go on to the timeline under it.
    const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                       type == QEvent::MouseButtonDblClick;
    if (mouse && watched == m_bubble && m_message.isFailed && m_onRetry) {
      // Both steps are needed: Qt passes a mouse event on to the parent unless it was handled and
      // is still accepted. The press and release handling above has already run by then.
      event->accept();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void MessageBubble::press() {
  if (m_message.isFailed && m_onRetry) return;
  m_longPress.start();
}

// Letting go before the 500 ms are over cancels the copy sheet. Dragging off the widget before
// letting go cancels the retry.
void MessageBubble::release(bool inside) {
  m_longPress.stop();
  if (inside && m_message.isFailed && m_onRetry) m_onRetry();
}

void MessageBubble::contextMenuEvent(QContextMenuEvent* event) {
  if (!(m_message.isFailed && m_onRetry)) openCopySheet();
  // Accepted even when no sheet opens, so the request does not travel on to the parent widget.
  event->accept();
}

namespace {

void copyShownText(const QString& text, QWidget* shownIn) {
  QApplication::clipboard()->setText(text);
  if (isShown(shownIn)) {
    showSnackBar(shownIn, AppLocalizations::of(shownIn).text(tid::chatTimeline::copied));
  }
}

}  // namespace

// Copies the whole message, including what "Show more" still holds back, and without the added
// ellipsis.
void MessageBubble::copyMessage() { copyShownText(QString::fromStdString(m_message.text), this); }

void MessageBubble::openCopySheet() {
  if (m_message.isFailed && m_onRetry) return;
  QPointer<MessageBubble> self(this);
  // The timeline rebuilds its bubbles on every refresh, so this one may be gone by the time the
  // user chooses: the text is taken now, and the timeline that held the bubble stands in for it
  // when the confirmation is shown.
  const QString text = QString::fromStdString(m_message.text);
  QPointer<QWidget> holder(parentWidget());
  // The values come in as parameters, not captures: a coroutine keeps its parameters in its own
  // frame, while captures live in the lambda object, which is gone once openCopySheet returns.
  auto body = [](QPointer<MessageBubble> self, QString text,
                 QPointer<QWidget> holder) -> Task<void> {
    auto* sheet = new QWidget;
    sheet->setObjectName("messageBubble.sheet");
    auto* column = new QVBoxLayout(sheet);
    auto* entry = new QPushButton(
        QIcon(iconPixmap(Icon::copy, 20, self->palette().color(QPalette::WindowText))),
        AppLocalizations::of(self).text(tid::chatTimeline::copyMessage), sheet);
    entry->setObjectName("messageBubble.copy");
    entry->setProperty("buttonStyle", "text");
    column->addWidget(entry);
    QObject::connect(entry, &QPushButton::clicked, sheet,
                     [sheet] { DialogLayer::closeDialogOf(sheet, QVariant(true)); });
    DialogOptions options;
    options.barrierDismissible = true;
    options.bottomSheet = true;
    const std::optional<QVariant> chosen = co_await showDialog(self, sheet, options);
    // Any result counts as the choice to copy; the value the button sends with it is not looked
    // at.
    if (chosen) copyShownText(text, self ? static_cast<QWidget*>(self.data()) : holder.data());
  };
  (void)body(self, text, holder);
}

}  // namespace varnel::ui
