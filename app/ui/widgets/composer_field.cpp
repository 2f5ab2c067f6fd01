#include "ui/widgets/composer_field.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "ui/widgets/caret_blink.h"

namespace varnel::ui {

ComposerField::ComposerField(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName("chatView.composer");
  setTabChangesFocus(true);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  document()->setDocumentMargin(3);
  stopCaretBlinkWhenIdle();
  QObject::connect(this, &QPlainTextEdit::textChanged, this, [this] {
    updateHeight();
    if (m_programmatic || !onUserEdit) return;
    onUserEdit(toPlainText(), textCursor().position(), m_shiftHeld);
  });
  updateHeight();
}

void ComposerField::setText(const QString& text) {
  m_programmatic = true;
  setPlainText(text);
  QTextCursor c = textCursor();
  c.movePosition(QTextCursor::End);
  setTextCursor(c);
  m_programmatic = false;
}

void ComposerField::insertAtCursor(const QString& text) {
  m_programmatic = true;
  insertPlainText(text);
  m_programmatic = false;
}

void ComposerField::deleteBeforeCursor() {
  QTextCursor c = textCursor();
  if (c.hasSelection()) {
    m_programmatic = true;
    c.removeSelectedText();
    m_programmatic = false;
    return;
  }
  if (c.position() == 0) return;
  m_programmatic = true;
  // PreviousCharacter steps over a whole surrogate pair.
  c.movePosition(QTextCursor::PreviousCharacter, QTextCursor::KeepAnchor);
  c.removeSelectedText();
  setTextCursor(c);
  m_programmatic = false;
}

void ComposerField::keyPressEvent(QKeyEvent* event) {
  m_shiftHeld = event->modifiers().testFlag(Qt::ShiftModifier);
  QPlainTextEdit::keyPressEvent(event);
  m_shiftHeld = false;
}

void ComposerField::mousePressEvent(QMouseEvent* event) {
  if (onTap) onTap();
  QPlainTextEdit::mousePressEvent(event);
}

void ComposerField::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  // Only a new width can rewrap the text; a new height is this field's own doing.
  if (event->oldSize().width() != event->size().width()) updateHeight();
}

int ComposerField::lineCount() const {
  int lines = 0;
  for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
    const QTextLayout* l = b.layout();
    lines += l && l->lineCount() > 0 ? l->lineCount() : 1;
  }
  return std::max(1, lines);
}

void ComposerField::updateHeight() {
  if (m_updating) return;
  m_updating = true;
  const int all = lineCount();
  const int lines = std::clamp(all, 1, kMaxLines);
  m_visibleLines = lines;
  // Only a text beyond six lines scrolls.
  const Qt::ScrollBarPolicy policy = all > kMaxLines ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
  if (verticalScrollBarPolicy() != policy) setVerticalScrollBarPolicy(policy);
  const int lineHeight = QFontMetrics(document()->defaultFont()).lineSpacing();
  const int docMargin = static_cast<int>(document()->documentMargin());
  // Frame, padding and margins around the viewport, as the style lays them out now.
  const int measured = height() - viewport()->height();
  if (isVisible() && viewport()->height() > 0 && measured > 0 && measured < 80) m_chrome = measured;
  const int h = lines * lineHeight + 2 * docMargin + m_chrome;
  if (height() != h) setFixedHeight(h);
  m_updating = false;
}

void ComposerField::changeEvent(QEvent* event) {
  QPlainTextEdit::changeEvent(event);
  if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) updateHeight();
}

}  // namespace varnel::ui
