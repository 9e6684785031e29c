// The agent's search and shell tools against the programs they wrap, each
// pair timed in the same iteration so both see the same machine state:
//
//   BM_GrepToolVsRg     the grep tool (default page of 250) against `rg
//                       PATTERN ROOT` over a tree of 100,000 files
//   BM_CodeSearchVsRg   the code_search tool against `rg -i -e A|B ROOT`
//   BM_BashToolVsBash   the bash tool running `true` against `bash -c true`
//   BM_McpEventStream   an MCP server's 50 MB event stream (one event) read
//                       in 16 KiB pieces as the HTTP transport reads it,
//                       against splitting the whole text at once
//
// Counters: the median-friendly per-iteration times of both sides and their
// ratio (tool / program) or difference (tool - program). The tree is made
// once under $TMPDIR/vek_tools_bench and kept for later runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/read_bandwidth.hpp"
#include "mcp/protocol.hpp"
#include "tool/bash.hpp"
#include "search/grep_tool.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDirs = 1000, kFilesPerDir = 100;

// 100,000 small source-like files; one line in every 50th file holds the
// word the benchmarks look for.
const fs::path& tree() {
  static const fs::path root = [] {
    const char* tmp = std::getenv("TMPDIR");
    fs::path r = fs::path(tmp && *tmp ? tmp : "/tmp") / "vek_tools_bench";
    if (fs::exists(r / "done")) return r;
    fs::remove_all(r);
    int n = 0;
    for (int d = 0; d < kDirs; ++d) {
      const fs::path dir = r / fmt::format("pkg{:04}", d);
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f, ++n) {
        std::ofstream out(dir / fmt::format("mod{:03}.c", f));
        for (int line = 0; line < 30; ++line)
          out << fmt::format("static int value_{}_{} = {};  /* plain text line */\n", n, line, line * 7);
        if (n % 50 == 0) out << "int handle_retry_loop(void) { return 0; }\n";
      }
    }
    std::ofstream(r / "done") << "ok\n";
    return r;
  }();
  return root;
}

double run_ms(const std::vector<std::string>& argv) {
  vek::util::ProcessSpec spec;
  spec.argv = argv;
  const auto t0 = Clock::now();
  auto ran = vek::util::run_process(spec);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!ran) std::abort();
  benchmark::DoNotOptimize(ran->out.data());
  return ms;
}

template <class Tool>
double tool_ms(const Tool& tool, const nlohmann::json& input, const fs::path& workdir) {
  const auto t0 = Clock::now();
  auto out = tool.call(input, workdir);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  benchmark::DoNotOptimize(out.text.data());
  return ms;
}

void report(benchmark::State& state, double program_total, double tool_total, bool as_ratio) {
  const double n = static_cast<double>(state.iterations());
  state.counters["program_ms"] = program_total / n;
  state.counters["tool_ms"] = tool_total / n;
  if (as_ratio) {
    state.counters["ratio"] = tool_total / program_total;
  } else {
    state.counters["added_ms"] = (tool_total - program_total) / n;
  }
}

void BM_GrepToolVsRg(benchmark::State& state) {
  const fs::path& root = tree();
  const vek::tool::grep::GrepTool tool;
  double rg = 0, ours = 0;
  for (auto _ : state) {
    rg += run_ms({"rg", "-e", "handle_retry", root.string()});
    ours += tool_ms(tool, {{"pattern", "handle_retry"}}, root);
  }
  report(state, rg, ours, true);
}

void BM_CodeSearchVsRg(benchmark::State& state) {
  const fs::path& root = tree();
  const vek::tool::grep::CodeSearchTool tool;
  double rg = 0, ours = 0;
  for (auto _ : state) {
    rg += run_ms({"rg", "-i", "-e", "where|retry|handled", root.string()});
    ours += tool_ms(tool, {{"query", "where is the retry handled"}}, root);
  }
  report(state, rg, ours, true);
}

void BM_BashToolVsBash(benchmark::State& state) {
  const vek::tool::bash::BashTool tool;
  const fs::path cwd = fs::temp_directory_path();
  double direct = 0, ours = 0;
  for (auto _ : state) {
    direct += run_ms({"bash", "-c", "true"});
    ours += tool_ms(tool, {{"command", "true"}}, cwd);
  }
  report(state, direct, ours, false);
}

void BM_McpEventStream(benchmark::State& state) {
  const std::string stream = "data: {\"id\":1,\"result\":{\"text\":\"" + std::string(50u << 20, 'x') + "\"}}\n\n";
  constexpr size_t kPiece = 16 << 10;
  double whole = 0, pieces = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto all = vek::mcp::sse::data_events(stream);
    benchmark::DoNotOptimize(all.data());
    auto t1 = Clock::now();
    std::string buffer;
    size_t scanned = 0;
    size_t events = 0;
    for (size_t at = 0; at < stream.size(); at += kPiece) {
      buffer.append(stream, at, kPiece);
      events += vek::mcp::sse::take_events(buffer, &scanned).size();
    }
    auto t2 = Clock::now();
    if (events != 1) std::abort();
    whole += std::chrono::duration<double, std::milli>(t1 - t0).count();
    pieces += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  report(state, whole, pieces, true);
}

}  // namespace

BENCHMARK(BM_GrepToolVsRg)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->Iterations(5);
BENCHMARK(BM_CodeSearchVsRg)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->Iterations(5);
BENCHMARK(BM_BashToolVsBash)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->Iterations(50);
BENCHMARK(BM_McpEventStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->Iterations(2);

int main(int argc, char** argv) {
  benchmark::AddCustomContext("cpu", vnxp::bench::cpu_name());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
