// The texture registry: frames from any thread, listeners told on the main thread, once per
// burst, and cleared ids forgotten.
#include "engine/texture_registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/async_test.h"

using varnel::engine::TextureRegistry;

TEST(TextureRegistry, FramesFromAStreamingThreadReachMainThreadListenersOncePerBurst) {
  auto& registry = TextureRegistry::instance();
  const std::string id = "registry-test";
  int told = 0;
  std::thread::id toldOn;
  const int handle = registry.addListener(id, [&] {
    ++told;
    toldOn = std::this_thread::get_id();
  });
  int others = 0;
  const int other = registry.addListener("registry-other", [&] { ++others; });

  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) {
      QImage frame(4, 3, QImage::Format_RGB32);
      frame.fill(i);
      registry.publish(id, frame);
    }
  });
  producer.join();
  EXPECT_EQ(told, 0);  // nobody is called from the producing thread
  varnel::test::drainEvents();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(toldOn, std::this_thread::get_id());
  EXPECT_EQ(others, 0);
  EXPECT_EQ(registry.frameCount(id), 50u);
  EXPECT_EQ(registry.frame(id).pixel(0, 0) & 0xffffff, 49u);

  registry.clear(id);
  varnel::test::drainEvents();
  EXPECT_EQ(told, 2);
  EXPECT_FALSE(registry.hasFrame(id));
  EXPECT_EQ(registry.frameCount(id), 0u);  // forgotten
  registry.clear(id);                      // nothing to clear: nobody is told
  varnel::test::drainEvents();
  EXPECT_EQ(told, 2);

  // A listener that removes itself while being told.
  int once = 0;
  int self = 0;
  self = registry.addListener(id, [&] {
    ++once;
    registry.removeListener(self);
  });
  registry.publish(id, QImage(2, 2, QImage::Format_RGB32));
  varnel::test::drainEvents();
  registry.publish(id, QImage(2, 2, QImage::Format_RGB32));
  varnel::test::drainEvents();
  EXPECT_EQ(once, 1);
  registry.removeListener(handle);
  registry.removeListener(other);
  registry.clear(id);
  varnel::test::drainEvents();
}
