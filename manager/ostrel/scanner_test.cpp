/*
 * Builds small trees in temporary folders and in the test home, points an Identity at them and
 * checks what is offered, under which category and in what order. Some tests call a collector or
 * disabled_reason directly; the others go through scan or scan_report, where candidates are
 * refused, merged and sorted. The home is shared between tests and searched by each full scan, so
 * a test that writes there removes its items at the end.
 */
#include "ostrel/scanner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "ostrel/paths.hpp"
#include "ostrel/test_support.hpp"
#include "ostrel/trash.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Marks the identity as read from a file, without which disabled_reason stops the scan before
// anything is looked at.
Identity scanned(Identity id) {
  id.from_file = true;
  return id;
}

// Sorted because readdir promises no order.
std::vector<std::string> names(const std::vector<fs::path>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The round trip over all categories fails if kAllCategories leaves the enum's order or two titles
// are equal. Two swapped titles would still pass it, so two exact pairs are checked as well.
TEST(Artifacts, Categories) {
  EXPECT_EQ(kAllCategories.size(), 12u);
  EXPECT_EQ(kAllCategories.front(), ArtifactCategory::application);
  EXPECT_EQ(kAllCategories.back(), ArtifactCategory::model);
  EXPECT_EQ(category_from_title("AI Model"), ArtifactCategory::model);
  EXPECT_EQ(category_from_title("Configuration & Data"), ArtifactCategory::configuration);
  for (const char* bad : {"ai model", "model", ""}) EXPECT_FALSE(category_from_title(bad)) << bad;
  for (auto c : kAllCategories) EXPECT_EQ(category_from_title(title(c)), c);
}

TEST(Artifacts, FoundItem) {
  // The trailing slash is deliberate: path() drops it, and name() would be empty if it were kept.
  FoundItem f{"/a/folder/", ArtifactCategory::model, 1'500'000};
  EXPECT_EQ(f.path(), "/a/folder");
  EXPECT_EQ(f.name(), "folder");
  EXPECT_EQ(f.human_size(), "1.5 MB");
  // Equality covers the size too, so the same path measured differently is a different item.
  EXPECT_FALSE(f == (FoundItem{"/a/folder/", ArtifactCategory::model, 1}));
  // Ten bytes show as "1 KB", so a small item does not read as zero.
  EXPECT_EQ(FoundItem({"/x", ArtifactCategory::model, 10}).human_size(), "1 KB");
}

TEST(Scanner, OwnerRule) {
  TempDir d;
  // The near misses each break one part of the rule: "democode" has no dot after the name, "Demo"
  // differs in case, and "my.demo" has the name at its end. The two "com.example.demo" entries can
  // match only through the prefix.
  for (const char* n : {"demo", "demo.updates", "democode", "Demo", "my.demo", "com.example.demo.plist",
                        "com.example.demo.agent.plist", "com.example.other"})
    write_file(d / "Caches" / n, "x");
  EXPECT_EQ(names(scanner::owned_entries(d / "Caches", "", "demo")), (std::vector<std::string>{"demo", "demo.updates"}));
  EXPECT_EQ(names(scanner::owned_entries(d / "Caches", "com.example.demo", "demo")),
            (std::vector<std::string>{"com.example.demo.agent.plist", "com.example.demo.plist", "demo", "demo.updates"}));
  // A folder that cannot be listed gives no entries rather than an error.
  EXPECT_TRUE(scanner::owned_entries(d / "missing", "", "demo").empty());
}

TEST(Scanner, DisabledWithoutIdentityFile) {
  // The built-in defaults name "app": nothing may be offered for them.
  write_file(home_folder() / ".cache/app", std::string(1000, 'x'));
  EXPECT_NE(scanner::disabled_reason(Identity::empty()), "");
  EXPECT_TRUE(scanner::scan(Identity::empty()).empty());
  // This identity counts as read from a file, so the empty name alone must turn the scan off.
  Identity unnamed = scanned(Identity{});
  unnamed.name = "";
  EXPECT_NE(scanner::disabled_reason(unnamed), "");
  EXPECT_TRUE(scanner::scan(unnamed).empty());
  fs::remove(home_folder() / ".cache/app");
}

// Five PATH folders each hold a "demo", and a single one may be reported: the marked program that
// is not already listed as installed.
TEST(Scanner, SweepOrderAndMarks) {
  TempDir d;
  Identity id = scanned(Identity{});
  id.name = "demo";
  id.marker = "DEMO-MARK";
  id.sweep_names = {"demo"};
  id.binaries = {(d / "installed/demo").string()};
  write_file(d / "installed/demo", "bin DEMO-MARK", fs::perms::owner_all);
  write_file(d / "marked/demo", "xx DEMO-MARK yy", fs::perms::owner_all);
  write_file(d / "plain/demo", "no mark here", fs::perms::owner_all);
  // A folder bearing the program's name; it is no regular file, so it is never searched for the
  // marker.
  fs::create_directories(d / "folder/demo");
  fs::create_directories(d / "p1");
  fs::create_directories(d / "p2");
  fs::create_directories(d / "p3");
  fs::create_symlink(d / "installed/demo", d / "p1/demo");  // the installed program itself
  fs::create_symlink(d / "marked/demo", d / "p2/demo");
  fs::create_symlink(d / "marked/demo", d / "p3/demo");      // same target once
  // The double colon puts an empty entry in PATH, which the sweep has to step over.
  ScopedEnv path("PATH", (d / "p3").string() + "::" + (d / "plain").string() + ":" + (d / "p1").string() + ":" +
                             (d / "folder").string() + ":" + (d / "p2").string());
  // The PATH folders are visited sorted: "folder" holds no file, "p1" leads to the listed binary,
  // "p2" gives marked/demo, "p3" leads to that same target, and "plain" lacks the marker.
  const auto found = scanner::sweep_candidates(id);
  ASSERT_EQ(found.size(), 1u);
  // The target is reported, not the link in p2, although the folder "marked" is not in PATH
  // itself.
  EXPECT_EQ(found[0].url, d / "marked/demo");
  EXPECT_EQ(found[0].category, ArtifactCategory::executables);
  id.marker = "";
  EXPECT_TRUE(scanner::sweep_candidates(id).empty());
}

TEST(Scanner, ScanGroupsAndSorts) {
  TempDir d;
  // A fixed PATH keeps the sweep from depending on the environment of whoever runs the test.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  Identity id = scanned(Identity{});
  id.name = "demo";
  id.bundle_prefix = "com.example.demo";
  id.app_paths = {(d / "apps/Demo").string()};
  // apps/Demo is also an app path, and those are collected first, so it is expected once, as the
  // application. The dangling link is expected nowhere.
  id.binaries = {(d / "apps/Demo").string(), (d / "bin/demo").string(), (d / "bin/dangling").string()};
  id.config_dirs = {(d / "conf").string()};
  id.model_paths = {(d / "models/small").string(), (d / "models/big").string()};
  id.model_locations = {(d / "crucible-link").string()};
  id.editor_extension_id = "example.demo";
  write_file(d / "apps/Demo", std::string(100, 'a'));
  write_file(d / "bin/demo", "x");
  fs::create_symlink(d / "nowhere", d / "bin/dangling");
  write_file(d / "conf/settings", "c");
  // The model sizes lie far apart, so rounding to disk blocks cannot change their order.
  write_file(d / "models/small/w", std::string(10000, 's'));
  write_file(d / "models/big/w", std::string(200000, 'b'));
  write_file(d / "ext-drive/crucible/x", "c");
  // A relative link, named as a model location: the folder it leads to is expected in the result,
  // not the link.
  fs::create_directory_symlink("ext-drive/crucible", d / "crucible-link");
  const fs::path h = home_folder();
  write_file(h / ".cache/demo/blob", std::string(50000, 'c'));
  write_file(h / ".config/com.example.demo.conf", "p");
  write_file(h / ".config/systemd/user/demo.server.service", "[Service]\n");
  write_file(h / ".vscode/extensions/example.demo-1.0/package.json", "{}");
  // Differs from the extension id only in case, so it must not be offered.
  write_file(h / ".vscode/extensions/Example.Demo-2.0/package.json", "{}");
  // Expected under containers, which needs the scan's temporary or runtime folder to be tmp in the
  // test home.
  write_file(h / "tmp/demo.sock", "");
  write_file(h / ".local/state/demo/log.txt", "l");

  const auto items = scanner::scan(id);
  std::vector<std::pair<ArtifactCategory, std::string>> got;
  for (const auto& i : items) got.emplace_back(i.category, i.path());
  // Categories come in enum order and, within the model group, larger items first. The state
  // folder stands under logs because identity_candidates proposes it before library_candidates
  // does.
  const std::vector<std::pair<ArtifactCategory, std::string>> want = {
      {ArtifactCategory::application, (d / "apps/Demo").string()},
      {ArtifactCategory::executables, (d / "bin/demo").string()},
      {ArtifactCategory::configuration, (d / "conf").string()},
      {ArtifactCategory::caches, (h / ".cache/demo").string()},
      {ArtifactCategory::containers, (h / "tmp/demo.sock").string()},
      {ArtifactCategory::preferences, (h / ".config/com.example.demo.conf").string()},
      {ArtifactCategory::logs, (h / ".local/state/demo").string()},
      {ArtifactCategory::launch_agents, (h / ".config/systemd/user/demo.server.service").string()},
      {ArtifactCategory::editor_extensions, (h / ".vscode/extensions/example.demo-1.0").string()},
      {ArtifactCategory::model, (d / "models/big").string()},
      {ArtifactCategory::model, (d / "models/small").string()},
      {ArtifactCategory::model, (d / "ext-drive/crucible").string()},
  };
  EXPECT_EQ(got, want);
  fs::remove_all(h / ".cache/demo");
  fs::remove_all(h / ".config");
  fs::remove_all(h / ".vscode");
  fs::remove_all(h / ".local/state/demo");
  fs::remove(h / "tmp/demo.sock");
}

// Identity files are hostile input: whatever they name, the scan offers
// only the product's own items, never a folder above them, a system folder,
// the home or the Trash, nor another user's files.
TEST(Scanner, HostileIdentitiesOfferNothingOutside) {
  TempDir d;
  const fs::path h = home_folder();
  // The data folder three levels down, so "../../../outside" lands in d.
  ScopedEnv data("XDG_DATA_HOME", (d / "x/y/share").string());
  ScopedEnv path("PATH", (d / "bin").string());
  write_file(d / "outside/keep", "must stay");
  // It carries the marker, so only the check of the sweep name keeps it from being offered.
  write_file(d / "outside-bin", "#!/bin/sh\n# DEMO-MARK\n", fs::perms::owner_all);
  fs::create_directories(d / "bin");
  // The product's real data folder, which gives these scans something legitimate to find.
  fs::create_directories(d / "x/y/share/demo");
  fs::create_directory_symlink("/etc", d / "etc-link");
  fs::create_directory_symlink(h, d / "home-link");
  write_file(d / "store/model/weights", std::string(20000, 'w'));
  write_file(d / "store/other", std::string(5000, 'o'));

  struct Case {
    const char* what;
    std::function<void(Identity&)> edit;
    std::vector<std::string> forbidden;  // never listed
  };
  // Both bad names aim here. From x/y/share, "demo/../../../../outside" spends one step leaving
  // demo and three more leaving share, y and x, which ends in the test folder.
  const std::string outside = (d / "outside").string();
  const std::vector<Case> cases = {
      {"a name leading out of the data folder", [](Identity& id) { id.name = "../../../outside"; }, {outside}},
      {"a name with a slash", [](Identity& id) { id.name = "demo/../../../../outside"; }, {outside}},
      {"a sweep name leading out of the PATH folder",
       [](Identity& id) {
         id.marker = "DEMO-MARK";
         id.sweep_names = {"../outside-bin"};
       },
       {(d / "outside-bin").string()}},
      {"a model location linked to /etc", [&](Identity& id) { id.model_locations = {(d / "etc-link").string()}; },
       {"/etc", (d / "etc-link").string()}},
      {"configuration folders at the root, the home and above",
       [](Identity& id) { id.config_dirs = {"/", "~", "..", "~/..", "/etc", "/usr", "/var"}; },
       {"/", h.string(), h.parent_path().string(), "/etc", "/usr", "/var"}},
      {"a link to the home", [&](Identity& id) { id.config_dirs = {(d / "home-link").string()}; },
       {(d / "home-link").string(), h.string()}},
      {"the Trash and its folder",
       [&](Identity& id) { id.config_dirs = {(d / "x/y/share/Trash").string(), (d / "x/y/share").string()}; },
       {(d / "x/y/share/Trash").string(), (d / "x/y/share").string()}},
  };
  // Missing paths are dropped before they are judged, so the Trash has to exist for its case to
  // reach the refusal.
  fs::create_directories(d / "x/y/share/Trash/files");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Identity id = scanned(Identity{});
    // Set before the edit, so a case changes only what it is about; the first two replace this
    // name.
    id.name = "demo";
    c.edit(id);
    const auto report = scanner::scan_report(id);
    for (const auto& item : report.items)
      for (const auto& bad : c.forbidden) EXPECT_NE(item.path(), bad) << "offered " << bad;
    // Catches items that no case thought to forbid. The slash added to the folder keeps a sibling
    // whose name merely begins the same from passing.
    for (const auto& item : report.items) {
      // What is offered lies in the test folder, never above it.
      EXPECT_EQ(item.path().rfind(d.path.string() + "/", 0), 0u) << item.path();
    }
  }
  // A name that is no plain file name turns the scan off with a reason.
  Identity bad = scanned(Identity{});
  bad.name = "../../../outside";
  EXPECT_NE(scanner::disabled_reason(bad), "");
  // A scan only reads, so the file outside is still there after all cases.
  EXPECT_TRUE(fs::exists(d / "outside/keep"));
}

// Configuration folders named in the shared trees, or outside every own
// folder, are never offered, whoever runs the scan (root included).
TEST(Scanner, NothingInTheSharedTreesIsOffered) {
  // The process id keeps parallel runs from sharing, and then removing, each other's folders.
  const std::string tag = "ostrel-scan-test-" + std::to_string(::getpid());
  std::vector<fs::path> named;
  for (const char* tree : {"/srv", "/root", "/opt", "/mnt", "/media", "/home"}) named.push_back(fs::path(tree) / tag);
  named.push_back(fs::path("/") / tag);
  std::vector<fs::path> made;
  Identity id = scanned(Identity{});
  id.name = "demo";
  for (const auto& p : named) {
    std::error_code ec;
    // Without root most of these may fail, which is no error here. Only folders made by this run
    // are recorded, so only those are removed at the end.
    if (fs::create_directories(p / "cache", ec) && !ec) {
      write_file(p / "cache/data", std::string(5000, 'c'));
      made.push_back(p);
    }
    id.config_dirs.push_back(p.string());
  }
  // With no folder made, every named path would be missing and the test would pass without
  // checking a refusal.
  if (made.empty()) GTEST_SKIP() << "none of the shared trees is writable here";
  const auto report = scanner::scan_report(id);
  // Compares the beginning of the path, so neither the named folder nor the cache inside it may
  // appear.
  for (const auto& item : report.items)
    for (const auto& p : named) EXPECT_NE(item.path().rfind(p.string(), 0), 0u) << "offered " << item.path();
  for (const auto& p : made) {
    EXPECT_TRUE(fs::exists(p / "cache/data"));
    fs::remove_all(p);
  }
}

TEST(Scanner, OnlyTheUsersOwnTemporaryItems) {
  if (::getuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
  const fs::path tmp = home_folder() / "tmp";
  fs::create_directories(tmp / "demo.mine");
  fs::create_directories(tmp / "demo.otheruser");
  // Both folders match the name rule equally; the owner is the only difference left between them.
  ASSERT_EQ(::chown((tmp / "demo.otheruser").c_str(), 65534, 65534), 0);
  Identity id = scanned(Identity{});
  id.name = "demo";
  const auto report = scanner::scan_report(id);
  std::vector<std::string> got;
  for (const auto& i : report.items) got.push_back(i.path());
  EXPECT_EQ(got, std::vector<std::string>{(tmp / "demo.mine").string()});
  // Exactly one note, since candidates that do not exist are dropped without one.
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_NE(report.notes[0].find("another user"), std::string::npos) << report.notes[0];
  fs::remove_all(tmp / "demo.mine");
  fs::remove_all(tmp / "demo.otheruser");
}

// Three entries lead to two places: the location "served" is followed to store/model, which
// repeats the model path, and store/model lies inside store. Only store remains.
TEST(Scanner, NestedItemsAreOfferedOnceAsTheOuterOne) {
  TempDir d;
  write_file(d / "store/model/weights", std::string(20000, 'w'));
  write_file(d / "store/other", std::string(5000, 'o'));
  fs::create_directory_symlink(d / "store/model", d / "served");
  Identity id = scanned(Identity{});
  id.name = "demo";
  id.config_dirs = {(d / "store").string()};
  id.model_paths = {(d / "store/model").string()};
  id.model_locations = {(d / "served").string()};
  const auto items = scanner::scan(id);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path(), (d / "store").string());
  // The outer item's size already includes the model, whose 20000 bytes are not added again.
  EXPECT_EQ(items[0].size_bytes, size_of(d / "store"));
}

// A link is offered as a link, sized by itself; what lies at its target is
// offered by its own path, and trashing the link leaves it where it is.
TEST(Scanner, ALinkIsAnItemOfItsOwn) {
  // One link has an absolute target and one a relative target; both have to be kept as links.
  TempDir d;
  write_file(d / "data/models/w", std::string(200000, 'w'));
  write_file(d / "data/notes", std::string(30000, 'n'));
  fs::create_directory_symlink(d / "data", d / "cfglink");
  fs::create_symlink("data/notes", d / "noteslink");
  struct Case {
    const char* what;
    std::vector<std::string> config_dirs;
    std::vector<std::string> model_paths;
    std::vector<std::pair<std::string, bool>> want;  // path, is a link
  };
  const std::string link = (d / "cfglink").string(), models = (d / "data/models").string();
  // In the second case the path through the link resolves to data/models, so it is not taken as
  // nested in the link. In the third, data/models lies inside data and is left out, while the
  // link, which only leads to data, stays.
  const std::vector<Case> cases = {
      {"a linked folder and models in its target", {link}, {models}, {{link, true}, {models, false}}},
      {"models named through the link", {link}, {link + "/models"}, {{link, true}, {models, false}}},
      {"the link and its target", {link, (d / "data").string()}, {models},
       {{(d / "data").string(), false}, {link, true}}},  // larger first
      {"a link to a file", {(d / "noteslink").string()}, {}, {{(d / "noteslink").string(), true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Identity id = scanned(Identity{});
    id.name = "demo";
    id.config_dirs = c.config_dirs;
    id.model_paths = c.model_paths;
    const auto items = scanner::scan(id);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& i : items) {
      got.emplace_back(i.path(), fs::is_symlink(i.url));
      struct stat st;
      ASSERT_EQ(::lstat(i.url.c_str(), &st), 0);
      // A link must show its own blocks; counting its target would report space that trashing the
      // link does not free.
      EXPECT_EQ(i.size_bytes, fs::is_symlink(i.url) ? st.st_blocks * 512 : size_of(i.url)) << i.path();
    }
    EXPECT_EQ(got, c.want);
  }
  // Trashing moves the link alone, so the models are still found at their own path.
  EXPECT_TRUE(trash_one(d / "cfglink").trashed);
  EXPECT_TRUE(fs::exists(d / "data/models/w"));
}

}  // namespace
}  // namespace ostrel
