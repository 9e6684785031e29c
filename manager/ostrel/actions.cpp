/*
 * Takes the served model off the disk and reports the outcome. The model is resolved first, so a
 * refusal leaves the service running; then either the catalog's uninstall script or the Trash
 * takes it, and the script's result is checked against the disk.
 */
#include "ostrel/actions.hpp"

#include "ostrel/catalog.hpp"
#include "ostrel/paths.hpp"
#include "ostrel/service.hpp"
#include "ostrel/status.hpp"
#include "ostrel/trash.hpp"

namespace ostrel::actions {

ProcOut remove_model(const Identity& identity, const ManagerActions& actions, const std::string& project_dir) {
  auto found = model_path::resolve(identity, actions);
  if (!found) return ProcOut::refuse("no served model found on disk");
  const fs::path model = found->url;
  if (!actions.launch_agent.empty() && service::running(actions.launch_agent)) service::stop(actions.launch_agent);
  // With an empty project folder or defaults path the script cannot be found or given a slug, so
  // even a catalog model goes to the Trash.
  if (found->catalog_installed && !project_dir.empty() && !actions.defaults_path.empty()) {
    ProcOut r = model_catalog::uninstall_configured(project_dir, actions.defaults_path);
    if (!r.ok()) return r;
    if (path_exists(model) || read_link(model))
      return ProcOut{1, r.out, r.err + "the uninstall script succeeded but " + model.string() + " is still there"};
    if (home_trash_holds(model)) r.out += "model moved to Trash: " + model.string() + "\n";
    else r.out += "model removed by the uninstall script (not found in the Trash): " + model.string() + "\n";
    return r;
  }
  TrashResult t = trash_one(model);
  if (!t.trashed) return ProcOut::refuse("Remove failed: " + t.error.value_or("unknown"));
  return ProcOut{0, "Model moved to Trash:\n" + model.string() + "\n", ""};
}

}  // namespace ostrel::actions
