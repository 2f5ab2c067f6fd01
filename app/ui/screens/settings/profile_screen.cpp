/*
 * Shows the signed-in user's profile as read-only rows and, in edit mode, as a form with a
 * replaceable picture. The profile comes from authProvider: its changes lead to rebuild(), which
 * draws rows, picture and buttons from that state plus m_editing, m_saving and m_uploading. The
 * form fields are kept apart from this and are filled by loadProfile(), so a redraw leaves typed
 * text alone. Saving and uploading are coroutines: they set their flag, redraw, await the
 * notifier, then check that the screen is still there before they touch it again.
 */
#include "ui/screens/settings/profile_screen.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/settings/avatar_picker.h"
#include "ui/screens/screens.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/image_cropper.h"
#include "ui/widgets/page_app_bar.h"
#include "ui/widgets/progress_ring.h"
#include "ui/widgets/user_avatar.h"
#include "ui/widgets/wrapped_text.h"

namespace varnel::ui {

namespace {

// A radius of 56 gives the avatar a 112 pixel square; the 36 pixel badge then sits at (76, 76),
// flush with its lower right corner.
constexpr double kAvatarRadius = 56;
constexpr int kBadgeSize = 36;
constexpr int kMaxColumnWidth = 560;

// Rows: the email, then the four fields in their order.
constexpr int kEmailRow = 0;
// Indexed by row, so a form field f takes entry f + 1, because the email row has no field.
constexpr Icon kRowIcons[5] = {Icon::email, Icon::personField, Icon::username, Icon::smartphone,
                               Icon::work};
// These become parts of object names: index 3 yields "profileScreen.row.phone",
// "profileScreen.field.phone", "profileScreen.phone" and "profileScreen.phone.error". Keep the
// order equal to that of the icons, values and labels.
constexpr const char* kRowNames[5] = {"email", "displayName", "username", "phone", "role"};

// Draws at 48 by 48 device pixels with a ratio of 2, which makes a 24 by 24 logical image with a 2
// pixel margin around the 20 pixel icon. The painter works in logical units because the ratio is
// set before it opens.
QIcon lineIconImage(Icon icon, const QColor& color) {
  QPixmap pm(48, 48);
  pm.setDevicePixelRatio(2);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  paintIcon(p, icon, QRectF(2, 2, 20, 20), color);
  return QIcon(pm);
}

// An absent value and an empty one both become an empty string, so a form field shows them alike.
QString qs(const std::optional<std::string>& s) {
  return s ? QString::fromStdString(*s) : QString();
}

// The camera badge at the avatar's lower right; a child of its own so it lies above the picture.
class CameraBadge : public QWidget {
 public:
  CameraBadge(const ThemeData* theme, QWidget* parent) : QWidget(parent), m_theme(theme) {
    setFixedSize(kBadgeSize, kBadgeSize);
    // Clicks fall through to the AvatarArea below, so the badge needs no handler of its own.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_ring = new ProgressRing(18, 2, this);
    m_ring->move((kBadgeSize - 18) / 2, (kBadgeSize - 18) / 2);
    m_ring->hide();
  }
  void setUploading(bool uploading) {
    m_ring->setVisible(uploading);
    // The ring's visibility decides whether paintEvent() draws the camera, so the badge itself has
    // to be repainted as well.
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ColorScheme& cs = m_theme->colorScheme;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF badge(rect());
    p.setPen(QPen(toQColor(cs.surface), 2));
    p.setBrush(toQColor(cs.primary));
    // Pulled in by 1 pixel because the 2 pixel outline is centred on the ellipse's edge; without
    // this its outer half would be cut off at the widget's border.
    p.drawEllipse(badge.adjusted(1, 1, -1, -1));
    if (!m_ring->isVisible()) {
      paintIcon(p, Icon::photoCamera, badge.adjusted(8, 8, -8, -8), toQColor(cs.onPrimary));
    }
  }

 private:
  // Points at the screen's own m_theme, which a theme change overwrites in place. The next paint
  // therefore picks up the new colours without the badge being told.
  const ThemeData* m_theme;
  ProgressRing* m_ring;
};

// The round picture at the top: the user's avatar, the preview of an upload, and in edit mode
// a camera badge at its lower right. It acts as a button only where the screen allows it.
class AvatarArea : public QAbstractButton {
 public:
  AvatarArea(const ThemeData* theme, QWidget* parent) : QAbstractButton(parent), m_theme(theme) {
    setObjectName("profileScreen.avatar");
    const int side = int(2 * kAvatarRadius);
    setFixedSize(side, side);
    setFocusPolicy(Qt::TabFocus);
    m_ring = new ProgressRing(32, 3, this);
    m_ring->move((side - 32) / 2, (side - 32) / 2);
    m_ring->hide();
    m_badge = new CameraBadge(theme, this);
    m_badge->move(side - kBadgeSize, side - kBadgeSize);
    m_badge->hide();
  }

  // Brings the child widgets in line with the screen's state. During an upload the avatar child is
  // hidden and paintEvent() draws the preview in its place; otherwise the avatar child is the
  // picture and this widget paints nothing. The ring is raised first and the badge after it, so
  // the badge ends on top.
  void setState(bool editing, bool uploading, const std::optional<QByteArray>& preview,
                UserAvatar* avatar) {
    m_editing = editing;
    m_uploading = uploading;
    // Cleared before decoding, so an earlier picture can't linger. Bytes that don't decode leave
    // the pixmap null, and the upload then shows the plain coloured disc with the ring.
    m_preview = QPixmap();
    if (preview) m_preview.loadFromData(*preview);
    if (avatar) avatar->setVisible(!uploading);
    m_ring->setVisible(uploading);
    m_ring->raise();
    m_badge->setVisible(editing);
    m_badge->setUploading(uploading);
    m_badge->raise();
    setCursor(editing && !uploading ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
  }
  bool hasPreview() const { return !m_preview.isNull(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ColorScheme& cs = m_theme->colorScheme;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF circle(0, 0, 2 * kAvatarRadius, 2 * kAvatarRadius);
    if (m_uploading) {
      QPainterPath clip;
      clip.addEllipse(circle);
      p.setPen(Qt::NoPen);
      p.setBrush(toQColor(cs.primaryContainer));
      p.drawPath(clip);
      if (!m_preview.isNull()) {
        const QSizeF src = m_preview.size();
        // The larger ratio makes the picture cover the whole circle, and the overhang is clipped.
        // A 200 by 100 preview gives max(0.56, 1.12) = 1.12 and is drawn at 224 by 112, centred,
        // so 56 pixels are lost on the left and on the right.
        const double scale = std::max(circle.width() / src.width(), circle.height() / src.height());
        const QSizeF drawn(src.width() * scale, src.height() * scale);
        p.save();
        p.setClipPath(clip);
        p.drawPixmap(
            QRectF(circle.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn),
            m_preview, QRectF(QPointF(0, 0), src));
        // A veil so the spinner stands out on any picture.
        p.fillPath(clip, QColor(0, 0, 0, 70));
        p.restore();
      }
    }
  }

 private:
  const ThemeData* m_theme;
  ProgressRing* m_ring;
  CameraBadge* m_badge;
  bool m_editing = false;
  bool m_uploading = false;
  QPixmap m_preview;
};

}  // namespace

// Builds both pages of the stack, the spinner and the form, once; later changes only show, hide,
// fill or restyle these widgets. The subscriptions are made after the widgets exist, since their
// callbacks work on them.
ProfileScreen::ProfileScreen(ProviderContainer& container, QWidget* parent)
    : QWidget(parent),
      m_container(container),
      m_theme(currentTheme(container)),
      m_themeWatch(container, [this] {
        m_theme = currentTheme(m_container);
        rebuild();
        // rebuild() renews style sheets and pixmaps, but widgets that paint themselves from the
        // theme need a repaint of their own.
        for (QWidget* w : findChildren<QWidget*>()) w->update();
      }) {
  setObjectName("profileScreen");
  setProperty("themeRole", "page");
  setAttribute(Qt::WA_StyledBackground);
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  // Reads m_theme at each call instead of holding a colour, so the bar and the edit icon follow a
  // theme change.
  const auto barColor = [this] { return toQColor(m_theme.appBar.foreground); };
  m_appBar = new PageAppBar(barColor, this);
  m_appBar->setObjectName("profileScreen.appBar");
  m_appBar->title()->setObjectName("profileScreen.title");
  m_edit = new IconButton(Icon::edit, barColor);
  m_edit->setObjectName("profileScreen.edit");
  m_cancel = new QPushButton;
  m_cancel->setObjectName("profileScreen.cancel");
  m_cancel->setProperty("buttonStyle", "text");
  m_save = new QPushButton;
  m_save->setObjectName("profileScreen.save");
  m_save->setProperty("buttonStyle", "text");
  m_saveRing = new ProgressRing(16, 2, m_save);
  m_saveRing->hide();
  m_appBar->actions()->addWidget(m_edit);
  m_appBar->actions()->addWidget(m_cancel);
  m_appBar->actions()->addWidget(m_save);
  page->addWidget(m_appBar);

  m_body = new QStackedLayout;
  page->addLayout(m_body, 1);
  m_loading = new QWidget(this);
  auto* loading = new QVBoxLayout(m_loading);
  loading->addStretch(1);
  auto* spinner = new ProgressRing(36, 3, m_loading);
  spinner->setObjectName("profileScreen.loading");
  loading->addWidget(spinner, 0, Qt::AlignCenter);
  loading->addStretch(1);
  m_body->addWidget(m_loading);

  m_scroll = new QScrollArea(this);
  m_scroll->setObjectName("profileScreen.scroll");
  m_scroll->setWidgetResizable(true);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->viewport()->setAutoFillBackground(false);
  auto* outer = new QWidget;
  outer->setObjectName("profileScreen.content");
  auto* outerRow = new QHBoxLayout(outer);
  outerRow->setContentsMargins(24, 24, 24, 24);
  auto* column = new QWidget(outer);
  column->setMaximumWidth(kMaxColumnWidth);
  // The column's stretch of 100 against 1 on either side gives it nearly the full width until it
  // reaches its maximum. With 952 pixels between the margins it stops at 560, and the other 392 go
  // to the sides, which centres it.
  outerRow->addStretch(1);
  outerRow->addWidget(column, 100);
  outerRow->addStretch(1);
  auto* form = new QVBoxLayout(column);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(12);

  auto* area = new AvatarArea(&m_theme, column);
  m_avatarButton = area;
  m_avatar = new UserAvatar(container, std::nullopt, QString(), kAvatarRadius, area);
  m_avatar->move(0, 0);
  // The avatar covers the whole button, so it must let the mouse through or the button would never
  // be clicked.
  m_avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
  m_avatar->lower();
  form->addWidget(area, 0, Qt::AlignHCenter);
  form->addSpacing(12);
  connect(area, &QAbstractButton::clicked, this, [this] {
    // The button stays enabled outside edit mode, so the click is turned away here; a second
    // picture is refused while one is being uploaded.
    if (!m_editing || m_uploading) return;
    auto task = pickAvatar();
    (void)task;
  });

  for (int r = 0; r < 5; ++r) {
    auto* row = new QWidget(column);
    row->setObjectName(QString("profileScreen.row.") + kRowNames[r]);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(4, 6, 4, 6);
    line->setSpacing(16);
    auto* icon = new QLabel(row);
    // rebuild() looks the icon label up by this name within its row and uses the result without a
    // check, so both places must change together.
    icon->setObjectName("icon");
    icon->setFixedSize(24, 24);
    line->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // The values are the server's, shown as plain text (a "<" in a name is a character). A long
    // username or address wraps, inside a word where it must, and never widens the page.
    m_rowValues[r] = new WrappedText(QString(), row);
    m_rowValues[r]->setObjectName("value");
    m_rowLabels[r] = new QLabel(row);
    m_rowLabels[r]->setObjectName("label");
    texts->addWidget(m_rowValues[r]);
    texts->addWidget(m_rowLabels[r]);
    line->addLayout(texts, 1);
    m_rows[r] = row;
    form->addWidget(row);
    // The email can't be edited here: it has a row but no form field. The rows after it get a
    // field with index r - 1, so row 3 (phone) pairs with field 2.
    if (r == kEmailRow) continue;

    const int f = r - 1;
    auto* box = new QWidget(column);
    box->setObjectName(QString("profileScreen.field.") + kRowNames[r]);
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(0, 0, 0, 0);
    boxColumn->setSpacing(4);
    m_fieldLabels[f] = new QLabel(box);
    m_fieldLabels[f]->setProperty("textStyle", "caption");
    m_fields[f] = new QLineEdit(box);
    m_fields[f]->setObjectName(QString("profileScreen.") + kRowNames[r]);
    if (f == phone) m_fields[f]->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    m_prefixIcons[f] = m_fields[f]->addAction(QIcon(), QLineEdit::LeadingPosition);
    m_errors[f] = new QLabel(box);
    m_errors[f]->setObjectName(QString("profileScreen.") + kRowNames[r] + ".error");
    m_errors[f]->setProperty("textStyle", "error");
    m_errors[f]->setWordWrap(true);
    m_errors[f]->hide();
    boxColumn->addWidget(m_fieldLabels[f]);
    boxColumn->addWidget(m_fields[f]);
    boxColumn->addWidget(m_errors[f]);
    m_fieldBoxes[f] = box;
    form->addWidget(box);
  }
  m_note = new QLabel(column);
  m_note->setObjectName("profileScreen.note");
  m_note->setWordWrap(true);
  form->addSpacing(8);
  form->addWidget(m_note);
  form->addStretch(1);
  m_scroll->setWidget(outer);
  m_body->addWidget(m_scroll);

  connect(m_edit, &QAbstractButton::clicked, this, [this] { toggleEdit(); });
  connect(m_cancel, &QAbstractButton::clicked, this, [this] { toggleEdit(); });
  connect(m_save, &QAbstractButton::clicked, this, [this] {
    auto task = saveProfile();
    (void)task;
  });

  m_authSub =
      container.listen(authProvider, [this](const AuthState& previous, const AuthState& next) {
        // A profile that arrives after the screen opened fills the fields once; otherwise a save
        // from the empty fields would wipe the phone and role the server holds. Edit mode may
        // already be on (the edit button is there while the spinner shows), but nothing can have
        // been typed: the fields are not shown without a profile.
        if (!previous.profile && next.profile) loadProfile();
        rebuild();
      });
  m_scaleSub = container.listen(textScaleProvider, [this](double, double) { rebuild(); });
  loadProfile();
  // retranslate() ends in rebuild() only when a profile is present; the call after it also covers
  // the case without one, where the spinner has to be shown.
  retranslate();
  rebuild();
}

// The callbacks capture this, so the subscriptions are closed before the members and child widgets
// they use are destroyed.
ProfileScreen::~ProfileScreen() {
  m_scaleSub.close();
  m_authSub.close();
  m_themeWatch.close();
}

// Empty text passes. The length counts UTF-16 units, as QString does, so an emoji outside the
// basic plane takes two.
std::optional<TextId> ProfileScreen::validateOptional(const QString& text) {
  if (text.size() > kMaxFieldLength) return tid::profile::tooLong;
  return std::nullopt;
}

// Unlike the other fields, the username is required: blank text gets the length message. The
// length is tested before the characters, and the text is not trimmed for either, so " anna" with
// its leading space fails on the characters.
std::optional<TextId> ProfileScreen::validateUsername(const QString& text) {
  if (text.trimmed().isEmpty()) return tid::profile::usernameLength;
  if (text.size() < kMinUsername || text.size() > kMaxUsername) return tid::profile::usernameLength;
  // Anchored at the very end: a plain "$" also matches before a final line break, and a line
  // pasted with its break would pass.
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9_-]+")));
  if (!pattern.match(text).hasMatch()) return tid::profile::usernameCharacters;
  return std::nullopt;
}

// Overwrites whatever is typed in the four fields, so call it only where that is wanted: at the
// start, when the first profile arrives, and when an edit is abandoned. Without a profile the
// fields stay as they are.
void ProfileScreen::loadProfile() {
  const std::optional<UserProfile>& profile = m_container.read(authProvider).profile;
  if (!profile) return;
  m_fields[displayName]->setText(qs(profile->displayName));
  m_fields[username]->setText(qs(profile->username));
  m_fields[phone]->setText(qs(profile->phone));
  m_fields[role]->setText(qs(profile->role()));
}

// Serves both the edit and the cancel button. Leaving edit mode puts the stored profile back into
// the fields and drops the errors, so the next edit starts from the profile and not from abandoned
// text.
void ProfileScreen::toggleEdit() {
  if (m_editing) loadProfile();
  m_editing = !m_editing;
  if (!m_editing) {
    for (int f = 0; f < 4; ++f) m_errorIds[f].reset();
  }
  refreshErrors();
  rebuild();
}

// The error ids are stored, not their texts, so retranslate() can call this to show the same
// errors in the new language.
void ProfileScreen::refreshErrors() {
  const AppLocalizations& l = AppLocalizations::of(this);
  for (int f = 0; f < 4; ++f) {
    m_errors[f]->setVisible(m_errorIds[f].has_value());
    m_errors[f]->setText(m_errorIds[f] ? l.text(*m_errorIds[f]) : QString());
  }
}

bool ProfileScreen::validateForm() {
  bool ok = true;
  for (int f = 0; f < 4; ++f) {
    const QString text = m_fields[f]->text();
    // Runs for each field even after one has failed, since only the result is combined with ok
    // below. All errors thus appear at once.
    m_errorIds[f] = f == username ? validateUsername(text) : validateOptional(text);
    ok = ok && !m_errorIds[f];
  }
  refreshErrors();
  return ok;
}

// Sends the form to the server. On success edit mode ends; on failure it stays on with the typed
// text, so the user can try again. The m_saving flag keeps a second save from starting while the
// first awaits its answer.
Task<void> ProfileScreen::saveProfile() {
  if (m_saving) co_return;
  if (!validateForm()) co_return;
  m_saving = true;
  applyBusy();

  const AuthState auth = m_container.read(authProvider);
  OrderedJson data = OrderedJson::object();
  // The new data starts from the stored object, so keys this form doesn't know survive the save.
  // Anything other than an object is replaced by an empty one.
  if (auth.profile && auth.profile->profileData && auth.profile->profileData->is_object()) {
    data = *auth.profile->profileData;
  }
  // Erased first so that a blank role field removes the key: {"role": "dev", "x": 1} becomes {"x":
  // 1}. Display name and phone differ: when blank they are sent as empty strings.
  data.erase("role");
  const QString roleText = m_fields[role]->text().trimmed();
  if (!roleText.isEmpty()) data["role"] = roleText.toStdString();
  const QString user = m_fields[username]->text().trimmed();
  std::optional<std::string> usernameArg;
  if (!user.isEmpty()) usernameArg = user.toStdString();

  QPointer<ProfileScreen> self(this);
  auto notifier = m_container.notifier(authProvider);
  const ApiResult<UserProfile> result = co_await notifier->updateProfile(
      m_fields[displayName]->text().trimmed().toStdString(),
      m_fields[phone]->text().trimmed().toStdString(), std::move(data), std::move(usernameArg));
  // The screen may have been closed during the await, so no member is touched before this check.
  // The pointer was taken before the await for that reason.
  if (!isShown(self)) co_return;
  m_saving = false;
  const AppLocalizations& l = AppLocalizations::of(this);
  if (const ApiError* error = result.error()) {
    applyBusy();
    showErrorSnackBar(this,
                      l.text(tid::profile::saveFailed) + QString::fromStdString(error->message),
                      toQColor(m_theme.colorScheme.error), toQColor(m_theme.colorScheme.onError));
    co_return;
  }
  // Edit mode goes off before rebuild(), which then shows the rows again and, through applyBusy(),
  // brings back the edit button.
  m_editing = false;
  rebuild();
  showSnackBar(this, l.text(tid::profile::saved));
}

// Hands the cropped file's path to uploadAvatar(). The callback can run after the screen is
// destroyed, so it holds a guarded pointer and not this.
Task<void> ProfileScreen::pickAvatar() {
  if (!m_editing || m_uploading) co_return;
  QPointer<ProfileScreen> self(this);
  co_await AvatarPicker::pickAndCrop(this, [self](const QString& path) {
    if (!self) {
      // Only the upload would have removed the crop; with the screen gone nobody uploads it.
      if (ImageCropper::isCropOutput(path)) QFile::remove(path);
      return;
    }
    auto task = self->uploadAvatar(path);
    (void)task;
  });
}

// The path is taken by value because the coroutine still needs it after its caller's string may be
// gone. The file is opened here just for the preview; the notifier gets the path, so the file has
// to exist until the await is over.
Task<void> ProfileScreen::uploadAvatar(QString path) {
  QPointer<ProfileScreen> self(this);
  // The cropper's file has done its work once the upload ended, whatever became of it.
  struct RemoveCrop {
    // Lives in the coroutine's frame, so its destructor runs at whichever co_return ends the
    // upload, including a failed open. A path that isn't the cropper's output is left on disk.
    QString path;
    ~RemoveCrop() {
      if (ImageCropper::isCropOutput(path)) QFile::remove(path);
    }
  } removeCrop{path};
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) co_return;
  // The upload route takes at most a few megabytes; a crop is far below that.
  const QByteArray bytes = file.read(16 * 1024 * 1024);
  file.close();
  if (!isShown(self)) co_return;
  m_preview = bytes;
  m_uploading = true;
  // Shows the local picture under the ring before the request starts, so the user sees the choice
  // at once.
  rebuild();

  auto notifier = m_container.notifier(authProvider);
  const ApiResult<std::string> result = co_await notifier->uploadAvatar(path.toStdString());
  if (!isShown(self)) co_return;
  m_uploading = false;
  m_preview.reset();
  // Done after a failure as well as a success, and before rebuild() gives the avatar its URL
  // again.
  invalidateAvatarBytes(m_container);
  rebuild();
  const AppLocalizations& l = AppLocalizations::of(this);
  if (const ApiError* error = result.error()) {
    showErrorSnackBar(this,
                      l.text(tid::profile::uploadFailed) + QString::fromStdString(error->message),
                      toQColor(m_theme.colorScheme.error), toQColor(m_theme.colorScheme.onError));
  } else {
    showSnackBar(this, l.text(tid::profile::uploaded));
  }
}

// Rows count from 0 (email) to 4 (role), as in kRowNames; the index is not checked.
QString ProfileScreen::rowValue(int row) const { return m_rowValues[row]->text(); }
QWidget* ProfileScreen::rowWidget(int row) const { return m_rows[row]; }
QAbstractButton* ProfileScreen::editButton() const { return m_edit; }
QAbstractButton* ProfileScreen::avatarButton() const {
  return static_cast<QAbstractButton*>(m_avatarButton);
}

// Sets the app bar's buttons and the fields from m_editing and m_saving, without needing a
// profile. rebuild() calls it too, so it must stay harmless when repeated.
void ProfileScreen::applyBusy() {
  m_edit->setVisible(!m_editing);
  m_cancel->setVisible(m_editing);
  m_save->setVisible(m_editing);
  m_cancel->setEnabled(!m_saving);
  m_save->setEnabled(!m_saving);
  const AppLocalizations& l = AppLocalizations::of(this);
  // The spinner takes the label's place; the button keeps its width.
  const QString saveText = l.text(tid::profile::save);
  if (m_saving) {
    m_save->setMinimumWidth(m_save->sizeHint().width());
    m_save->setText(QString());
    m_saveRing->move((m_save->width() - m_saveRing->width()) / 2,
                     (m_save->height() - m_saveRing->height()) / 2);
    m_saveRing->show();
  } else {
    m_saveRing->hide();
    m_save->setText(saveText);
    m_save->setMinimumWidth(0);
  }
  for (QLineEdit* f : m_fields) f->setEnabled(!m_saving);
  m_appBar->updateGeometry();
  // Showing or hiding buttons changes the room the title gets. Qt would post its own layout
  // request for the event loop; sending one delivers it before this method returns.
  QEvent relayout(QEvent::LayoutRequest);
  QCoreApplication::sendEvent(m_appBar, &relayout);
}

// Redraws everything that depends on the profile, the mode, the theme or the text scale. It can
// run at any moment, also in the middle of an edit, so it must not write to the form fields.
void ProfileScreen::rebuild() {
  const AuthState auth = m_container.read(authProvider);
  // Comes before the profile check so the buttons are also right while the spinner shows.
  applyBusy();
  if (!auth.profile) {
    m_body->setCurrentWidget(m_loading);
    return;
  }
  m_body->setCurrentWidget(m_scroll);
  const UserProfile& p = *auth.profile;
  m_avatar->setUser(p.avatarUrl, QString::fromStdString(p.displayNameOrFallback()));
  auto* area = static_cast<AvatarArea*>(m_avatarButton);
  area->setState(m_editing, m_uploading, m_preview, m_avatar);
  area->setEnabled(true);

  const ColorScheme& cs = m_theme.colorScheme;
  const QColor muted = toQColor(cs.onSurfaceVariant);
  // Sizes set here do not inherit the root's text scale: they take it from the provider.
  const double scale = m_container.read(textScaleProvider);
  const auto size = [scale](double px) { return QString::number(scaledPixels(px, scale)) + "px"; };
  const std::optional<std::string> values[5] = {p.email, p.displayName, p.username, p.phone,
                                                p.role()};
  const AppLocalizations& l = AppLocalizations::of(this);
  for (int r = 0; r < 5; ++r) {
    // The email row stays visible in edit mode; the other four give way to their form fields.
    const bool shown = r == kEmailRow || !m_editing;
    m_rows[r]->setVisible(shown);
    // Absent and empty values both show the placeholder text, muted and in normal weight, so it
    // can't be taken for real data.
    const bool empty = !values[r] || values[r]->empty();
    m_rowValues[r]->setText(empty ? l.text(tid::profile::emptyValue)
                                  : QString::fromStdString(*values[r]));
    m_rowValues[r]->setStyleSheet(QString("color: %1; font-size: %2; font-weight: %3;")
                                      .arg(empty ? muted.name() : toQColor(cs.onSurface).name(),
                                           size(15), empty ? "400" : "500"));
    m_rowLabels[r]->setStyleSheet(QString("color: %1; font-size: %2;").arg(muted.name(), size(12)));
    auto* icon = m_rows[r]->findChild<QLabel*>("icon");
    icon->setPixmap(lineIconImage(kRowIcons[r], muted).pixmap(24, 24));
  }
  for (int f = 0; f < 4; ++f) {
    m_fieldBoxes[f]->setVisible(m_editing);
    m_prefixIcons[f]->setIcon(lineIconImage(kRowIcons[f + 1], muted));
  }
  m_note->setVisible(m_editing);
  m_note->setStyleSheet(QString("color: %1; font-size: %2;").arg(muted.name(), size(12)));
}

void ProfileScreen::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_appBar->title()->setText(l.text(tid::profile::title));
  m_edit->setToolTip(l.text(tid::profile::editTooltip));
  m_edit->setAccessibleName(l.text(tid::profile::editTooltip));
  m_cancel->setText(l.text(tid::profile::cancel));
  // While a save runs the label is blank and the spinner sits there; applyBusy() sets the text, in
  // the language then in use, when the save is over.
  if (!m_saving) m_save->setText(l.text(tid::profile::save));
  m_avatarButton->setAccessibleName(l.text(tid::profile::choosePicture));
  const TextId rowLabels[5] = {tid::profile::emailLabel, tid::profile::displayNameLabel,
                               tid::profile::usernameLabel, tid::profile::phoneLabel,
                               tid::profile::roleRowLabel};
  // The label, hint and name arrays must keep the same order, since the shared index is what ties
  // a label to its row or field.
  for (int r = 0; r < 5; ++r) m_rowLabels[r]->setText(l.text(rowLabels[r]));
  const TextId fieldLabels[4] = {tid::profile::displayNameLabel, tid::profile::usernameLabel,
                                 tid::profile::phoneLabel, tid::profile::roleFieldLabel};
  const TextId hints[4] = {tid::profile::displayNameHint, tid::profile::usernameHint,
                           tid::profile::phoneHint, tid::profile::roleFieldHint};
  for (int f = 0; f < 4; ++f) {
    m_fieldLabels[f]->setText(l.text(fieldLabels[f]));
    m_fields[f]->setPlaceholderText(l.text(hints[f]));
    m_fields[f]->setAccessibleName(l.text(fieldLabels[f]));
  }
  refreshErrors();
  m_note->setText(l.text(tid::profile::noteOptional) + "\n" + l.text(tid::profile::notePicture));
  // The placeholder for empty values is a translated text too, and rebuild() is what writes it
  // into the rows.
  if (const AuthState auth = m_container.read(authProvider); auth.profile) rebuild();
}

bool ProfileScreen::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange) LocalizationScope::notifySubtree(this);
  // Qt sends Polish before the widget is first shown, so the texts are fetched again then, when
  // the screen has its place among its parents, and not just in the constructor.
  if (event->type() == QEvent::Polish) retranslate();
  return QWidget::event(event);
}

void ProfileScreen::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

// Returned without a parent, so the caller has to give it one or delete it.
QWidget* createProfileScreen(ProviderContainer& container) { return new ProfileScreen(container); }

}  // namespace varnel::ui
