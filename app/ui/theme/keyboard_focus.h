#pragma once
// Focus frames are for the keyboard. Qt marks a window (Qt::WA_KeyboardFocusChange) when Tab or
// a shortcut moves the focus in it, and the style draws a focus frame only in a marked window,
// but Qt never takes the mark away again: after one Tab, say between the fields of the sign-in
// form, every button a mouse user clicks would keep a frame, and so would the first button of
// each dialog, which takes the focus as the dialog opens. The guard takes the mark away at every
// press of a mouse button, a pen or a finger; the next Tab sets it again. While a button's focus
// shows, the guard also sets its "keyboardFocus" property, for the style sheet rules of the
// controls the style draws no frame for.
class QApplication;
class QWidget;

namespace varnel::ui {

// Installs the guard on the application once; later calls do nothing.
void installKeyboardFocusGuard(QApplication& app);

// Whether widget has the focus and should show it: the focus came from the keyboard and no
// pointer has been pressed in its window since. Self-painted controls draw their focus ring by
// this, as the style draws its focus frame.
bool showsKeyboardFocus(const QWidget* widget);

}  // namespace varnel::ui
