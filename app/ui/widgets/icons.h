#pragma once
// The app's icons, drawn as vector shapes in the colour the caller gives (the build ships no
// icon font, and the installed fonts may lack emoji glyphs), the round icon button of the app
// bars and status rows, and the padlock of the sign-in and unlock forms.
#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QRectF>
#include <functional>

class QPainter;

namespace varnel::ui {

// Where a screen needs its own look of a shape (a thin empty-state outline next to a filled
// navigation figure), the two are separate icons.
enum class Icon {
  // Navigation and app-bar actions.
  settingsOutline,
  personOutline,
  person,
  groupOutline,
  group,
  groupsOutline,
  logout,
  chat,
  chatBubbleOutline,
  troubleshoot,
  systemUpdate,
  back,
  more,
  close,
  refresh,
  // Profile fields and picture sources.
  edit,
  photoCamera,
  photoLibrary,
  email,
  personField,
  username,
  smartphone,
  work,
  // Log viewer.
  link,
  linkOff,
  sweep,
  document,
  // Trust, empty states and notices: thin outlines whose stroke grows with their size.
  shield,
  verifiedUser,
  personLine,
  groupLine,
  devices,
  copy,
  chatBubbleLine,
  cloudOff,
  mailRead,
  warning,
  // Chat view: call actions, composer and message states.
  phone,
  videocam,
  send,
  emoji,
  keyboard,
  editSmall,
  error,
  // Call screens.
  call,
  callEnd,
  mic,
  micOff,
  callVideo,
  callVideoOff,
  avatarPerson,
  // Settings pages: their own looks, also where a shape above has the same meaning.
  personBust,
  palette,
  shieldBold,
  helpOutline,
  chevronRight,
  chevronLeft,
  arrowBack,
  logoutThin,
  textDecrease,
  textFields,
  formatSize,
  textIncrease,
  info,
  qrCode,
  importIdentity,
  deleteForever,
  article,
  language,
  lightMode,
  darkMode,
  settingsSuggestion,
  verticalSplit,
  lock,
  password,
  keyOff,
  devicesMonitor,
  verifiedUserBold,
  refreshThin,
  clock,
  smartphoneWide,
  laptop,
  unknownDevice,
  systemUpdateNarrow,
  check,
  download,
  install,
  // Group settings actions, new-device link phases, vault unlock, secret fields, user picker.
  personAdd,
  trash,
  linkDone,
  linkFailed,
  linkExpired,
  fingerprint,
  visibility,
  visibilityOff,
  search,
  checkCircle,
  circle,
};

// The icon's name, as in "icon.<name>" object names.
const char* iconName(Icon icon);

// Draws the icon into rect (square; a wider rect gets the icon centred) in color.
void paintIcon(QPainter& painter, Icon icon, const QRectF& rect, const QColor& color);
// The icon at size by size logical pixels, drawn for the screen's pixel density.
QPixmap iconPixmap(Icon icon, int size, const QColor& color);
QIcon iconImage(Icon icon, const QColor& color, int size = 24);
// The icon at size by size logical pixels for a fixed pixel density, whatever the screen's.
QPixmap iconPixmapAt(Icon icon, int size, const QColor& color, qreal dpr);
// Always drawn at twice the size, so the icon stays crisp on high-density screens.
QIcon iconImage2x(Icon icon, const QColor& color, int size = 18);
// A label that shows the icon; objectName "icon.<name>".
QLabel* iconLabel(Icon icon, int size, const QColor& color, QWidget* parent = nullptr);

// The padlock above the sign-in and unlock forms, size by size: a filled body under its shackle
// in the palette's highlight colour, the keyhole in its window colour; objectName "lockIcon".
class LockIcon : public QWidget {
 public:
  explicit LockIcon(int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_size;
};

// A flat round button showing one icon: a 40-pixel target around a 24-pixel icon by default,
// a soft circle on hover, press and keyboard focus, 38 % opacity when disabled. Its colour is
// asked for at every paint, so a theme change shows at the next repaint.
class IconButton : public QAbstractButton {
 public:
  using ColorSource = std::function<QColor()>;

  IconButton(Icon icon, ColorSource color, QWidget* parent = nullptr, int iconSize = 24,
             int targetSize = 40);

  Icon shownIcon() const { return m_icon; }
  void setShownIcon(Icon icon);
  void setColorSource(ColorSource color);
  QColor iconColor() const { return m_color ? m_color() : palette().color(QPalette::WindowText); }
  QSize sizeHint() const override { return {m_target, m_target}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Icon m_icon;
  ColorSource m_color;
  int m_iconSize;
  int m_target;
  bool m_hovered = false;
};

}  // namespace varnel::ui
