/*
 * Shows a user's picture cut to a circle, or initials on a coloured disc while there is none.
 * refresh() combines the avatar URL, server URL, signed-in user and vault lock into one key, and a
 * changed key drops the old picture and moves the subscription to the new bytes. takeBytes()
 * decodes what arrives into m_image, and paintEvent() chooses between picture and initials by
 * whether that is null.
 */
#include "ui/widgets/user_avatar.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "ui/widgets/image_cropper.h"

namespace varnel::ui {

namespace {

// The bytes come from the server: the declared size is checked before anything is decoded, and
// the picture is decoded no larger than the circle needs, so a small file that unpacks into a
// huge bitmap cannot take the memory of every avatar that shows it.
QImage decodeForCircle(const Bytes& bytes, int side) {
  // fromRawData() does not copy, so the bytes must outlive the buffer and the reader; all of them
  // end with this call.
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return {};
  // Both sides are limited as well as the area, and the product is widened to 64 bits so that it
  // cannot overflow an int.
  if (size.width() > ImageCropper::kMaxSourceSide || size.height() > ImageCropper::kMaxSourceSide ||
      qint64(size.width()) * size.height() > ImageCropper::kMaxSourcePixels) {
    return {};
  }
  // Cover: the shorter side fills the circle; a picture already that small is not enlarged.
  const int shorter = std::min(size.width(), size.height());
  if (shorter > side) {
    // One factor for both sides keeps the proportions: 400 by 200 for a side of 80 becomes 160 by
    // 80.
    const auto along = [&](int length) {
      return std::max(1, int(std::lround(double(length) * side / shorter)));
    };
    reader.setScaledSize(QSize(along(size.width()), along(size.height())));
  }
  return reader.read();
}

}  // namespace

UserAvatar::UserAvatar(ProviderContainer& container, std::optional<std::string> avatarUrl,
                       QString name, double radius, QWidget* parent)
    : QWidget(parent),
      m_container(container),
      m_avatarUrl(std::move(avatarUrl)),
      m_name(std::move(name)),
      m_radius(radius),
      m_theme(currentTheme(container)),
      m_themeWatch(container, [this] {
        m_theme = currentTheme(m_container);
        update();
      }) {
  setObjectName("userAvatar");
  // Rounded up so that a fractional radius still fits: 20.3 gives a side of 41.
  const int side = static_cast<int>(std::ceil(2 * radius));
  setFixedSize(side, side);
  m_authSub =
      container.listen(authProvider, [this](const AuthState&, const AuthState&) { refresh(); });
  m_lockSub = container.listen(vaultLockedProvider, [this](bool, bool) { refresh(); });
  m_serverSub = container.listen(serverUrlProvider,
                                 [this](const std::string&, const std::string&) { refresh(); });
  refresh();
}

// The callbacks capture this, so every subscription is closed before the members go.
UserAvatar::~UserAvatar() {
  m_bytesSub.close();
  m_authSub.close();
  m_lockSub.close();
  m_serverSub.close();
  m_themeWatch.close();
}

QString UserAvatar::initialsFor(const QString& name) {
  if (name.isEmpty()) return QStringLiteral("?");
  const QStringList parts = name.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  // A single part gives "BO" for "bo"; "anna maria lee" has three and gives "AM".
  if (parts.size() < 2) return (name.size() == 1 ? name.left(1) : name.left(2)).toUpper();
  return (parts[0].left(1) + parts[1].left(1)).toUpper();
}

void UserAvatar::setUser(std::optional<std::string> avatarUrl, QString name) {
  m_avatarUrl = std::move(avatarUrl);
  m_name = std::move(name);
  refresh();
  // refresh() returns early when the key is unchanged, yet a new name may change the initials.
  update();
}

QSize UserAvatar::sizeHint() const { return size(); }

void UserAvatar::refresh() {
  const AuthState auth = m_container.read(authProvider);
  std::optional<AvatarKey> key;
  // Without a key nothing is loaded: a locked vault, no signed-in user, or a missing or empty URL
  // each lead to the initials.
  if (!m_container.read(vaultLockedProvider) && auth.userId && m_avatarUrl &&
      !m_avatarUrl->empty()) {
    key = AvatarKey{*m_avatarUrl, m_container.read(serverUrlProvider), *auth.userId};
  }
  // The listeners also fire for changes that leave the key alone, such as another field of the
  // auth state; the picture and its subscription are then kept.
  if (key == m_key) return;
  m_key = key;
  // Dropped before the new bytes arrive, so the old key's picture is not shown under the new one.
  m_image = QPixmap();
  if (!key) {
    m_bytesSub.close();
    update();
    return;
  }
  const auto member = avatarBytesProvider(*key);
  // Subscribe before reading: the subscription keeps the auto-disposed value alive.
  m_bytesSub = m_container.listen(
      member, [this](const AsyncValue<std::optional<Bytes>>&,
                     const AsyncValue<std::optional<Bytes>>& next) { takeBytes(next); });
  // Takes a value that is already there; the listener handles later changes.
  takeBytes(m_container.read(member));
}

void UserAvatar::takeBytes(const AsyncValue<std::optional<Bytes>>& value) {
  // While loading, on an error, without bytes or when decoding fails, the image stays null and the
  // initials show.
  m_image = QPixmap();
  if (value.hasValue() && value.value()) {
    // Device pixels, so the picture stays sharp on scaled screens: radius 20 at ratio 2 decodes
    // for a side of 80.
    const int side = static_cast<int>(std::ceil(2 * m_radius * devicePixelRatioF()));
    const QImage decoded = decodeForCircle(*value.value(), std::max(side, 1));
    if (!decoded.isNull()) m_image = QPixmap::fromImage(decoded);
  }
  update();
}

void UserAvatar::paintEvent(QPaintEvent*) {
  const ColorScheme& cs = m_theme.colorScheme;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const double d = 2 * m_radius;
  const QRectF circle((width() - d) / 2, (height() - d) / 2, d, d);
  QPainterPath clip;
  clip.addEllipse(circle);
  p.setPen(Qt::NoPen);
  // A container colour of 0 counts as unset and falls back to the primary colour. The disc is
  // filled under a picture too, and shows through its transparent parts.
  p.setBrush(toQColor(cs.primaryContainer != 0 ? cs.primaryContainer : cs.primary));
  p.drawPath(clip);
  if (!m_image.isNull()) {
    // Cover: the shorter side fills the circle, the longer one is cut evenly.
    const QSizeF src = m_image.size();
    // For a circle of 40, an 80 by 40 picture gets max(0.5, 1) = 1 and loses 20 at the left and
    // right.
    const double scale = std::max(d / src.width(), d / src.height());
    const QSizeF drawn(src.width() * scale, src.height() * scale);
    const QRectF target(circle.center().x() - drawn.width() / 2,
                        circle.center().y() - drawn.height() / 2, drawn.width(), drawn.height());
    p.setClipPath(clip);
    p.drawPixmap(target, m_image, QRectF(QPointF(0, 0), src));
    return;
  }
  QFont f = font();
  // The text scales with the circle: radius 20 gives 12 pixels. The minimum of 1 is needed because
  // Qt rejects a pixel size of 0.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(0.6 * m_radius))));
  f.setWeight(QFont::Bold);
  p.setFont(f);
  p.setPen(toQColor(cs.onPrimaryContainer != 0 ? cs.onPrimaryContainer : cs.onPrimary));
  p.drawText(circle, Qt::AlignCenter, initials());
}

}  // namespace varnel::ui
