/*
 * Forwards each step of the core interface to the library function that does the work. Nothing is
 * kept between calls and nothing is caught here: the arguments go through unchanged, the library's
 * result comes back as it is, and an exception travels on to the caller, where the model's
 * background helper turns it into an error text. Callers get an instance from the factory at the
 * end and see just the interface, so a test can put another implementation in its place.
 */
#include "core_steps.hpp"

#include "ostrel/installers.hpp"
#include "ostrel/service.hpp"

namespace ostrel {
namespace {

// Has no data members, so two threads calling through one instance share no state of this object.
// Whether two steps may overlap depends on the library functions behind them.
class RealCoreSteps final : public CoreSteps {
 public:
  Status gather_status(const Identity& identity, const ManagerActions& actions) override {
    return status_probe::gather(identity, actions);
  }
  bool service_running(const std::string& label) override { return service::running(label); }
  ProcOut service_start(const std::string& label) override { return service::start(label); }
  ProcOut service_stop(const std::string& label) override { return service::stop(label); }
  ProcOut service_restart(const std::string& label) override { return service::restart(label); }

  std::vector<CatalogModel> scan_catalog(const std::string& install_models_dir) override {
    return model_catalog::scan(install_models_dir);
  }
  std::optional<std::string> resolved_slug(const std::string& project_dir, const std::string& defaults_path) override {
    return model_catalog::resolved_slug(project_dir, defaults_path);
  }

  ProcOut install_cli(const std::string& project_dir) override { return installers::install_cli(project_dir); }
  ProcOut seed_config(const Identity& identity) override { return installers::seed_config(identity); }
  ProcOut install_configured_model(const std::string& project_dir, const std::string& defaults_path) override {
    return model_catalog::install_configured(project_dir, defaults_path);
  }
  ProcOut install_engine(const std::string& project_dir, const ManagerActions& actions) override {
    return installers::install_engine(project_dir, actions);
  }
  ProcOut install_desktop(const std::string& project_dir) override {
    return installers::install_desktop(project_dir);
  }
  ProcOut install_catalog_model(const std::string& slug, const std::string& project_dir) override {
    return model_catalog::install(slug, project_dir);
  }
  ProcOut uninstall_configured_model(const std::string& project_dir, const std::string& defaults_path) override {
    return model_catalog::uninstall_configured(project_dir, defaults_path);
  }

  std::vector<TrashResult> trash(const std::vector<std::filesystem::path>& paths) override {
    // The qualified name is needed: a plain trash(paths) would find this member first and call
    // itself without end.
    return ostrel::trash(paths);
  }
  scanner::ScanReport scan_artifacts(const Identity& identity) override { return scanner::scan_report(identity); }

  crucible::Topology crucible_topology(const Identity& identity, const ManagerActions& actions) override {
    return crucible::topology(identity, actions);
  }
  crucible::Outcome crucible_set_root(const std::filesystem::path& link, const std::filesystem::path& to) override {
    return crucible::set_root(link, to);
  }
  crucible::Outcome crucible_switch_served(const std::filesystem::path& active_link,
                                           const std::filesystem::path& current_target,
                                           const std::filesystem::path& from,
                                           const std::filesystem::path& to) override {
    return crucible::switch_served(active_link, current_target, from, to);
  }

  std::vector<Database> load_databases() override { return databases::load_all(); }
  ProcOut install_database(const Database& db) override { return databases::install(db); }
  std::vector<TrashResult> uninstall_database(const Database& db) override { return databases::uninstall(db); }
};

}  // namespace

// Returns shared ownership because the model copies the pointer into its background work, which
// may still be running after the model is gone.
std::shared_ptr<CoreSteps> real_core_steps() { return std::make_shared<RealCoreSteps>(); }

}  // namespace ostrel
