#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/proc.hpp"
#include "ostrel/trash.hpp"

namespace ostrel {

// One optional database described by a descriptor file.
struct Database {
  std::string id;
  std::string name;
  std::string detail;
  std::string source;
  std::string dest;

  std::filesystem::path source_path() const;
  std::filesystem::path dest_path() const;
  bool installed() const;

  // Reads a descriptor; none without an `id` or when unreadable.
  static std::optional<Database> load(const std::filesystem::path& file);
};

namespace databases {

// OSTREL_DATABASES_DIR, else $XDG_DATA_HOME/ostrel/databases.
std::optional<std::filesystem::path> folder();

// Every *.toml descriptor of the folder, sorted by name.
std::vector<Database> load_all();
std::optional<Database> find(const std::string& id);

// Empty when the destination lies strictly inside the databases folder
// (links along it resolved); otherwise why it is refused.
std::string destination_problem(const Database& db);

// Copies the source to the destination. The old destination goes to the
// Trash first; when that fails nothing is copied.
ProcOut install(const Database& db);
std::vector<TrashResult> uninstall(const Database& db);

}  // namespace databases
}  // namespace ostrel
