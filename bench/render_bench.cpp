// The transcript of the full-screen REPL built from its history cells for
// one frame, over a 100,000-line conversation at 200 columns.
//
//   BM_TranscriptTail       the rows the screen's bottom 57 rows show (what a
//                           frame with automatic scrolling builds)
//   BM_TranscriptTailPage   the same scrolled up by a page
//   BM_VisualLineCount      the row estimate that sizes the scroll range
//   BM_BuildTranscriptFull  every cell rendered (what a frame would cost if
//                           it built the whole transcript; for comparison)
//
// The rows kept between frames (TranscriptCache), what the full-screen REPL
// draws from; each iteration is one frame: sync with the cells, then the
// rows of one screen.
//   BM_CachedFrameBottom    the 100,000-line conversation, following the bottom
//   BM_CachedPageUp         the same, one page further up each frame (PageUp
//                           held from the bottom to the top and round again)
//   BM_CachedLongAnswer     one answer of 100,000 lines, following the bottom
//   BM_CachedStreamDelta/N  one word appended to an answer of N lines, then
//                           the frame (its cost should not grow with N)
//   BM_CachedResize         a new width: the rows of every line counted again
//   BM_CachedLongLine/N     one answer of a single N-character line (words),
//                           following the bottom (what each keystroke's frame
//                           costs while such an answer is shown)
//   BM_CachedLongLineResize the same line at a new width (wrapped once)
//   BM_CachedLongLineStream/N one answer of a single line still streaming:
//                           500 characters appended to it, then the frame,
//                           while the line grows from N characters to N
//                           plus 1,000,000 (2,000 deltas), in rich and raw
//                           mode (what each delta's frame costs)
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "render/history.hpp"
#include "render/transcript.hpp"

namespace {

using namespace vek::render;

constexpr size_t kWidth = 200, kRows = 57;

// 100,000 transcript lines: prompts, markdown answers with code fences and
// wide characters, and tool results (collapsed and expanded diffs).
const HistoryState& history() {
  static const HistoryState h = [] {
    HistoryState s;
    size_t lines = 0;
    for (int turn = 0; lines < 100000; ++turn) {
      s.add_prompt(fmt::format("please look at item {} and explain it", turn));
      std::string answer = fmt::format("# Item {}\n", turn);
      for (int k = 0; k < 5; ++k)
        answer += fmt::format("- point {} with **bold** and `code` about 日本語 and more words here\n", k);
      answer += "```cpp\nint value = compute(x, y);\n```\n";
      s.add_model_delta(answer);
      s.replace_last_model_response(answer);
      s.add_tool_result("read", "", "Read 40 lines\nline\nline", false);
      s.add_tool_result("edit", "Edited(src/a.c)", "patched\n@@ -1,2 +1,2 @@\n-old\n+new\n ctx", false);
      lines += total_lines(std::span<const HistoryCell>(s.cells).last(4));
    }
    return s;
  }();
  return h;
}

void BM_TranscriptTail(benchmark::State& state) {
  const auto& h = history();
  for (auto _ : state) benchmark::DoNotOptimize(transcript_tail(h.cells, false, kWidth, kRows));
}
BENCHMARK(BM_TranscriptTail)->Unit(benchmark::kMicrosecond);

void BM_TranscriptTailPage(benchmark::State& state) {
  const auto& h = history();
  for (auto _ : state) benchmark::DoNotOptimize(transcript_tail(h.cells, false, kWidth, kRows, kRows));
}
BENCHMARK(BM_TranscriptTailPage)->Unit(benchmark::kMicrosecond);

void BM_VisualLineCount(benchmark::State& state) {
  const auto& h = history();
  for (auto _ : state) benchmark::DoNotOptimize(visual_line_count(h.cells, kWidth));
  state.counters["rows"] = static_cast<double>(visual_line_count(h.cells, kWidth));
  state.counters["lines"] = static_cast<double>(total_lines(h.cells));
}
BENCHMARK(BM_VisualLineCount)->Unit(benchmark::kMicrosecond);

void BM_BuildTranscriptFull(benchmark::State& state) {
  const auto& h = history();
  for (auto _ : state) benchmark::DoNotOptimize(build_transcript(h.cells, false));
}
BENCHMARK(BM_BuildTranscriptFull)->Unit(benchmark::kMillisecond);

// One answer of `lines` lines of prose (some wrap at kWidth), with a code
// fence now and then.
std::string long_answer(size_t lines) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) {
    if (i % 50 == 0) text += i % 100 == 0 ? "```cpp\n" : "```\n";
    else text += fmt::format("line {} of the answer with **bold** words and `code`{}\n", i,
                             i % 7 == 0 ? std::string(240, 'x') : std::string());
  }
  return text;
}

void frame(TranscriptCache& cache, const HistoryState& h, uint64_t first) {
  cache.sync(h.cells, false, kWidth);
  benchmark::DoNotOptimize(cache.rows(first, kRows));
}

uint64_t bottom(const TranscriptCache& cache) { return cache.total_rows() > kRows ? cache.total_rows() - kRows : 0; }

void BM_CachedFrameBottom(benchmark::State& state) {
  const auto& h = history();
  TranscriptCache cache;
  cache.sync(h.cells, false, kWidth);
  for (auto _ : state) frame(cache, h, bottom(cache));
  state.counters["rows"] = static_cast<double>(cache.total_rows());
}
BENCHMARK(BM_CachedFrameBottom)->Unit(benchmark::kMicrosecond);

void BM_CachedPageUp(benchmark::State& state) {
  const auto& h = history();
  TranscriptCache cache;
  cache.sync(h.cells, false, kWidth);
  uint64_t at = bottom(cache);
  for (auto _ : state) {
    at = at >= kRows ? at - kRows : bottom(cache);
    frame(cache, h, at);
  }
}
BENCHMARK(BM_CachedPageUp)->Unit(benchmark::kMicrosecond);

void BM_CachedLongAnswer(benchmark::State& state) {
  HistoryState h;
  h.add_prompt("write a lot");
  h.add_model_delta(long_answer(100000));
  TranscriptCache cache;
  cache.sync(h.cells, false, kWidth);
  for (auto _ : state) frame(cache, h, bottom(cache));
  state.counters["rows"] = static_cast<double>(cache.total_rows());
}
BENCHMARK(BM_CachedLongAnswer)->Unit(benchmark::kMicrosecond);

void BM_CachedStreamDelta(benchmark::State& state) {
  HistoryState h;
  h.add_prompt("write a lot");
  h.add_model_delta(long_answer(static_cast<size_t>(state.range(0))));
  TranscriptCache cache;
  cache.sync(h.cells, false, kWidth);
  size_t n = 0;
  for (auto _ : state) {
    // A line break now and then, so the open line stays short.
    h.add_model_delta(++n % 16 == 0 ? "word\n" : "word ");
    frame(cache, h, bottom(cache));
  }
}
BENCHMARK(BM_CachedStreamDelta)->Arg(200)->Arg(20000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_CachedResize(benchmark::State& state) {
  const auto& h = history();
  TranscriptCache cache;
  cache.sync(h.cells, false, kWidth);
  size_t width = kWidth;
  for (auto _ : state) {
    width = width == kWidth ? kWidth - 1 : kWidth;
    cache.sync(h.cells, false, width);
    benchmark::DoNotOptimize(cache.rows(0, kRows));
  }
}
BENCHMARK(BM_CachedResize)->Unit(benchmark::kMillisecond);

// An answer of one line of `chars` characters: words separated by spaces.
std::string long_line(size_t chars) {
  std::string text;
  text.reserve(chars);
  while (text.size() < chars) text += "lorem ipsum dolor sit amet ";
  text.resize(chars);
  return text;
}

void BM_CachedLongLine(benchmark::State& state) {
  HistoryState h;
  h.add_prompt("write one long line");
  h.add_model_delta(long_line(static_cast<size_t>(state.range(0))));
  TranscriptCache cache;
  cache.sync(h.cells, false, kWidth);
  for (auto _ : state) frame(cache, h, bottom(cache));
  state.counters["rows"] = static_cast<double>(cache.total_rows());
}
BENCHMARK(BM_CachedLongLine)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_CachedLongLineResize(benchmark::State& state) {
  HistoryState h;
  h.add_prompt("write one long line");
  h.add_model_delta(long_line(1000000));
  TranscriptCache cache;
  size_t width = kWidth;
  for (auto _ : state) {
    width = width == kWidth ? kWidth - 1 : kWidth;
    cache.sync(h.cells, false, width);
    benchmark::DoNotOptimize(cache.rows(bottom(cache), kRows));
  }
}
BENCHMARK(BM_CachedLongLineResize)->Unit(benchmark::kMillisecond);

void BM_CachedLongLineStream(benchmark::State& state) {
  const size_t start = static_cast<size_t>(state.range(0));
  const bool raw = state.range(1) != 0;
  const std::string delta = long_line(500);
  HistoryState h;
  TranscriptCache cache;
  size_t deltas = 0;
  auto restart = [&] {
    h = HistoryState{};
    h.add_prompt("write one long line");
    h.add_model_delta(long_line(start));
    cache = TranscriptCache{};
    cache.sync(h.cells, raw, kWidth);
    deltas = 0;
  };
  restart();
  for (auto _ : state) {
    if (deltas == 2000) {
      state.PauseTiming();
      restart();
      state.ResumeTiming();
    }
    h.add_model_delta(delta);
    ++deltas;
    cache.sync(h.cells, raw, kWidth);
    benchmark::DoNotOptimize(cache.rows(bottom(cache), kRows));
  }
}
BENCHMARK(BM_CachedLongLineStream)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1000000, 0})
    ->ArgNames({"start", "raw"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
