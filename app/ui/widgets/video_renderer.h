#pragma once
// Shows the newest frame of a video track from the texture registry: fitted into the widget with
// its aspect ratio kept, on black, optionally mirrored (the local preview), and black while there
// is no frame or the track is switched off.
#include <QWidget>
#include <memory>
#include <string>

#include "calls/webrtc.h"

namespace varnel::ui {

class VideoRenderer : public QWidget {
 public:
  explicit VideoRenderer(QWidget* parent = nullptr);
  ~VideoRenderer() override;

  // Shows the stream's first video track; a stream without one (or none) shows black.
  void setStream(std::shared_ptr<service::MediaStream> stream);
  // Shows the frames published under this id.
  void setTrackId(const std::string& id);
  const std::string& trackId() const { return m_trackId; }

  void setMirrored(bool mirrored);
  bool mirrored() const { return m_mirrored; }

  // Fills the whole widget with the frame, cutting off what lies outside, instead of fitting it.
  void setCover(bool cover);
  bool cover() const { return m_cover; }
  // Rounds the corners of the drawn area (0: square); outside them the widget stays unpainted.
  void setCornerRadius(double radius);

  // Where the current frame is drawn; empty while the renderer shows black.
  QRect frameRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void listen();

  std::shared_ptr<service::MediaStream> m_stream;
  std::shared_ptr<service::MediaStreamTrack> m_track;
  std::string m_trackId;
  int m_listener = 0;
  bool m_mirrored = false;
  bool m_cover = false;
  double m_cornerRadius = 0;
};

}  // namespace varnel::ui
