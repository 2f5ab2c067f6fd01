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

#include <QAbstractButton>
#include <QPushButton>
#include <algorithm>
#include <string>
#include <vector>

#include "ui/screens/settings/settings_widgets.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/elided_label.h"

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

// What is shown of w and under it that reaches past the right edge of the window: a text or
// button cut there.
inline std::vector<std::string> cutAtTheRight(QWidget* w) {
  std::vector<std::string> out;
  QWidget* window = w->window();
  for (QWidget* c : w->findChildren<QWidget*>()) {
    if (!c->isVisible() || (!qobject_cast<QLabel*>(c) && !qobject_cast<QAbstractButton*>(c))) {
      continue;
    }
    const QRect r(c->mapTo(window, QPoint(0, 0)), c->size());
    if (r.right() >= window->width()) {
      const auto* label = qobject_cast<QLabel*>(c);
      const auto* button = qobject_cast<QAbstractButton*>(c);
      out.push_back(c->objectName().toStdString() + " \"" +
                    (label ? label->text() : button->text()).toStdString() + "\"");
    }
  }
  return out;
}

// What is shown of w and under it whose own text does not fit the widget: a push button narrower
// than its one-line label (or than a line of a label it broke), a one-line plain label narrower
// than its text. Elided labels and wrapping labels are not cut; a wrapping button is cut only
// when one of its lines is.
inline std::vector<std::string> cutInside(QWidget* w) {
  std::vector<std::string> out;
  for (QWidget* c : w->findChildren<QWidget*>()) {
    if (!c->isVisible()) continue;
    if (auto* button = qobject_cast<QPushButton*>(c)) {
      if (button->text().isEmpty()) continue;
      const QFontMetrics fm(button->font());
      int widest = 0;
      for (const QString& line : button->text().split('\n')) {
        widest = std::max(widest, fm.horizontalAdvance(line));
      }
      // What the button's one-line hint adds around its label: padding, icon, frame.
      const auto* wrapping = dynamic_cast<const ui::WrapTextButton*>(button);
      const QString full = wrapping ? wrapping->fullText() : button->text();
      if (full.contains('\n')) continue;
      const int around = button->sizeHint().width() - fm.horizontalAdvance(full);
      if (widest + std::max(0, around) > button->width() + 1) {
        out.push_back(c->objectName().toStdString() + " \"" + button->text().toStdString() + "\"");
      }
      continue;
    }
    auto* label = qobject_cast<QLabel*>(c);
    if (!label || label->wordWrap() || label->text().isEmpty() || !label->pixmap().isNull() ||
        label->textFormat() == Qt::RichText || Qt::mightBeRichText(label->text()) ||
        dynamic_cast<const ui::ElidedLabel*>(label) || !label->toolTip().isEmpty()) {
      continue;
    }
    const QFontMetrics fm(label->font());
    int widest = 0;
    for (const QString& line : label->text().split('\n')) {
      widest = std::max(widest, fm.horizontalAdvance(line));
    }
    if (widest > label->contentsRect().width() + 1) {
      out.push_back(c->objectName().toStdString() + " \"" + label->text().toStdString() + "\"");
    }
  }
  return out;
}

}  // namespace varnel::test
