// The safetensors files of a model folder, shared by the verbs that read a
// whole folder.
#pragma once

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vnxt {

// The folder's *.safetensors files in name order; at least one, at most
// 4096.
inline std::vector<std::filesystem::path> safetensors_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) throw std::runtime_error("cannot list " + dir.string() + ": " + ec.message());
  for (const std::filesystem::directory_entry& e : it) {
    if (e.path().extension() != ".safetensors") continue;
    if (files.size() == 4096) throw std::runtime_error(dir.string() + " holds more than 4096 safetensors files");
    files.push_back(e.path());
  }
  if (files.empty()) throw std::runtime_error(dir.string() + " holds no .safetensors file");
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace vnxt
