#pragma once
// Small steps the screen tests share when they drive real widgets: waiting on the event loop,
// reading a shown label, clicking a widget and finding the one widget of a type.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QString>
#include <QTest>
#include <QTextDocument>
#include <QWidget>

#include "ui/widgets/current_theme.h"

namespace varnel::test {

// Spins the event loop until done() holds or the time is up.
template <typename F>
bool waitFor(F done, int timeoutMs = 30000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// What a label puts on screen: its text, or the text its markup leaves once the label reads it
// as rich text.
inline QString renderedText(const QLabel* label) {
  const bool rich = label->textFormat() == Qt::RichText ||
                    (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
  if (!rich) return label->text();
  QTextDocument doc;
  doc.setHtml(label->text());
  return doc.toPlainText();
}

// What a widget's tooltip puts on screen: a tooltip reads its text as rich text whenever the
// text looks like markup, as a label does with Qt::AutoText.
inline QString renderedToolTip(const QWidget* w) {
  const QString tip = w->toolTip();
  if (!Qt::mightBeRichText(tip)) return tip;
  QTextDocument doc;
  doc.setHtml(tip);
  return doc.toPlainText();
}

// The text of the label named name under root, empty while it is missing or hidden.
inline QString shownText(QWidget* root, const char* name) {
  auto* label = root->findChild<QLabel*>(name);
  if (!label || label->isHidden()) return {};
  return label->text();
}

// A left click in the middle of w, then its events.
inline void click(QWidget* w) {
  ASSERT_NE(w, nullptr);
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(w->width() / 2, w->height() / 2));
  QApplication::processEvents();
}

// The only widget of type W under root (a test failure if there are more).
template <typename W>
W* only(QWidget* root) {
  W* found = nullptr;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (auto* typed = dynamic_cast<W*>(w)) {
      EXPECT_EQ(found, nullptr) << "more than one";
      found = typed;
    }
  }
  return found;
}

// What the root does with the text scale the user chose: the application's font is the scaled
// one. The unscaled font comes back when it ends.
class RootTextScale {
 public:
  explicit RootTextScale(double scale) : m_unscaled(QApplication::font()) { set(scale); }
  ~RootTextScale() {
    ui::setApplicationTextScale(1.0);
    QApplication::setFont(m_unscaled);
  }
  RootTextScale(const RootTextScale&) = delete;
  RootTextScale& operator=(const RootTextScale&) = delete;

  void set(double scale) {
    QFont f = m_unscaled;
    f.setPointSizeF(m_unscaled.pointSizeF() * scale);
    ui::setApplicationTextScale(scale);
    QApplication::setFont(f);
  }

 private:
  QFont m_unscaled;
};

}  // namespace varnel::test
