#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ostrel/proc.hpp"

namespace ostrel {

// One released entry of the source project's model catalog.
struct CatalogModel {
  std::string slug;
  std::string name;
  std::string repo;
  std::string size;
  bool operator==(const CatalogModel&) const = default;
};

namespace model_catalog {

// The install-models folder: a sibling of the project folder, or, when
// there is none, the project's own "install-models" folder if it has one.
std::string install_models_dir(const std::string& project_dir);

// Released entries (release = "yes") below <install-models>/catalog, sorted
// by name (byte order).
std::vector<CatalogModel> scan(const std::string& install_models_dir);

// The repository's folder exists in the Models folder beside install-models.
bool is_bundled(const std::string& repo, const std::string& install_models_dir);

// Where an entry's weights come from, as its row says: "bundled" (in the
// Models folder beside install-models), "made on this machine" (the demo
// models, repository vek-demo/..., which install-one-model.command makes
// with scripts/demo-model) or "downloads". An empty folder is none.
std::string weights_source(const CatalogModel& entry, const std::string& install_models_dir);

// Whether a made-on-this-machine entry is installed: its folder under
// ~/.vek/demo-model holds the tokenizer settings the install writes.
bool made_here_installed(const CatalogModel& entry);

// The model named in the defaults file's "mlx:" block, quotes kept.
std::optional<std::string> configured_model(const std::string& defaults_path);

// The slug of the first entry whose repo line ends with "/" + model, or
// whose repository's last name is the model's (a folder or repository id).
std::optional<std::string> catalog_slug(const std::string& model, const std::string& install_models_dir);

std::optional<std::string> resolved_slug(const std::string& project_dir, const std::string& defaults_path);

// Runs install-one-model.command with the slug in the install-models folder.
ProcOut install(const std::string& slug, const std::string& project_dir);
// The configured model; with none configured, the catalog's first model,
// which is then written into the defaults file (seed_defaults).
ProcOut install_configured(const std::string& project_dir, const std::string& defaults_path);
// Names `model` in the defaults file's "mlx:" block (made when missing,
// the rest of the file kept), written whole through a temporary file;
// empty, or why it cannot.
std::string seed_defaults(const std::string& defaults_path, const std::string& model);
// Runs uninstall-model.command for the configured model.
ProcOut uninstall_configured(const std::string& project_dir, const std::string& defaults_path);

}  // namespace model_catalog
}  // namespace ostrel
