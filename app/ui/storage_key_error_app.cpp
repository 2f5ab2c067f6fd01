/*
 * Builds the screen shown in place of the app from two nested widgets. The outer one picks its
 * texts by whether the key is lost or merely unreachable and hands them to a column widget, which
 * sets its own red-seeded colours, draws the padlock and stacks the labels. The outer widget then
 * keeps pointers to those labels and, where a retry makes sense, puts a button into the column's
 * action slot. Parents own all widgets, so the stored pointers are plain ones.
 */
#include "ui/storage_key_error_app.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/seed_palette.h"

namespace varnel::ui {

namespace {

// A padlock in outline, drawn in the scheme's primary colour.
class LockOutlineIcon : public QWidget {
 public:
  LockOutlineIcon(int size, QColor color, QWidget* parent)
      : QWidget(parent), m_size(size), m_color(std::move(color)) {
    setFixedSize(size, size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double u = m_size / 24.0;  // drawn on a 24-unit grid
    // With the 48 pixel icon u is 2, so the outline is 4 pixels wide.
    QPen pen(m_color, 2.0 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Shackle: an arch above the body.
    QPainterPath shackle;
    shackle.moveTo(8 * u, 10 * u);
    shackle.lineTo(8 * u, 7 * u);
    // Angles run counter-clockwise from three o'clock: starting at 180 and sweeping -180 goes over
    // the top from (8, 7) to (16, 7), where the two legs join it.
    shackle.arcTo(QRectF(8 * u, 3 * u, 8 * u, 8 * u), 180, -180);
    shackle.lineTo(16 * u, 10 * u);
    p.drawPath(shackle);
    // Body.
    p.drawRoundedRect(QRectF(5 * u, 10 * u, 14 * u, 11 * u), 2 * u, 2 * u);
    // Keyhole.
    p.setBrush(m_color);
    // Without this the outline pen would widen the dot from 1.5 to 2.5 units.
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(12 * u, 15.5 * u), 1.5 * u, 1.5 * u);
  }

 private:
  int m_size;
  QColor m_color;
};

QLabel* textLabel(const QString& text, int pixelSize, QFont::Weight weight, const QColor& color,
                  QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // The details line carries text from outside, which automatic format detection could render as
  // markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  QFont f = label->font();
  f.setPixelSize(pixelSize);
  f.setWeight(weight);
  label->setFont(f);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  label->setPalette(pal);
  return label;
}

}  // namespace

ErrorColumn::ErrorColumn(const QString& headline, const QString& explanation,
                         const QString& details, QWidget* parent)
    : QWidget(parent) {
  const SeedScheme scheme = SeedScheme::fromSeed(QColor(0xF4, 0x43, 0x36));
  setPalette(scheme.palette());
  // A child widget does not paint its palette's window colour unless told to.
  setAutoFillBackground(true);

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  outer->addStretch(1);
  auto* column = new QWidget(this);
  column->setMaximumWidth(StorageKeyErrorApp::kMaxColumnWidth);
  column->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // The column takes nearly all the width until it reaches its maximum, then the side stretches
  // share the rest: of 952 inner pixels it gets 480 and each side 236.
  outer->addWidget(column, 100);
  outer->addStretch(1);

  auto* v = new QVBoxLayout(column);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addStretch(1);
  auto* icon = new LockOutlineIcon(StorageKeyErrorApp::kIconSize, scheme.primary, column);
  v->addWidget(icon, 0, Qt::AlignHCenter);
  v->addSpacing(16);
  m_headline = textLabel(headline, 24, QFont::Normal, scheme.onSurface, column);
  v->addWidget(m_headline);
  v->addSpacing(12);
  m_explanation = textLabel(explanation, 15, QFont::Normal, scheme.onSurface, column);
  v->addWidget(m_explanation);
  v->addSpacing(16);
  m_details = textLabel(details, 12, QFont::Normal, scheme.onSurfaceVariant, column);
  m_details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  v->addWidget(m_details);
  auto* actions = new QVBoxLayout();
  actions->setContentsMargins(0, 16, 0, 0);
  v->addLayout(actions);
  m_actions = actions;
  v->addStretch(1);
}

StorageKeyErrorApp::StorageKeyErrorApp(QString reason, bool keyLost, QWidget* parent,
                                       std::function<void()> retry)
    : QWidget(parent), m_reason(std::move(reason)), m_keyLost(keyLost) {
  // The only labels not our own come from the toolkit (the copy menu): those are English.
  setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Reads m_reason because the parameter was already moved from in the initialiser list.
  auto* column =
      new ErrorColumn(QString::fromUtf8(keyLost ? kLostHeadline : kUnavailableHeadline),
                      QString::fromUtf8(keyLost ? kLostExplanation : kUnavailableExplanation),
                      QString::fromUtf8(kDetailsPrefix) + m_reason, this);
  layout->addWidget(column);
  m_column = column;
  m_headline = column->headline();
  m_explanation = column->explanation();
  m_details = column->details();
  // A lost key gets no button even if a callback was passed, and an empty callback would throw
  // when called.
  if (!keyLost && retry) {
    m_retry = new QPushButton(QString::fromUtf8(kRetryLabel), column);
    m_retry->setObjectName("retryButton");
    // Adding the button to the nested layout also moves it under the widget that layout manages.
    column->actions()->addWidget(m_retry);
    column->actions()->setAlignment(m_retry, Qt::AlignHCenter);
    connect(m_retry, &QPushButton::clicked, this, [this, retry = std::move(retry)] {
      // One attempt at a time; the next screen (or a fresh error screen) replaces this one.
      m_retry->setEnabled(false);
      // Comes last because the callback may replace this screen, so no member is used after it.
      retry();
    });
  }
}

}  // namespace varnel::ui
