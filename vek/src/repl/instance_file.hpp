#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Every interactive session announces itself with one small YAML file in
// ~/.vek/instances, named after its process id, so that other programs (and
// other vek processes) can see which sessions run with which provider, model
// and working folder. Every registration also removes the files of processes
// that no longer exist. Nothing here ever fails a run: all file errors are
// ignored.
namespace vek::repl::session_instance {

// The content of one instance file, in the file's key order.
struct InstanceInfo {
  uint32_t pid = 0;
  std::string provider;
  std::string model;
  std::string backend;
  uint16_t port = 0;
  std::string workdir;
  uint64_t started_at = 0;  // seconds since the Unix epoch

  bool operator==(const InstanceInfo&) const = default;
};

// <home>/.vek/instances, or ./.vek/instances when the home folder is unknown.
std::filesystem::path instances_dir();
// instances_dir()/"<pid>.yaml" for this process.
std::filesystem::path own_path();

// Creates the folder, prunes the files of processes that no longer exist and
// writes this process's file. Values are written as YAML scalars, quoted and
// escaped where they would not read back as the same text.
void register_(std::string_view provider, std::string_view model, std::string_view backend, uint16_t port,
               std::string_view workdir);
// Removes this process's file.
void deregister();

// The file text for one instance.
std::string render(const InstanceInfo& info);
// Reads an instance file's text back; nothing when it is not one.
std::optional<InstanceInfo> parse(std::string_view text);

// The process id a file stem names, when it is a signed 32-bit decimal
// (optional sign, digits only) greater than zero. Zero and negative numbers
// address process groups, not a process, so they never name one.
std::optional<int> pid_of_stem(std::string_view stem);
// Whether a process with this id exists. A process that exists but may not
// be signalled (another user's) counts as existing.
bool process_exists(int pid);

}  // namespace vek::repl::session_instance
