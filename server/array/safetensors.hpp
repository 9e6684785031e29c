// Reading and writing safetensors files as arrays.
//
// Loaded arrays point into a private memory mapping of the file, so loading
// is cheap and memory grows only as tensors are read. Every header entry is
// checked (dtype name, shape, offsets inside the data region, byte count
// matching the shape) before any data is touched.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "server/array/array.hpp"

namespace vnxp::mx {

using SafetensorsLoad =
    std::pair<std::unordered_map<std::string, array>, std::unordered_map<std::string, std::string>>;

// Throws std::runtime_error for a missing, truncated or malformed file.
SafetensorsLoad load_safetensors(const std::string& path);

// Whether a file mapped by load_safetensors, and still in use, lost pages
// after loading (truncated or unreadable on disk): those pages now read as
// zeros, so what is computed from its tensors is wrong. A file cut shorter
// is seen as soon as it is, before any lost page is read.
bool mapped_files_damaged();

// Writes the arrays (sorted by name) and the string metadata; throws
// std::runtime_error when the file cannot be written or a dtype has no
// safetensors name.
void save_safetensors(const std::string& path, const std::unordered_map<std::string, array>& arrays,
                      const std::unordered_map<std::string, std::string>& metadata = {});

}  // namespace vnxp::mx
