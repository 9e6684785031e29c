/*
 * Keeps one sink and context per thread; each Bind saves the previous pair and restores it when
 * destroyed, so nested binds must end in reverse order.
 */
#include "util/tool_progress.hpp"

namespace vek::util::tool_progress {
namespace {
thread_local Sink tl_sink = nullptr;
thread_local void* tl_context = nullptr;
}  // namespace

Bind::Bind(Sink sink, void* context) : previous_sink_(tl_sink), previous_context_(tl_context) {
  tl_sink = sink;
  tl_context = context;
}

Bind::~Bind() {
  tl_sink = previous_sink_;
  tl_context = previous_context_;
}

void report(std::string_view text) {
  if (tl_sink) tl_sink(tl_context, text);
}

}  // namespace vek::util::tool_progress
