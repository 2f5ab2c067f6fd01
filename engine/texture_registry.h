#pragma once
// The process-wide table of video frames: the host's WebRTC service publishes the newest frame
// of every local and remote video track under the track's id, and App's renderers show it. Frames
// may be published from any thread; listeners are always told on the main (Qt) thread, at most
// once per id for any number of frames published in between.
#include <QImage>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace varnel::engine {

class TextureRegistry {
 public:
  static TextureRegistry& instance();

  // Replaces the frame of `id` (a null image clears it). Thread-safe.
  void publish(const std::string& id, QImage frame);
  void clear(const std::string& id) { publish(id, QImage()); }

  // The newest frame of `id`, or a null image.
  QImage frame(const std::string& id) const;
  bool hasFrame(const std::string& id) const { return !frame(id).isNull(); }
  // How many frames were published under `id` so far (0 when none); clearing does not count.
  uint64_t frameCount(const std::string& id) const;

  // Calls onChange(id) on the main thread after the frame of `id` changed. Returns a handle for
  // removeListener. Listeners are added and removed on the main thread only.
  int addListener(std::string id, std::function<void()> onChange);
  void removeListener(int handle);

  TextureRegistry(const TextureRegistry&) = delete;
  TextureRegistry& operator=(const TextureRegistry&) = delete;

 private:
  TextureRegistry() = default;
  void notify(const std::string& id);

  struct Entry {
    QImage frame;
    uint64_t count = 0;
  };
  mutable std::mutex m_mutex;
  std::map<std::string, Entry> m_frames;
  std::set<std::string> m_pending;  // ids whose change is queued to the main thread

  // Main thread only.
  struct Listener {
    std::string id;
    std::function<void()> onChange;
  };
  std::map<int, Listener> m_listeners;
  int m_nextListener = 1;
};

}  // namespace varnel::engine
