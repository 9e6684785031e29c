/*
 * Checks how database descriptors are listed and how their data is installed and removed, using
 * real files under a temporary directory. Every test points OSTREL_DATABASES_DIR there before its
 * first databases call, because listing and the destination check both depend on that folder. The
 * install tests build Database values by hand, without a descriptor, and read the files back
 * afterwards to see whether anything moved.
 */
#include "ostrel/database.hpp"

#include <gtest/gtest.h>

#include "ostrel/paths.hpp"
#include "ostrel/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(Databases, Listing) {
  TempDir d;
  ScopedEnv dir("OSTREL_DATABASES_DIR", (d / "dbs").string());
  write_file(d / "dbs/a.toml", "id = \"a\"\nname = \"alpha\"\ndescription = 'first'\ndest = \"~/x\"\n");
  write_file(d / "dbs/z.toml", "id = z\nname = Zeta\n");
  // The suffix match is case-sensitive, so b.TOML is passed over just like c.txt.
  write_file(d / "dbs/b.TOML", "id = b\n");
  write_file(d / "dbs/c.txt", "id = c\n");
  write_file(d / "dbs/noid.toml", "name = none\n");
  write_file(d / "dbs/plain.toml", "id = plain\n");
  const auto list = databases::load_all();
  std::vector<std::string> ids;
  for (const auto& db : list) ids.push_back(db.id);
  // Names compare by byte, so the capital Z of Zeta (0x5A) comes before the small a of alpha
  // (0x61).
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "plain"}));  // Zeta, alpha, plain
  EXPECT_EQ(list[1].detail, "first");
  EXPECT_EQ(list[1].dest_path(), home_folder() / "x");
  EXPECT_FALSE(list[1].installed());
  // Without a name line the id serves as the name, which also decides its place in the order.
  EXPECT_EQ(list[2].name, "plain");
  {
    ScopedEnv src("OSTREL_DB_SOURCE_plain", "");
    auto db = databases::find("plain");
    ASSERT_TRUE(db);
    EXPECT_EQ(db->source_path(), fs::path(""));
    EXPECT_EQ(databases::install(*db).err, "source not found: ");
  }
  // A folder that does not exist gives an empty list, not an error.
  ScopedEnv missing("OSTREL_DATABASES_DIR", (d / "none").string());
  EXPECT_TRUE(databases::load_all().empty());
}

TEST(Databases, InstallInsideTheFolderOnly) {
  TempDir d;
  ScopedEnv dir("OSTREL_DATABASES_DIR", (d / "dbs").string());
  write_file(d / "ship/db/data.bin", "v2");
  write_file(d / "dbs/installed/db/data.bin", "v1");
  Database db{"db", "DB", "", (d / "ship/db").string(), (d / "dbs/installed/db").string()};
  ProcOut r = databases::install(db);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(testing::read_file(d / "dbs/installed/db/data.bin"), "v2");
  EXPECT_TRUE(home_trash_holds(d / "dbs/installed/db")) << "the old copy goes to the Trash first";
  auto removed = databases::uninstall(db);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(removed[0].trashed);
  EXPECT_FALSE(db.installed());

  // Destinations outside the databases folder are refused, and nothing moves.
  write_file(d / "precious/file", "keep");
  // The link itself lies inside the databases folder but leads out of it, so comparing path text
  // alone would accept it.
  fs::create_directory_symlink(d / "precious", d / "dbs/sneaky");
  for (const std::string& dest : {(d / "precious").string(), (d / "dbs/../precious").string(),
                                  (d / "dbs/sneaky").string(), (d / "dbs/sneaky/file").string(),
                                  (d / "dbs").string(), std::string("~"), std::string("")}) {
    SCOPED_TRACE(dest);
    Database bad{"bad", "Bad", "", (d / "ship/db").string(), dest};
    // The source exists here, so the failure can come only from the destination.
    EXPECT_EQ(databases::install(bad).code, 1);
    auto u = databases::uninstall(bad);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_FALSE(u[0].trashed);
  }
  EXPECT_EQ(testing::read_file(d / "precious/file"), "keep");
}

TEST(Databases, FailedTrashStopsTheInstall) {
  TempDir d;
  // Set explicitly so that changing XDG_DATA_HOME below moves the Trash but not the databases
  // folder.
  ScopedEnv dir("OSTREL_DATABASES_DIR", (d / "dbs").string());
  write_file(d / "ship/db.bin", "new");
  write_file(d / "dbs/locked/db.bin", "old");
  // The Trash cannot take the old copy: its folder is not writable.
  ScopedEnv data("XDG_DATA_HOME", (d / "data").string());
  fs::create_directories(d / "data");
  // A regular file sits where the Trash folder belongs, so the move fails whatever rights the test
  // runs with.
  write_file(d / "data/Trash", "not a folder");
  Database db{"db", "DB", "", (d / "ship/db.bin").string(), (d / "dbs/locked/db.bin").string()};
  ProcOut r = databases::install(db);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("could not move the old"), std::string::npos) << r.err;
  EXPECT_EQ(testing::read_file(d / "dbs/locked/db.bin"), "old");
}

}  // namespace
}  // namespace ostrel
