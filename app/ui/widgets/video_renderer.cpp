#include "ui/widgets/video_renderer.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "engine/texture_registry.h"
#include "ui/widgets/icons.h"

namespace varnel::ui {

namespace {

const QColor kCameraOffCircle(0x3C, 0x3C, 0x44);
const QColor kCameraOffInk(0xC8, 0xC8, 0xD0);

// A picture without anything in it: every one of 64 points across it is nearly black.
bool looksBlack(const QImage& frame) {
  if (frame.isNull()) return false;
  constexpr int kGrid = 8;
  constexpr int kDark = 24;
  for (int gy = 0; gy < kGrid; ++gy) {
    for (int gx = 0; gx < kGrid; ++gx) {
      const QRgb px = frame.pixel((2 * gx + 1) * frame.width() / (2 * kGrid),
                                  (2 * gy + 1) * frame.height() / (2 * kGrid));
      if (qGray(px) > kDark) return false;
    }
  }
  return true;
}

}  // namespace

VideoRenderer::VideoRenderer(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(64, 48);
}

VideoRenderer::~VideoRenderer() {
  if (m_listener) engine::TextureRegistry::instance().removeListener(m_listener);
}

void VideoRenderer::setStream(std::shared_ptr<service::MediaStream> stream) {
  m_stream = std::move(stream);
  m_track.reset();
  if (m_stream) {
    auto video = m_stream->getVideoTracks();
    if (!video.empty()) m_track = video.front();
  }
  m_trackId = m_track ? m_track->id() : std::string();
  listen();
}

void VideoRenderer::setTrackId(const std::string& id) {
  m_stream.reset();
  m_track.reset();
  m_trackId = id;
  listen();
}

void VideoRenderer::setMirrored(bool mirrored) {
  if (mirrored == m_mirrored) return;
  m_mirrored = mirrored;
  update();
}

void VideoRenderer::setCover(bool cover) {
  if (cover == m_cover) return;
  m_cover = cover;
  update();
}

void VideoRenderer::setCornerRadius(double radius) {
  if (radius == m_cornerRadius) return;
  m_cornerRadius = radius;
  // Rounded corners leave pixels unpainted, so the widget is no longer opaque.
  setAttribute(Qt::WA_OpaquePaintEvent, radius <= 0);
  update();
}

void VideoRenderer::listen() {
  auto& registry = engine::TextureRegistry::instance();
  if (m_listener) registry.removeListener(m_listener);
  m_listener = 0;
  if (!m_trackId.empty()) m_listener = registry.addListener(m_trackId, [this] { update(); });
  update();
}

QRect VideoRenderer::frameRect() const {
  if (m_trackId.empty() || (m_track && !m_track->enabled())) return {};
  const QImage frame = engine::TextureRegistry::instance().frame(m_trackId);
  if (frame.isNull()) return {};
  QSize fitted =
      frame.size().scaled(size(), m_cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
  return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void VideoRenderer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (m_cornerRadius > 0) {
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), m_cornerRadius, m_cornerRadius);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(clip);
  }
  painter.fillRect(rect(), Qt::black);
  const QRect target = frameRect();
  if (target.isEmpty()) return;
  QImage frame = engine::TextureRegistry::instance().frame(m_trackId);
  if (m_mirrored) frame = frame.mirrored(true, false);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, frame);
  // A peer who turned the camera off sends black pictures: the person is shown instead of a
  // black box that looks like a fault. The own preview (mirrored) stays as it is.
  if (!m_mirrored && looksBlack(frame)) {
    const double d = std::min(target.width(), target.height()) / 3.0;
    const QRectF circle(target.center().x() - d / 2, target.center().y() - d / 2, d, d);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kCameraOffCircle);
    painter.drawEllipse(circle);
    paintIcon(painter, Icon::person, circle.adjusted(d / 5, d / 5, -d / 5, -d / 5),
              kCameraOffInk);
  }
}

}  // namespace varnel::ui
