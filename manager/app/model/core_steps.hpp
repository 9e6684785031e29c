#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/catalog.hpp"
#include "ostrel/crucible.hpp"
#include "ostrel/database.hpp"
#include "ostrel/identity.hpp"
#include "ostrel/proc.hpp"
#include "ostrel/scanner.hpp"
#include "ostrel/status.hpp"
#include "ostrel/trash.hpp"

namespace ostrel {

// Every blocking operation of the core that the manager model runs. The
// model calls these from background threads only (except `service_running`,
// a short query made where the model needs the answer at once), so an
// implementation must be safe to call from several threads at the same time.
// Tests put a double behind this interface to hold a step open.
class CoreSteps {
 public:
  virtual ~CoreSteps() = default;

  virtual Status gather_status(const Identity& identity, const ManagerActions& actions) = 0;

  virtual bool service_running(const std::string& label) = 0;
  virtual ProcOut service_start(const std::string& label) = 0;
  virtual ProcOut service_stop(const std::string& label) = 0;
  virtual ProcOut service_restart(const std::string& label) = 0;

  virtual std::vector<CatalogModel> scan_catalog(const std::string& install_models_dir) = 0;
  virtual std::optional<std::string> resolved_slug(const std::string& project_dir,
                                                   const std::string& defaults_path) = 0;

  virtual ProcOut install_cli(const std::string& project_dir) = 0;
  virtual ProcOut seed_config(const Identity& identity) = 0;
  virtual ProcOut install_configured_model(const std::string& project_dir, const std::string& defaults_path) = 0;
  // Builds and installs the engine, then writes its service definition
  // (installers::write_engine_service) for the Services pane to start.
  virtual ProcOut install_engine(const std::string& project_dir, const ManagerActions& actions) = 0;
  virtual ProcOut install_desktop(const std::string& project_dir) = 0;
  virtual ProcOut install_catalog_model(const std::string& slug, const std::string& project_dir) = 0;
  virtual ProcOut uninstall_configured_model(const std::string& project_dir, const std::string& defaults_path) = 0;

  virtual std::vector<TrashResult> trash(const std::vector<std::filesystem::path>& paths) = 0;
  // The uninstall scan: what may be offered, and a note for each candidate
  // it dropped.
  virtual scanner::ScanReport scan_artifacts(const Identity& identity) = 0;

  virtual crucible::Topology crucible_topology(const Identity& identity, const ManagerActions& actions) = 0;
  virtual crucible::Outcome crucible_set_root(const std::filesystem::path& link, const std::filesystem::path& to) = 0;
  virtual crucible::Outcome crucible_switch_served(const std::filesystem::path& active_link,
                                                   const std::filesystem::path& current_target,
                                                   const std::filesystem::path& from,
                                                   const std::filesystem::path& to) = 0;

  virtual std::vector<Database> load_databases() = 0;
  virtual ProcOut install_database(const Database& db) = 0;
  virtual std::vector<TrashResult> uninstall_database(const Database& db) = 0;
};

// The steps as the core library performs them.
std::shared_ptr<CoreSteps> real_core_steps();

}  // namespace ostrel
