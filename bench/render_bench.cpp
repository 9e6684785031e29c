// The transcript of the full-screen REPL built from its history cells for
// one frame, over a 100,000-line conversation at 200 columns.
//
//   BM_TranscriptTail       the rows the screen's bottom 57 rows show (what a
//                           frame with automatic scrolling builds)
//   BM_TranscriptTailPage   the same scrolled up by a page
//   BM_VisualLineCount      the row estimate that sizes the scroll range
//   BM_BuildTranscriptFull  every cell rendered (what a frame would cost if
//                           it built the whole transcript; for comparison)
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

}  // namespace

BENCHMARK_MAIN();
