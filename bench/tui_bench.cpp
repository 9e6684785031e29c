// The terminal writer: building and flushing one full-screen frame over a
// long transcript, and the bytes each kind of change costs.
//
//   BM_FrameUnchanged          a frame identical to the last: build + diff only
//   BM_FrameLineChanged        one visible transcript line differs
//   BM_FrameTypedChar          one character typed into the composer
//   BM_FrameScrollPage         the transcript scrolled by a page
//   BM_FrameFullRedraw         everything written (first frame, after a resize)
//
// The screen is 200x60: 57 rows of a 100,000-line transcript (styled spans,
// some wide characters), a status row and a two-row composer with the
// cursor. Frames go into a memory sink; counter `bytes` is the output of
// one frame.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "tui/terminal.hpp"

namespace {

using namespace vek::tui;

constexpr uint16_t kWidth = 200, kHeight = 60, kTranscriptRows = 57;

const std::vector<Line>& transcript() {
  static const std::vector<Line> lines = [] {
    std::vector<Line> out;
    out.reserve(100000);
    const Style dim = Style{}.with(kDim), code = Style{}.with_fg(Color::indexed(6)),
                bold = Style{}.with(kBold).with_fg(Color::rgb(200, 120, 40));
    for (int i = 0; i < 100000; ++i) {
      switch (i % 5) {
        case 0: out.push_back(Line(std::vector<Span>{{"● ", bold}, {fmt::format("Turn {} of the session", i), {}}})); break;
        case 1: out.push_back(Line(fmt::format("  the model answered with some prose about line {} and then more words", i))); break;
        case 2: out.push_back(Line(std::vector<Span>{{"    ", {}}, {fmt::format("let value_{} = compute(x, y);", i), code}})); break;
        case 3: out.push_back(Line(fmt::format("  日本語のテキスト {} mixed with ASCII", i), dim)); break;
        default: out.push_back(Line("")); break;
      }
    }
    return out;
  }();
  return lines;
}

struct Scene {
  size_t scroll = 50000;
  std::string composer = "please refactor the frame writer";
  int changed_line = -1;  // a visible row drawn differently

  void draw(Frame& f) const {
    Buffer& b = f.buffer();
    b.render_lines(Rect{0, 0, kWidth, kTranscriptRows}, transcript(), scroll);
    if (changed_line >= 0)
      b.set_string(2, static_cast<uint16_t>(changed_line), "this line was just streamed in", Style{}.with(kItalic));
    b.set_line(0, kTranscriptRows, Line(fmt::format(" model: local  ·  scroll {}  ·  ctx 42%", scroll), Style{}.with(kReversed)), kWidth);
    b.set_string(0, kTranscriptRows + 1, "> ", Style{}.with_fg(Color::indexed(2)));
    b.set_string(2, kTranscriptRows + 1, composer, {});
    f.set_cursor(static_cast<uint16_t>(2 + composer.size()), kTranscriptRows + 1);
  }
};

void run(benchmark::State& state, const std::function<void(Scene&, int64_t)>& change) {
  transcript();
  FrameWriter w(Size{kWidth, kHeight});
  Scene scene;
  std::string out;
  w.draw([&](Frame& f) { scene.draw(f); }, out);
  size_t bytes = 0;
  int64_t i = 0;
  for (auto _ : state) {
    change(scene, i++);
    out.clear();
    w.draw([&](Frame& f) { scene.draw(f); }, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = benchmark::Counter(double(bytes) / double(std::max<int64_t>(i, 1)));
}

void BM_FrameUnchanged(benchmark::State& state) {
  run(state, [](Scene&, int64_t) {});
}
void BM_FrameLineChanged(benchmark::State& state) {
  run(state, [](Scene& s, int64_t i) { s.changed_line = i % 2 ? 20 : -1; });
}
void BM_FrameTypedChar(benchmark::State& state) {
  run(state, [](Scene& s, int64_t i) {
    if (i % 2) s.composer.pop_back();
    else s.composer.push_back('x');
  });
}
void BM_FrameScrollPage(benchmark::State& state) {
  run(state, [](Scene& s, int64_t i) { s.scroll = i % 2 ? 50000 : 50000 + kTranscriptRows; });
}
void BM_FrameFullRedraw(benchmark::State& state) {
  transcript();
  FrameWriter w(Size{kWidth, kHeight});
  Scene scene;
  std::string out;
  size_t bytes = 0;
  int64_t n = 0;
  for (auto _ : state) {
    w.invalidate();
    out.clear();
    w.draw([&](Frame& f) { scene.draw(f); }, out);
    bytes += out.size();
    ++n;
  }
  state.counters["bytes"] = benchmark::Counter(double(bytes) / double(std::max<int64_t>(n, 1)));
}

BENCHMARK(BM_FrameUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameLineChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameTypedChar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameScrollPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameFullRedraw)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
