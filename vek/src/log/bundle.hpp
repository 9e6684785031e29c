#pragma once

#include <filesystem>
#include <string_view>

#include "error/error.hpp"

namespace vek::log::bundle {

// Packs the event log of one session into
// <home>/.vek/exports/trace-bundle-<seconds>.zip: one deflated entry
// "<id>.jsonl" holding the log byte for byte. The bundle holds a session
// transcript, so it is written 0600 in a 0700 folder. Returns the path.
Result<std::filesystem::path> export_trace_bundle(std::string_view session_id);

}  // namespace vek::log::bundle
