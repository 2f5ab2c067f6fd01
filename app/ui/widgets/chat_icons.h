#pragma once
// The small line icons of the chat view (calls, composer, app-bar actions), drawn as vector
// shapes in the caller's colour, since the build ships no icon font.
#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace varnel::ui {

enum class ChatIcon { phone, videocam, send, emoji, keyboard, edit, more, error, close, refresh };

QPixmap chatIconPixmap(ChatIcon icon, int size, const QColor& colour);
QIcon chatIcon(ChatIcon icon, const QColor& colour, int size = 24);

}  // namespace varnel::ui
