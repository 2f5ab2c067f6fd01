// Decoding one camera frame in the host's code scanner, which runs on the UI thread at most once
// every 150 ms while the scanner is shown: what it costs tells how much of that time the window
// is not answering. Frames without a code are the common case (the user is still aiming) and
// the dearest one, since the decoder searches the whole picture before giving up.
// Run e.g.  bench_code_scanner --benchmark_repetitions=3
#include "host/services/code_scanner.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <cstring>
#include <random>

namespace {

// A textured grey picture, roughly what a camera sees of a desk: edges everywhere, no code.
QImage cameraLikeFrame(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  std::mt19937 rng(7);
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const int v = ((x / 7 + y / 9) % 3) * 60 + static_cast<int>(rng() % 40);
      line[x] = qRgb(v, v, v);
    }
  }
  return image;
}

void BM_DecodeFrameWithoutCode(benchmark::State& state) {
  const QImage frame = cameraLikeFrame(static_cast<int>(state.range(0)),
                                       static_cast<int>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(varnel::host::decodeCodes(frame));
  }
}
BENCHMARK(BM_DecodeFrameWithoutCode)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

// Every camera frame is turned into a picture for the preview on the UI thread; cameras commonly
// deliver NV12 or YUYV. A frame keeps its converted picture, so every round makes a new frame.
QVideoFrame grayCameraFrame(int width, int height, QVideoFrameFormat::PixelFormat format) {
  QVideoFrame frame(QVideoFrameFormat(QSize(width, height), format));
  if (!frame.map(QVideoFrame::WriteOnly)) return {};
  for (int plane = 0; plane < frame.planeCount(); ++plane) {
    std::memset(frame.bits(plane), 0x80, static_cast<size_t>(frame.mappedBytes(plane)));
  }
  frame.unmap();
  return frame;
}

void BM_CameraFrameToPicture(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const auto format = static_cast<QVideoFrameFormat::PixelFormat>(state.range(2));
  for (auto _ : state) {
    state.PauseTiming();
    QVideoFrame frame = grayCameraFrame(width, height, format);
    state.ResumeTiming();
    const QImage picture = frame.toImage();
    if (picture.isNull()) {
      state.SkipWithError("no picture from the frame");
      return;
    }
    benchmark::DoNotOptimize(picture);
  }
}
BENCHMARK(BM_CameraFrameToPicture)
    ->Args({1280, 720, QVideoFrameFormat::Format_NV12})
    ->Args({1920, 1080, QVideoFrameFormat::Format_NV12})
    ->Args({1280, 720, QVideoFrameFormat::Format_YUYV})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
