/*
 * Asks the user for a picture source in a bottom sheet, has the platform pick or take an image
 * from it, and crops that image before its path goes to the caller. Control runs from chooseSource
 * to pickAndCropImage, which goes through pickImage and the cropper; a step that yields nothing
 * ends the run without a message. Exceptions from the picker or the cropper end in one snack bar.
 * The page may close during a wait, so a QPointer watches the context widget and is checked before
 * the widget is used again.
 */
#include "ui/screens/settings/avatar_picker.h"

#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "engine/channel_names.h"
#include "engine/channels.h"
#include "ui/l10n/app_localizations.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/hover_button.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/image_cropper.h"

namespace varnel::ui {

namespace {

// One entry of the source sheet: an icon, a title and a line under it, at the app's text size;
// a text too long for the sheet's width breaks onto a further line.
class SourceEntry : public HoverButton {
 public:
  SourceEntry(Icon icon, QWidget* parent) : HoverButton(parent), m_icon(icon) {
    // Not fixed upright: a fixed policy holds the height at the size hint's, whatever the width.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  // New texts can break onto a different number of lines, so the layout is told to ask for the
  // height again as well as to repaint.
  void setTexts(const QString& title, const QString& subtitle) {
    setText(title);
    m_subtitle = subtitle;
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    updateGeometry();
    update();
  }
  const QString& subtitle() const { return m_subtitle; }
  QSize sizeHint() const override { return {320, heightForWidth(320)}; }
  // The narrowest entry is 104 wide: 64 up to the text, 8 kept free at the right, which leaves 32
  // for the words.
  QSize minimumSizeHint() const override { return {kTextX + 40, heightForWidth(kTextX + 40)}; }
  bool hasHeightForWidth() const override { return true; }
  // Texts of 20 and 16 pixels need 20 + 2 + 16 + 20 = 58, so the floor of 64 applies; with the
  // second text on two lines (32) the entry grows to 74.
  int heightForWidth(int w) const override {
    const Lines lines = measure(w);
    return std::max(64, lines.title.height() + kLineGap + lines.subtitle.height() + 2 * kPadding);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette pal = palette();
    if (underMouse() || isDown() || hasFocus()) {
      QColor wash = pal.color(QPalette::WindowText);
      wash.setAlphaF(isDown() ? 0.12 : 0.06);
      p.setPen(Qt::NoPen);
      p.setBrush(wash);
      p.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    paintIcon(p, m_icon, QRectF(16, (height() - 24) / 2.0, 24, 24),
              pal.color(QPalette::WindowText));
    // Measured with the same function as heightForWidth, so the lines break here as they did when
    // the height was worked out.
    const Lines lines = measure(width());
    // Centres both texts as one block: in an entry 64 high, texts of 20 and 16 start at (64 - 38)
    // / 2 = 13.
    const int top = (height() - (lines.title.height() + kLineGap + lines.subtitle.height())) / 2;
    p.setFont(titleFont());
    p.setPen(pal.color(QPalette::WindowText));
    p.drawText(lines.title.translated(kTextX, top), kFlags, text());
    p.setFont(subtitleFont());
    QColor muted = pal.color(QPalette::WindowText);
    muted.setAlphaF(0.7);
    p.setPen(muted);
    p.drawText(lines.subtitle.translated(kTextX, top + lines.title.height() + kLineGap), kFlags,
               m_subtitle);
  }

 private:
  static constexpr int kPadding = 10;
  static constexpr int kTextX = 64;
  static constexpr int kLineGap = 2;
  // Shared by measuring and painting; with different flags the painted lines could break elsewhere
  // and overrun the measured height.
  static constexpr int kFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

  struct Lines {
    QRect title, subtitle;
  };

  // Built anew on each call instead of being kept, so a change of the widget's font reaches the
  // next measurement.
  QFont titleFont() const {
    QFont f = font();
    f.setPixelSize(scaledTextPixels(this, 16));
    return f;
  }
  QFont subtitleFont() const {
    QFont f = font();
    f.setPixelSize(scaledTextPixels(this, 13));
    return f;
  }
  // The two texts broken at width w, each placed from the origin.
  Lines measure(int w) const {
    // At a width of 320 the texts get 248. The lower bound keeps the width positive when the entry
    // is narrower than its margins, as it can be before the first layout.
    const int textWidth = std::max(1, w - kTextX - 8);
    const auto lines = [textWidth](const QFont& f, const QString& t) {
      // The height of 10000 is just room to wrap into; the result's height is what the broken text
      // really takes.
      const QRect r = QFontMetrics(f).boundingRect(QRect(0, 0, textWidth, 10000), kFlags, t);
      // An empty text still counts as one line, so the entry keeps its shape without a subtitle.
      return QRect(0, 0, textWidth, std::max(r.height(), QFontMetrics(f).height()));
    };
    return {lines(titleFont(), text()), lines(subtitleFont(), m_subtitle)};
  }

  Icon m_icon;
  QString m_subtitle;
};

// The short bar at the top of a sheet.
class DragHandle : public QWidget {
 public:
  explicit DragHandle(QWidget* parent) : QWidget(parent) { setFixedSize(32, 4); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = palette().color(QPalette::WindowText);
    c.setAlphaF(0.4);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(rect()), 2, 2);
  }
};

// The codes that get the message about camera access; any other code ends in the general failure
// text.
bool isCameraAccessCode(const std::string& code) {
  return code == "camera_access_denied" || code == "camera_access_restricted";
}

}  // namespace

// The choice travels as an int inside the QVariant the dialog closes with; a dismissed sheet gives
// no QVariant and so no source.
Task<std::optional<ImageSource>> AvatarPicker::chooseSource(QWidget* context) {
  const AppLocalizations& l = AppLocalizations::of(context);
  auto* sheet = new QWidget;
  sheet->setObjectName("avatarPicker.sheet");
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(new DragHandle(sheet), 0, Qt::AlignHCenter);
  auto* heading = new QLabel(l.text(tid::profile::choosePicture), sheet);
  heading->setObjectName("avatarPicker.heading");
  heading->setProperty("textStyle", "titleLarge");
  column->addSpacing(8);
  column->addWidget(heading);
  auto* gallery = new SourceEntry(Icon::photoLibrary, sheet);
  gallery->setObjectName("avatarPicker.gallery");
  gallery->setTexts(l.text(tid::profile::galleryTitle), l.text(tid::profile::gallerySubtitle));
  auto* camera = new SourceEntry(Icon::photoCamera, sheet);
  camera->setObjectName("avatarPicker.camera");
  camera->setTexts(l.text(tid::profile::cameraTitle), l.text(tid::profile::cameraSubtitle));
  column->addWidget(gallery);
  column->addWidget(camera);
  QObject::connect(gallery, &QAbstractButton::clicked, sheet, [sheet] {
    DialogLayer::closeDialogOf(sheet, QVariant(int(ImageSource::gallery)));
  });
  QObject::connect(camera, &QAbstractButton::clicked, sheet, [sheet] {
    DialogLayer::closeDialogOf(sheet, QVariant(int(ImageSource::camera)));
  });
  DialogOptions sheetOptions;
  sheetOptions.bottomSheet = true;
  // The call and the wait are separate steps because the surface has to be set while the sheet is
  // open; after the wait it has already been closed.
  auto shown = showDialog(context, sheet, sheetOptions);
  giveOpaqueDialogSurface(sheet);
  const std::optional<QVariant> chosen = co_await std::move(shown);
  if (!chosen) co_return std::nullopt;
  co_return static_cast<ImageSource>(chosen->toInt());
}

Task<void> AvatarPicker::pickAndCrop(QWidget* context, OnPicked onPicked) {
  QPointer<QWidget> guard(context);
  const std::optional<ImageSource> source = co_await chooseSource(context);
  // A dismissed sheet and a page that has gone both end here silently.
  if (!source || !isShown(guard)) co_return;
  // A picker of its own for each pick.
  AvatarPicker picker;
  // The picker lives in this coroutine's frame. Waiting for the task keeps it alive for as long as
  // the member coroutine uses it.
  co_await picker.pickAndCropImage(context, *source, std::move(onPicked));
}

// Tells a cancel from a failure: a null answer means that nothing was picked, while an answer that
// is not a string, or is an empty one, throws and so reaches the user as a failure.
Task<std::optional<QString>> AvatarPicker::pickImage(ImageSource source, QString title) {
  engine::Json args = {
      {"title", title.toStdString()}, {"maxWidth", kMaxPickSide}, {"maxHeight", kMaxPickSide}};
  std::string method = "openImage";
  if (source == ImageSource::camera) {
    method = "captureImage";
    args["preferredCamera"] = "front";
  }
  const engine::Json answer =
      co_await engine::MethodChannel(engine::channels::kFileSelector).invoke(method, args);
  if (answer.is_null()) co_return std::nullopt;
  if (!answer.is_string() || answer.get<std::string>().empty()) {
    throw engine::PlatformException("invalid_answer", "the image picker answered no path");
  }
  co_return QString::fromStdString(answer.get<std::string>());
}

// Nothing is thrown on to the caller for standard exceptions: the handlers note which text to
// show, and the snack bar comes after them. An exception out of onPicked takes the same way.
Task<void> AvatarPicker::pickAndCropImage(QWidget* context, ImageSource source, OnPicked onPicked) {
  QPointer<QWidget> guard(context);
  // Read before the first wait, while the context widget is known to exist.
  const QString title = AppLocalizations::of(context).text(tid::profile::choosePicture);
  std::optional<TextId> failure;
  try {
    const std::optional<QString> picked = co_await pickImage(source, title);
    if (!picked || !isShown(guard)) co_return;
    const std::optional<QString> croppedPath = co_await cropImageFile(context, *picked);
    if (!croppedPath) co_return;
    if (onPicked) {
      // The page is not checked again after the crop, so the callback must cope with a context
      // that has gone. From here on the file is the receiver's to remove.
      onPicked(*croppedPath);
    } else if (ImageCropper::isCropOutput(*croppedPath)) {
      // The file is handed on only to a taker; without one it would stay in the temp folder.
      QFile::remove(*croppedPath);
    }
    co_return;
  } catch (const engine::PlatformException& e) {
    // Platform exceptions carry a code, which is what lets a refused camera be told from other
    // failures.
    failure = isCameraAccessCode(e.code()) ? tid::profile::noCameraAccess
                                           : tid::profile::otherPictureFailure;
  } catch (const std::exception&) {
    failure = tid::profile::otherPictureFailure;
  }
  if (failure && isShown(guard)) {
    showSnackBar(context, AppLocalizations::of(context).text(*failure));
  }
}

}  // namespace varnel::ui
