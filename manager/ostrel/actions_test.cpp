#include "ostrel/actions.hpp"

#include <gtest/gtest.h>

#include "ostrel/paths.hpp"
#include "ostrel/test_support.hpp"
#include "ostrel/trash.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A project whose model catalog installed the configured model.
struct CatalogSetup {
  TempDir d;
  Identity id;
  ManagerActions a;
  std::string project = (d / "src/proj").string();
  fs::path model = d / "models/org/tiny";
  CatalogSetup() {
    fs::create_directories(project);
    write_file(d / "defaults.yaml", "mlx:\n  model: tiny\n");
    a.defaults_path = (d / "defaults.yaml").string();
    write_file(d / "src/install-models/catalog/org/tiny/model.toml", "release = yes\nrepo = \"org/tiny\"\n");
    write_file(model / "config.json", "{}");
    id.model_paths = {model.string()};
  }
  void uninstall_script(const std::string& body) { write_file(d / "src/install-models/uninstall-model.command", body); }
};

TEST(RemoveModel, ReportsWhatReallyHappened) {
  {
    // The script claims success but leaves the model in place.
    CatalogSetup s;
    s.uninstall_script("echo removed $1\n");
    ProcOut r = actions::remove_model(s.id, s.a, s.project);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is still there"), std::string::npos) << r.err;
  }
  {
    // The script moves it to the Trash with trash-cli.
    CatalogSetup s;
    s.uninstall_script("/usr/bin/trash-put -- " + s.model.string() + "\n");
    ProcOut r = actions::remove_model(s.id, s.a, s.project);
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(r.out.find("model moved to Trash: " + s.model.string()), std::string::npos) << r.out;
  }
  {
    // The script deletes it: the report must not claim the Trash holds it.
    CatalogSetup s;
    s.uninstall_script("rm -r -- " + s.model.string() + "\n");
    ProcOut r = actions::remove_model(s.id, s.a, s.project);
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_NE(r.out.find("not found in the Trash"), std::string::npos) << r.out;
  }
  {
    // A model the catalog did not install goes to the Trash directly.
    CatalogSetup s;
    fs::create_directories(s.d / "served");
    s.a.model_served = (s.d / "served").string();
    ProcOut r = actions::remove_model(s.id, s.a, s.project);
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, "Model moved to Trash:\n" + (s.d / "served").string() + "\n");
    EXPECT_TRUE(home_trash_holds(s.d / "served"));
  }
  EXPECT_EQ(actions::remove_model(Identity{}, ManagerActions{}, "").code, 1);
}

}  // namespace
}  // namespace ostrel
