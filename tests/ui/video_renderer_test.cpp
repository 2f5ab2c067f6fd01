// The video renderer: aspect-fit on black, mirroring for the local preview, black without a
// frame or with the track switched off.
#include "ui/widgets/video_renderer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>

#include "engine/texture_registry.h"
#include "support/async_test.h"

namespace varnel::ui {
namespace {

QString artifact(const QString& name) {
  QDir().mkpath(VARNEL_TEST_ARTIFACTS_DIR);
  return QString(VARNEL_TEST_ARTIFACTS_DIR) + "/" + name;
}

// 320×240: red left half, blue right half.
QImage twoColourFrame() {
  QImage frame(320, 240, QImage::Format_RGB32);
  QPainter p(&frame);
  p.fillRect(0, 0, 160, 240, Qt::red);
  p.fillRect(160, 0, 160, 240, Qt::blue);
  return frame;
}

class FakeTrack : public service::MediaStreamTrack {
 public:
  explicit FakeTrack(std::string id) : m_id(std::move(id)) {}
  std::string id() const override { return m_id; }
  std::string kind() const override { return "video"; }
  bool enabled() const override { return m_enabled; }
  void setEnabled(bool e) override { m_enabled = e; }

 private:
  std::string m_id;
  bool m_enabled = true;
};

class FakeStream : public service::MediaStream {
 public:
  explicit FakeStream(std::shared_ptr<service::MediaStreamTrack> video) : m_video(video) {}
  std::string id() const override { return "stream"; }
  std::vector<std::shared_ptr<service::MediaStreamTrack>> getTracks() const override {
    return {m_video};
  }
  std::vector<std::shared_ptr<service::MediaStreamTrack>> getAudioTracks() const override {
    return {};
  }
  std::vector<std::shared_ptr<service::MediaStreamTrack>> getVideoTracks() const override {
    return {m_video};
  }
  Task<void> dispose() override { co_return; }

 private:
  std::shared_ptr<service::MediaStreamTrack> m_video;
};

QColor at(const QImage& shot, int x, int y) { return shot.pixelColor(x, y); }

}  // namespace

TEST(VideoRenderer, FitsTheFrameOnBlackMirrorsOnRequestAndGoesBlackWithoutFrameOrWhenOff) {
  auto& registry = engine::TextureRegistry::instance();
  const std::string id = "renderer-test-track";
  VideoRenderer renderer;
  renderer.resize(400, 400);
  renderer.setTrackId(id);
  renderer.show();
  test::drainEvents();

  // No frame yet: black everywhere.
  QImage shot = renderer.grab().toImage();
  EXPECT_EQ(at(shot, 200, 200), QColor(Qt::black));
  EXPECT_TRUE(renderer.frameRect().isEmpty());

  // 4:3 in a square: full width, 300 high, centred; black bars above and below.
  registry.publish(id, twoColourFrame());
  test::drainEvents();
  EXPECT_EQ(renderer.frameRect(), QRect(0, 50, 400, 300));
  shot = renderer.grab().toImage();
  EXPECT_TRUE(shot.save(artifact("video_renderer_fit.png")));
  EXPECT_EQ(at(shot, 200, 20), QColor(Qt::black));
  EXPECT_EQ(at(shot, 200, 380), QColor(Qt::black));
  EXPECT_EQ(at(shot, 50, 200), QColor(Qt::red));
  EXPECT_EQ(at(shot, 350, 200), QColor(Qt::blue));

  // The local preview is mirrored like a looking glass.
  renderer.setMirrored(true);
  shot = renderer.grab().toImage();
  EXPECT_TRUE(shot.save(artifact("video_renderer_mirrored.png")));
  EXPECT_EQ(at(shot, 50, 200), QColor(Qt::blue));
  EXPECT_EQ(at(shot, 350, 200), QColor(Qt::red));

  // A wide widget gets bars at the sides.
  renderer.setMirrored(false);
  renderer.resize(800, 300);
  EXPECT_EQ(renderer.frameRect(), QRect(200, 0, 400, 300));

  // A cleared frame shows black again.
  registry.clear(id);
  test::drainEvents();
  shot = renderer.grab().toImage();
  EXPECT_EQ(at(shot, 400, 150), QColor(Qt::black));

  // Through a stream: its video track is shown, and a switched-off track shows black.
  auto track = std::make_shared<FakeTrack>(id);
  renderer.setStream(std::make_shared<FakeStream>(track));
  registry.publish(id, twoColourFrame());
  test::drainEvents();
  EXPECT_EQ(renderer.trackId(), id);
  EXPECT_FALSE(renderer.frameRect().isEmpty());
  track->setEnabled(false);
  shot = renderer.grab().toImage();
  EXPECT_TRUE(shot.save(artifact("video_renderer_off.png")));
  EXPECT_EQ(at(shot, 300, 150), QColor(Qt::black));
  renderer.setStream(nullptr);
  EXPECT_TRUE(renderer.trackId().empty());
  registry.clear(id);
  test::drainEvents();
}

// A peer whose camera is off sends black pictures: the remote tile shows a person in a circle
// instead; the own (mirrored) preview stays black.
TEST(VideoRenderer, ABlackRemotePictureShowsThePerson) {
  auto& registry = engine::TextureRegistry::instance();
  const std::string id = "renderer-camera-off";
  VideoRenderer renderer;
  renderer.resize(400, 300);
  renderer.setTrackId(id);
  renderer.show();
  QImage black(320, 240, QImage::Format_RGB32);
  black.fill(Qt::black);
  registry.publish(id, black);
  test::drainEvents();
  QImage shot = renderer.grab().toImage();
  EXPECT_TRUE(shot.save(artifact("video_renderer_camera_off.png")));
  EXPECT_NE(at(shot, 200, 150), QColor(Qt::black)) << "the circle in the middle";
  EXPECT_EQ(at(shot, 60, 20), QColor(Qt::black));
  renderer.setMirrored(true);
  shot = renderer.grab().toImage();
  EXPECT_EQ(at(shot, 200, 150), QColor(Qt::black));
  registry.clear(id);
  test::drainEvents();
}

}  // namespace varnel::ui
