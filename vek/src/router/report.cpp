/*
 * Replaces control bytes in each router message, then hands it to the installed sink or to
 * standard error.
 */
#include "router/report.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace vek::router {
namespace {

std::mutex g_mutex;
ReportSink g_sink;

std::string shown(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 && c != '\n') || u == 0x7f ? '?' : c;
  }
  return out;
}

}  // namespace

ReportSink set_report_sink(ReportSink sink) {
  std::lock_guard l(g_mutex);
  std::swap(g_sink, sink);
  return sink;
}

void report(std::string_view line) {
  std::string text = shown(line);
  std::lock_guard l(g_mutex);
  if (g_sink) {
    // Runs with the lock held, so a sink that calls report or set_report_sink would lock g_mutex
    // twice.
    g_sink(text);
    return;
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace vek::router
