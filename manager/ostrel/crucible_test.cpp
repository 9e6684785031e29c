/*
 * Runs the crucible functions and the path helpers under them against real folders and symbolic
 * links in a temporary directory. A test lays out a small tree, calls one or more functions, then
 * checks the returned message or record and, where something should have changed, the disk itself.
 * Links are compared by their stored text, so a link that reaches the right folder by another
 * spelling still fails. Environment overrides steer the roots and the Trash within a scope. Many
 * message checks are exact, so rewording a message in the code means changing it here too.
 */
#include "ostrel/crucible.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "ostrel/paths.hpp"
#include "ostrel/test_support.hpp"
#include "ostrel/trash.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The fallback text can equal no absolute path, so a missing link or a real folder in its place
// shows up as a readable mismatch instead of an access to an empty optional.
std::string link_text(const fs::path& p) { return read_link(p).value_or("<not a link>"); }

TEST(CruciblePaths, RelativePath) {
  TempDir d;
  fs::create_directories(d / "root/a/b");
  fs::create_directory_symlink(d / "root", d / "via");
  struct Case {
    fs::path of, under;
    std::optional<std::string> want;
  };
  // The rootx case guards against a plain text prefix test, since "root" also begins "rootx/a". A
  // path equal to `under` gives no value rather than an empty string, and callers can take that as
  // "not inside". The two `via` cases differ because only parent folders are resolved: in "via/a"
  // the link is a parent and becomes root, but as `under` itself it stays "via", which is no
  // prefix of root/a.
  const Case cases[] = {
      {d / "root/a/b", d / "root", "a/b"},
      {d / "root/a/b", (d / "root").string() + "/", "a/b"},
      {d / "root", d / "root", std::nullopt},
      {d / "rootx/a", d / "root", std::nullopt},
      {d / "via/a", d / "root", "a"},           // links along the parent path are resolved
      {d / "root/a", d / "via", std::nullopt},  // the last component of `under` stays as written
      {d / "root/./a/../a/b", d / "root", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.of.string() + " under " + c.under.string());
    EXPECT_EQ(relative_path(c.of, c.under), c.want);
  }
}

TEST(CrucibleRoots, LocalAndCanonical) {
  TempDir d;
  {
    // A variable set to an empty string counts as not set, so the canonical root falls back to its
    // place in the home folder.
    ScopedEnv root("VEK_CRUCIBLE_ROOT", "");
    ScopedEnv local("VEK_CRUCIBLE_LOCAL", std::nullopt);
    EXPECT_EQ(crucible::canonical_root(), home_folder() / ".vek/crucible");
    EXPECT_EQ(crucible::local_root(), home_folder() / ".vek-crucible");
  }
  {
    ScopedEnv root("VEK_CRUCIBLE_ROOT", "~");
    EXPECT_EQ(crucible::canonical_root(), home_folder());
  }
  fs::create_directories(d / "c");
  fs::create_directories(d / "x");
  write_file(d / "c/crucible.toml", "x = 1\n");
  ScopedEnv root("VEK_CRUCIBLE_ROOT", (d / "c").string());
  ScopedEnv local("VEK_CRUCIBLE_LOCAL", (d / "x/../c").string());
  // "x/../c" and "c" are the same folder, so only one root is kept, and it keeps the spelling of
  // the local root, which comes first.
  EXPECT_EQ(crucible::all_roots(), std::vector<fs::path>{d / "x/../c"});
  fs::create_directory_symlink(d / "c", d / "l");
  ScopedEnv local2("VEK_CRUCIBLE_LOCAL", (d / "l").string());
  // A local root that is itself a link to the canonical root stays a separate entry: duplicates
  // are not judged by where the last component leads. Code that walks the roots can therefore meet
  // the same folder twice.
  EXPECT_EQ(crucible::all_roots(), (std::vector<fs::path>{d / "l", d / "c"}));
  // Both roots reach the same file here, so the "l" in the expected path shows that the local root
  // is searched first.
  EXPECT_EQ(crucible::config_path(), d / "l/crucible.toml");
}

TEST(CrucibleProbe, SitesAndLinks) {
  TempDir d;
  fs::create_directories(d / "final/m");
  write_file(d / "final/m/w", std::string(5000, 'w'));
  fs::create_directory_symlink(d / "gone", d / "dangling");
  fs::create_directory_symlink(d / "final", d / "hop2");
  fs::create_directory_symlink(d / "hop2", d / "hop1");
  Identity id;
  // The first location dangles and the second needs two hops (hop1, hop2, final), which separates
  // following one level from resolving fully.
  id.model_locations = {(d / "dangling").string(), (d / "hop1").string()};
  ManagerActions a;
  a.model_served = (d / "final/m").string();
  const auto t = crucible::topology(id, a);
  ASSERT_EQ(t.sites.size(), 2u);
  EXPECT_EQ(t.sites[0].real, d / "gone");
  EXPECT_FALSE(t.sites[0].exists);
  EXPECT_EQ(t.sites[0].volume, "\u2014");
  EXPECT_FALSE(t.sites[0].external);
  EXPECT_EQ(t.sites[0].size_bytes, 0);
  // Only one hop is taken, so `real` is hop2 and not final. Existence and size are still judged
  // through the remaining link, which is why the size below is above zero.
  EXPECT_EQ(t.sites[1].real, d / "hop2");
  EXPECT_TRUE(t.sites[1].exists);
  EXPECT_GT(t.sites[1].size_bytes, 0);
  // The root link is taken from the first model location, here the dangling one. It keeps its
  // target even though nothing is there, so `exists()` and `resolves` answer different questions.
  EXPECT_EQ(t.root_link.target, d / "gone");
  EXPECT_FALSE(t.root_link.resolves);
  EXPECT_EQ(t.active_link.target, d / "final/m");  // a real item is its own target
  EXPECT_TRUE(t.active_link.resolves);
  const auto empty = crucible::topology(Identity{}, ManagerActions{});
  EXPECT_TRUE(empty.sites.empty());
  // With no model locations the root link falls back to the default place in the home folder,
  // while an unset served model leaves the active link without any target.
  EXPECT_EQ(empty.root_link.link, home_folder() / ".vek/crucible");
  EXPECT_FALSE(empty.active_link.exists());
  // A relative destination climbing to the parent is joined, not normalised.
  fs::create_directories(d / "sub");
  fs::create_directory_symlink("../final", d / "sub/rel");
  const auto rel = crucible::probe_link(d / "sub/rel");
  EXPECT_EQ(rel.target, d / "sub/../final");
  EXPECT_TRUE(rel.resolves);
}

TEST(CrucibleAdmin, SetRootReplacesOnlyLinks) {
  TempDir d;
  fs::create_directories(d / "drive/crucible");
  fs::create_directories(d / "home/.vek/crucible/1_base");
  // The refusal has to come before anything is moved: the folder holds 1_base, and losing it would
  // mean losing a real node.
  auto refused = crucible::set_root(d / "home/.vek/crucible", d / "drive/crucible");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message.find("is a real folder, not a link"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(d / "home/.vek/crucible/1_base")) << "the real folder must stay in place";

  EXPECT_EQ(crucible::set_root(d / "home/x", d / "nothing").message, "That folder does not exist:\n" + (d / "nothing").string());

  // The old link points at nothing, so a check that follows links would take its place for empty.
  // It must be seen as a link, replaced, and put in the Trash.
  fs::create_directory_symlink(d / "old", d / "home/root");  // dangling
  auto ok = crucible::set_root(d / "home/root", d / "drive/crucible");
  EXPECT_TRUE(ok.ok) << ok.message;
  EXPECT_EQ(ok.message, "Crucible root now points at:\n" + (d / "drive/crucible").string());
  EXPECT_EQ(link_text(d / "home/root"), (d / "drive/crucible").string());
  EXPECT_TRUE(home_trash_holds(d / "home/root")) << "the replaced link goes to the Trash";

  // The target's path text is stored as given, not resolved.
  fs::create_directory_symlink(d / "drive", d / "alias");
  EXPECT_TRUE(crucible::set_root(d / "home/root", d / "alias/crucible").ok);
  EXPECT_EQ(link_text(d / "home/root"), (d / "alias/crucible").string());
}

// The stored target is absolute (a relative one would dangle), the link's
// folder is made when missing, and the root, the home and system folders
// are refused.
TEST(CrucibleAdmin, SetRootStoresAbsolutePathsAndRefusesTopFolders) {
  TempDir d;
  fs::create_directories(d / "drive/crucible");
  const fs::path old_cwd = fs::current_path();
  // The working directory belongs to the whole process. It is put back before the ASSERT below,
  // because a failing ASSERT leaves the test at once and later tests would start in a deleted
  // folder.
  fs::current_path(d / "drive");
  const auto relative = crucible::set_root(d / "home/.vek/crucible", "crucible");
  fs::current_path(old_cwd);
  ASSERT_TRUE(relative.ok) << relative.message;
  EXPECT_EQ(link_text(d / "home/.vek/crucible"), (d / "drive/crucible").string());
  // `is_directory` follows the link, and the working directory has changed since, so this passes
  // only if the stored text does not depend on where the call was made.
  EXPECT_TRUE(fs::is_directory(d / "home/.vek/crucible"));

  // "/usr/" has a trailing slash, so the comparison must not depend on the exact spelling of the
  // folder.
  for (const fs::path& top : {fs::path("/"), home_folder(), home_folder().parent_path(), fs::path("/etc"),
                              fs::path("/usr/")}) {
    SCOPED_TRACE(top.string());
    const auto r = crucible::set_root(d / "home/.vek/crucible", top);
    EXPECT_FALSE(r.ok);
    // `rfind(text, 0) == 0` is a starts-with test; the rest of the message depends on which folder
    // was refused.
    EXPECT_EQ(r.message.rfind("A crucible root cannot be ", 0), 0u) << r.message;
    EXPECT_EQ(link_text(d / "home/.vek/crucible"), (d / "drive/crucible").string());
  }
}

// A configuration text can hold anything, a closing """ and link lines
// among it; once exported, restoring the document makes only the real links.
TEST(CrucibleDocument, RestoreOfAnExportMakesNoLinkFromTheConfigurationText) {
  TempDir d;
  fs::create_directories(d / "root/site");
  fs::create_directories(d / "root/models/m");
  fs::create_directories(d / "outside");
  fs::create_directory_symlink(d / "root/models/m", d / "root/active");
  // The planted link lies inside the root and its target exists, so neither the root check nor the
  // missing-target check of restore would stop it. Only passing over the embedded text keeps it
  // from being made.
  const std::string evil = (d / "root/site/evil").string();
  write_file(d / "root/crucible.toml", "[lanes]\nnote = \"\"\"\n\"\"\"\n[[link]]\nlink = \"" + evil +
                                           "\"\ntarget = \"" + (d / "outside").string() +
                                           "\"\nback = \"\\\"\"\n");
  const std::string doc = crucible::export_topology({d / "root"}, d / "root/crucible.toml");
  // The real link is removed so that restore has to create it again; its result is then the single
  // one expected.
  fs::remove(d / "root/active");
  const auto results = crucible::restore(doc, {d / "root"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].link, d / "root/active");
  EXPECT_TRUE(results[0].repaired) << results[0].message;
  // `symlink_status` looks at the link itself, so a dangling link at this place would be noticed
  // as well.
  EXPECT_FALSE(fs::exists(fs::symlink_status(evil))) << "a link line of the configuration text was restored";
  // Paths with quotes and line breaks go through the document unchanged.
  const auto entries = crucible::topology_entries(doc);
  ASSERT_EQ(entries.size(), 1u);
  fs::create_directory_symlink(d / "root/models/m", d / "root/a \"quoted\"\nname");
  const auto odd = crucible::topology_entries(crucible::export_topology({d / "root"}, std::nullopt));
  // Two links are expected because the restore above brought back root/active, and the oddly named
  // one was added to it.
  ASSERT_EQ(odd.size(), 2u);
  std::set<std::string> links;
  for (const auto& e : odd) links.insert(e.first);
  EXPECT_TRUE(links.count((d / "root/a \"quoted\"\nname").string()));
}

TEST(CrucibleAdmin, RepointUndoesAFailedStep) {
  TempDir d;
  fs::create_directories(d / "a");
  fs::create_directories(d / "b");
  fs::create_directories(d / "lane");
  fs::create_directory_symlink(d / "a", d / "lane/link");
  // The Trash cannot take the old link: the new one must not stay behind.
  ScopedEnv data("XDG_DATA_HOME", (d / "data").string());
  write_file(d / "data/Trash", "not a folder");
  auto o = crucible::repoint(d / "lane/link", d / "b", "x");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message.rfind("Could not replace the existing link: ", 0), 0u) << o.message;
  EXPECT_EQ(link_text(d / "lane/link"), (d / "a").string());
  size_t entries = 0;
  // The new link is first made in the same folder as the old one, so a forgotten temporary link
  // would raise the count from 1 to 2.
  for (auto it = fs::directory_iterator(d / "lane"); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u) << "the temporary link was left behind";
}

TEST(CrucibleAdmin, SwitchServed) {
  TempDir d;
  fs::create_directories(d / "int/3_final/m");
  fs::create_directories(d / "ext/3_final/m");
  fs::create_directories(d / "lane");
  fs::create_directory_symlink(d / "int/3_final/m", d / "lane/active");
  // The current target equals `from`, so there is no relative part to carry over to the other
  // drive, and the switch is refused.
  auto not_inside = crucible::switch_served(d / "lane/active", d / "int", d / "int", d / "ext");
  EXPECT_EQ(not_inside.message, "The served model is not inside " + (d / "int").string() + " — cannot map it across drives.");
  fs::create_directories(d / "bare");
  auto missing = crucible::switch_served(d / "lane/active", d / "int/3_final/m", d / "int", d / "bare");
  EXPECT_EQ(missing.message, "No copy of these weights on that drive:\n" + (d / "bare/3_final/m").string());
  // The path below `from` is re-applied below `to`: int/3_final/m without int is 3_final/m, which
  // gives ext/3_final/m. That folder must already exist, as the `bare` case above shows.
  auto ok = crucible::switch_served(d / "lane/active", d / "int/3_final/m", d / "int", d / "ext");
  EXPECT_TRUE(ok.ok) << ok.message;
  EXPECT_EQ(ok.message, "Now serving from:\n" + (d / "ext/3_final/m").string());
  EXPECT_EQ(link_text(d / "lane/active"), (d / "ext/3_final/m").string());
}

TEST(CrucibleHealth, ScanAndRepair) {
  TempDir d;
  fs::create_directories(d / "r1/.hidden");
  fs::create_directories(d / "r2/models/m");
  fs::create_directories(d / "r3/models/m");
  fs::create_directory_symlink(d / "elsewhere/m", d / "r1/.hidden/lost");
  fs::create_directory_symlink("../models", d / "r2/rel");
  fs::create_directory_symlink(d / "gone/models/m", d / "r1/m");
  EXPECT_TRUE(crucible::scan(d / "missing").empty());
  auto f1 = crucible::scan(d / "r1");
  // The count of two includes .hidden/lost, so the scan must go into hidden folders.
  ASSERT_EQ(f1.size(), 2u);
  auto f2 = crucible::scan_all({d / "missing", d / "r2"});
  ASSERT_EQ(f2.size(), 1u);
  // "../models" is read from the link's own folder r2, giving r2/../models beside r2. The existing
  // r2/models is not what it names, so the link counts as broken.
  EXPECT_EQ(f2[0].target, d / "r2/../models");
  EXPECT_FALSE(f2[0].resolves);

  EXPECT_TRUE(crucible::repair(crucible::scan(d / "r3"), d / "r1", {}).empty());
  // The finding lies in r2 but the link root is r1. Such a finding is reported as skipped rather
  // than dropped, so results still match findings one to one.
  auto outside = crucible::repair(f2, d / "r1", {d / "r3"});
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].message, "not under " + (d / "r1").string() + " — skipped");
  auto none = crucible::repair(f1, d / "r1", {});
  ASSERT_EQ(none.size(), 2u);
  for (const auto& r : none) EXPECT_EQ(r.message.rfind("no drive has ", 0), 0u);
  // The link r1/m is re-aimed at the first candidate root holding "m".
  fs::create_directories(d / "r2/m");
  fs::create_directories(d / "r3/m");
  // Directory order is not fixed, so the wanted finding is picked by its link path. The search
  // uses the link's place under the link root, "m", not its old target gone/models/m; otherwise
  // r2/models/m would have been chosen. Both candidates hold "m", and the first in the list wins.
  auto fixed = crucible::repair({f1[0].link == d / "r1/m" ? f1[0] : f1[1]}, d / "r1", {d / "r2", d / "r3"});
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_TRUE(fixed[0].repaired);
  EXPECT_EQ(link_text(d / "r1/m"), (d / "r2/m").string());
}

TEST(CrucibleMove, Guard) {
  TempDir d;
  fs::create_directories(d / "from/n");
  fs::create_directories(d / "to");
  EXPECT_EQ(crucible::check_destination(d / "to/n", d / "from/n").kind, crucible::Verdict::Kind::free);
  // A link at the destination that leads back to the node is a leftover of an earlier move and may
  // be cleared. The same link aimed anywhere else, as below, means the place is occupied.
  fs::create_directory_symlink(d / "from/n", d / "to/n");
  auto back = crucible::check_destination(d / "to/n", d / "from/n");
  EXPECT_EQ(back.kind, crucible::Verdict::Kind::shim_to_trash);
  fs::remove(d / "to/n");
  fs::create_directory_symlink(d / "other", d / "to/n");
  auto other = crucible::check_destination(d / "to/n", d / "from/n");
  EXPECT_EQ(other.message, "Destination is a link to something else — refusing to replace it:\n" + (d / "to/n").string() +
                               " -> " + (d / "other").string());
  // With equal roots the destination is the node itself, a real item, so the move is refused
  // before it could touch its own source.
  auto same = crucible::relocate(d / "from/n", d / "from", d / "from");
  EXPECT_EQ(same.message, "Destination already exists as a real item — refusing to overwrite:\n" + (d / "from/n").string());
  EXPECT_EQ(crucible::relocate(d / "to/n", d / "to", d / "from").message, (d / "to/n").string() + " is already a link — nothing to move.");
  EXPECT_EQ(crucible::relocate(d / "from/n", d / "to", d / "from").message,
            (d / "from/n").string() + " is not under " + (d / "to").string() + ".");
  EXPECT_EQ(crucible::relocate(d / "from/zz", d / "from", d / "to").message, "No such node: " + (d / "from/zz").string());
}

TEST(CrucibleMove, CopyVerifyAndLink) {
  TempDir d;
  write_file(d / "from/3_final/m/weights", std::string(300000, 'w'));
  write_file(d / "from/3_final/m/config.json", "{}");
  // A relative link inside the node must arrive as a link with the same text. If it were followed,
  // the weights would be copied twice; if rewritten, it would point back at the old place.
  fs::create_symlink("weights", d / "from/3_final/m/alias");
  fs::create_directories(d / "to");
  // A stale back-link at the destination is cleared first.
  fs::create_directories(d / "to/3_final");
  fs::create_directory_symlink(d / "from/3_final/m", d / "to/3_final/m");
  auto o = crucible::relocate(d / "from/3_final/m", d / "from", d / "to");
  ASSERT_TRUE(o.ok) << o.message;
  // The node holds 300000 + 2 bytes of file data. The figure counts 1000 bytes to a KB; with 1024
  // it would read 293 KB.
  EXPECT_EQ(o.message, "Moved (300 KB) and linked:\n" + (d / "to/3_final/m").string());
  EXPECT_EQ(link_text(d / "from/3_final/m"), (d / "to/3_final/m").string());
  EXPECT_EQ(testing::read_file(d / "to/3_final/m/weights").size(), 300000u);
  EXPECT_EQ(link_text(d / "to/3_final/m/alias"), "weights");
  // The original is moved to the Trash and not deleted, so it can still be recovered after the
  // link has taken its place.
  EXPECT_TRUE(home_trash_holds(d / "from/3_final/m"));
}

TEST(CrucibleMove, VerificationCountsFilesAndBytes) {
  TempDir d;
  {
    // A copy with one more (empty) file than the node fails verification;
    // both stay where they are.
    write_file(d / "n/w", "1234");
    write_file(d / "dest/extra", "");
    auto o = crucible::copy_verify_and_link(d / "n", d / "dest");
    EXPECT_FALSE(o.ok);
    // Both sides hold 4 bytes, shown as 1 KB, so the entry count alone, 1 against 2, makes the
    // verification fail.
    EXPECT_EQ(o.message, "Copy verification FAILED (1 KB in 1 items vs 1 KB in 2 items).\nOriginal kept at " +
                             (d / "n").string() + "; inspect " + (d / "dest").string() + " yourself.");
    // The status is taken without following links, so a node already swapped for a link would not
    // pass as the kept original.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(d / "n")));
    EXPECT_TRUE(fs::exists(d / "dest/w"));
  }
  write_file(d / "node/a", "1234");
  write_file(d / "copy/a", "1234");
  write_file(d / "copy/b", "");  // an extra empty file: same bytes, one more entry
  EXPECT_FALSE(tally(d / "node") == tally(d / "copy"));
  // A sparse copy occupies fewer blocks but the same logical bytes.
  write_file(d / "sparse/f", "");
  // Growing the empty file leaves a hole of 10 MB without data blocks. The next checks need a file
  // system that stores holes this way: `size_of` then differs between the two, while `tally` sees
  // equal bytes and entries.
  fs::resize_file(d / "sparse/f", 10'000'000);
  write_file(d / "dense/f", std::string(10'000'000, '\0'));
  EXPECT_NE(size_of(d / "sparse"), size_of(d / "dense"));
  EXPECT_EQ(tally(d / "sparse"), tally(d / "dense"));
}

TEST(CrucibleDocument, ExportAndEntries) {
  TempDir d;
  EXPECT_EQ(crucible::export_topology({}, std::nullopt),
            "# vek crucible link topology — restore with `ostrelctl crucible restore`\n"
            "# Weights are NOT included; this records only which node is real and where links aim.\n");
  fs::create_directories(d / "root/models/m");
  fs::create_directory_symlink(d / "root/models/m", d / "root/active");
  fs::create_directory_symlink(d / "gone", d / "root/dead");
  write_file(d / "root/crucible.toml", "[lanes]\nlink = \"/etc\"\ntarget = \"/etc\"\n");
  const std::string doc = crucible::export_topology({d / "root"}, d / "root/crucible.toml");
  EXPECT_NE(doc.find("[config]\npath = \"" + (d / "root/crucible.toml").string() + "\"\nbody = \"\"\"\n[lanes]\n"),
            std::string::npos);
  // Broken links are exported too, with a flag saying so, which is why two entries are expected
  // below.
  EXPECT_NE(doc.find("target = \"" + (d / "gone").string() + "\"\nresolved_at_backup = false\n"), std::string::npos);
  const auto entries = crucible::topology_entries(doc);
  ASSERT_EQ(entries.size(), 2u) << "the embedded configuration's link/target lines are data";
  EXPECT_EQ(crucible::export_topology({d / "root"}, d / "missing.toml").find("[config]"), std::string::npos);

  // A target pairs with the last quoted link line before it. "/t0" has no link yet and is dropped,
  // the unquoted /l1 does not count, and "/l2" is still waiting when "/t2" arrives, even across
  // the [[link]] header.
  const auto stray = crucible::topology_entries("target = \"/t0\"\nlink = /l1\nlink = \"/l2\"\n[[link]]\ntarget = \"/t2\"\n");
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_EQ(stray[0], (std::pair<std::string, std::string>{"/l2", "/t2"}));
  // Quotes are stripped from both ends, doubled ones included, while a quote inside the value
  // stays.
  const auto quotes = crucible::topology_entries("link = \"/a\"b\"\ntarget = \"\"/x\"\"\n");
  EXPECT_EQ(quotes[0], (std::pair<std::string, std::string>{"/a\"b", "/x"}));
}

TEST(CrucibleDocument, RestoreStaysInsideTheRoots) {
  TempDir d;
  fs::create_directories(d / "root/models/m");
  fs::create_directories(d / "outside");
  fs::create_directories(d / "keep");
  fs::create_directory_symlink(d / "keep", d / "victim");  // a link, but outside the roots
  fs::create_directories(d / "root/realdir");
  // Four pairs without [[link]] headers, one for each outcome: a link to create, a link outside
  // the roots, a target that does not exist, and a real folder at the link's place. Results come
  // back in this order, refusals included.
  const std::string doc = "link = \"" + (d / "root/active").string() + "\"\ntarget = \"" + (d / "root/models/m").string() +
                          "\"\nlink = \"" + (d / "victim").string() + "\"\ntarget = \"" + (d / "outside").string() +
                          "\"\nlink = \"" + (d / "root/missing").string() + "\"\ntarget = \"" + (d / "nope").string() +
                          "\"\nlink = \"" + (d / "root/realdir").string() + "\"\ntarget = \"" + (d / "outside").string() + "\"\n";
  const auto results = crucible::restore(doc, {d / "root"});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].repaired) << results[0].message;
  EXPECT_EQ(link_text(d / "root/active"), (d / "root/models/m").string());
  EXPECT_FALSE(results[1].repaired);
  // The victim is a link and its new target exists, so only its place outside the roots can be the
  // reason it was left alone.
  EXPECT_EQ(link_text(d / "victim"), (d / "keep").string());
  EXPECT_EQ(results[2].message, "target missing, skipped: " + (d / "nope").string());
  EXPECT_FALSE(results[3].repaired);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(d / "root/realdir"))) << "a real folder is never replaced";
}

}  // namespace
}  // namespace ostrel
