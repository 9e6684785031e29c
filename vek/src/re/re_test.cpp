/*
 * Checks the `vek re` library from address parsing to project folders, mostly with tables of cases
 * run in one loop. In the project part an Identity and a Template are resolved into path segments
 * and these into a path, below which new_project and save write; the tests write to temporary
 * folders and a temporary home. In the scanning part small helpers build Mach-O files byte by
 * byte, and parse has to accept such a file before funcscan gets its slice. The expected counts
 * there follow from the sizes the helpers write, so helper and table have to change together.
 */
#include <functional>

#include <gtest/gtest.h>

#include "re/funcscan.hpp"
#include "re/macho.hpp"

namespace vek::re {
namespace {

// Digits are read as hexadecimal with or without 0x, so "vaddr: 10" is 0x10 and not ten. The
// second argument of parse_spec is the kind given to text without a prefix. Prefixes match in
// lower case only, and sixteen f digits still fit in 64 bits while a 1 with sixteen zeros (2^64)
// is refused rather than wrapped.
TEST(AddrSpec, PrefixesAndHexadecimal) {
  struct Case {
    const char* text;
    // Empty when the text must be refused.
    std::optional<std::pair<AddrKind, std::uint64_t>> want;
  };
  const Case cases[] = {
      {"va:0x10", {{AddrKind::Vaddr, 0x10}}},
      {"vaddr: 10", {{AddrKind::Vaddr, 0x10}}},
      {"VADDR:10", std::nullopt},
      {"off:40", {{AddrKind::FileOffset, 0x40}}},
      {"fileoff:0x40", {{AddrKind::FileOffset, 0x40}}},
      {"  0x40 ", {{AddrKind::FileOffset, 0x40}}},
      {"40", {{AddrKind::FileOffset, 0x40}}},
      {"+1f", {{AddrKind::FileOffset, 0x1f}}},
      {"ffffffffffffffff", {{AddrKind::FileOffset, 0xffffffffffffffffull}}},
      {"10000000000000000", std::nullopt},
      {"0x", std::nullopt},
      {"va:", std::nullopt},
      {"0x1g", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_spec(c.text, AddrKind::FileOffset);
    // Stops the test on a mismatch, so that `c.want` surely holds a value when the block below
    // reads it.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->kind, c.want->first) << c.text;
      EXPECT_EQ(got->value, c.want->second) << c.text;
    }
  }
}

}  // namespace
}  // namespace vek::re

#include <sys/stat.h>

#include <fstream>

#include "re/project.hpp"
#include "testing/test_support.hpp"

namespace vek::re::project {
namespace {

namespace fs = std::filesystem;
using vek::testing::TempDir;
using vek::testing::TempHome;

// Options lose all their leading dashes and split at the first '=': "----stage=x" sets stage to x,
// and "--v=a=b" sets v to "a=b". A word such as "--arch" without '=' is dropped, a lone "-" counts
// as the binary, and a second plain word is ignored. The last --category wins and is kept out of
// the overrides. An empty value is stored, which differs from an option not given.
TEST(SaveArgs, OptionsAnywhereAndTheFirstWordIsTheBinary) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> bin;
    std::optional<std::string> category;
    std::map<std::string, std::string> overrides;
  };
  const Case cases[] = {
      {{"--stage=3-final"}, std::nullopt, std::nullopt, {}},
      {{}, std::nullopt, std::nullopt, {}},
      {{"--stage=3-final", "bin", "other"}, "bin", std::nullopt, {{"stage", "3-final"}}},
      {{"bin", "----stage=x", "--arch", "--v=a=b"}, "bin", std::nullopt, {{"stage", "x"}, {"v", "a=b"}}},
      {{"-", "--category=daw", "--category=apps", "--=e"}, "-", "apps", {{"", "e"}}},
      {{"bin", "--arch="}, "bin", std::nullopt, {{"arch", ""}}},
  };
  for (const auto& c : cases) {
    auto got = parse_save_args(c.args);
    ASSERT_EQ(got.has_value(), c.bin.has_value()) << ::testing::PrintToString(c.args);
    // Both sides are empty here, as the assertion above has just compared them; reading `*c.bin`
    // would be invalid.
    if (!got) continue;
    EXPECT_EQ(got->bin, *c.bin);
    EXPECT_EQ(got->category, c.category);
    EXPECT_EQ(got->overrides, c.overrides);
  }
}

// The second member of each field is its `detected` flag. Product is left undetected on purpose,
// so a template that names it yields a blank segment for the tests to fill, skip or report.
Identity acme_identity() {
  Identity id;
  id.category = "audio-plugins";
  id.vendor = {"Acme", true};
  id.product = {"", false};
  id.version = {"1.10.2", true};
  id.platform = {"mac", true};
  return id;
}

// A segment without a value is shown as its own name between angle quotes and counts as blank.
// Product is undetected and "build" is no field of the identity, which makes two blanks; an empty
// arch adds the third. "strip_dots" turns 1.10.2 into 1102, and a format spelled otherwise, like
// "Strip_dots", leaves the version as it is.
TEST(Resolve, VersionFormatArchAndPlaceholders) {
  const auto id = acme_identity();
  const std::vector<std::string> names{"vendor", "product", "version", "platform", "arch", "build"};
  struct Case {
    std::string arch, format, tail;
    // Signed, to compare with the signed count that std::count_if returns.
    long blanks;
  };
  const Case cases[] = {
      {"arm", "strip_dots", "Acme/\u2039product\u203a/1102/mac/arm/\u2039build\u203a", 2},
      {"", "keep", "Acme/\u2039product\u203a/1.10.2/mac/\u2039arch\u203a/\u2039build\u203a", 3},
      {"intel", "Strip_dots", "Acme/\u2039product\u203a/1.10.2/mac/intel/\u2039build\u203a", 2},
  };
  for (const auto& c : cases) {
    const auto segments = resolve(names, id, c.arch, c.format);
    EXPECT_EQ(render_tail(segments), c.tail);
    EXPECT_EQ(std::count_if(segments.begin(), segments.end(), [](const Segment& s) { return s.blank(); }), c.blanks);
  }
  // A version made of dots alone is stripped down to nothing.
  EXPECT_EQ(format_version("...", "strip_dots"), "");
}

// An override replaces the segment's value as typed: version "2.0" stays "2.0", although the
// resolved version had its dots removed. An empty override drops the level, so product "" gives
// /r/plug/Acme/1102. A blank segment without an override is reported in `missing`, and a value
// unfit for a folder name in `fault`.
TEST(ConcretePath, OverridesMissingSegmentsAndFolderNames) {
  const auto segments = resolve({"vendor", "product", "version"}, acme_identity(), "", "strip_dots");
  struct Case {
    std::map<std::string, std::string> overrides;
    std::string path;                   // when it resolves
    std::vector<std::string> missing;   // else
    // Matched as a part of the message; empty means that no fault may be reported.
    std::string fault;                  // else
  };
  // The string holding a NUL is built with its length of 3, since a plain literal would end at the
  // zero and test just "a". The 255 and 256 byte rows sit on both sides of the name limit, and the
  // row with three names of 255 bytes shows that the limit counts for each level and not for their
  // sum.
  const Case cases[] = {
      {{{"product", "Widget"}}, "/r/plug/Acme/Widget/1102", {}, ""},
      {{{"product", "Widget"}, {"version", "2.0"}}, "/r/plug/Acme/Widget/2.0", {}, ""},
      {{{"product", ""}}, "/r/plug/Acme/1102", {}, ""},
      {{}, "", {"product"}, ""},
      {{{"vendor", ""}, {"version", "x"}}, "", {"product"}, ""},
      {{{"product", "../../../../pwned"}}, "", {}, "segment product: '../../../../pwned' cannot be a folder name"},
      {{{"product", ".."}}, "", {}, "segment product: '..' cannot be a folder name"},
      {{{"product", "a\\b"}}, "", {}, "contains '\\'"},
      {{{"product", std::string("a\0b", 3)}}, "", {}, "the value cannot be a folder name (it contains a NUL byte)"},
      {{{"product", "a\x1b[2Jb"}}, "", {}, "the value cannot be a folder name (it contains a control character)"},
      {{{"product", std::string(255, 'w')}}, "/r/plug/Acme/" + std::string(255, 'w') + "/1102", {}, ""},
      {{{"product", std::string(256, 'w')}}, "", {},
       "segment product: the value cannot be a folder name (it is 256 bytes long, more than the 255 a folder name "
       "may have)"},
      {{{"product", std::string(5000, 'w')}}, "", {}, "(it is 5000 bytes long"},
      {{{"vendor", std::string(255, 'v')}, {"product", std::string(255, 'w')}, {"version", std::string(255, 'x')}},
       "/r/plug/" + std::string(255, 'v') + "/" + std::string(255, 'w') + "/" + std::string(255, 'x'), {}, ""},
  };
  for (const auto& c : cases) {
    auto got = concrete_path("/r", "plug", segments, c.overrides);
    if (!c.path.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->string(), c.path);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().missing, c.missing);
      if (c.fault.empty()) {
        EXPECT_FALSE(got.error().fault);
      } else {
        EXPECT_NE(got.error().fault.value_or("").find(c.fault), std::string::npos) << *got.error().fault;
      }
    }
  }
  // The category folder comes from a template and passes the same name check as the segments.
  EXPECT_TRUE(concrete_path("/r", "..", segments, {{"product", "w"}}).error().fault);
  // Levels that each fit but together make a path no file system holds.
  const std::string deep_root = "/r/" + std::string(250, 'd') + "/" + std::string(250, 'd') + "/" +
                                std::string(250, 'd') + "/" + std::string(250, 'd') + "/" + std::string(250, 'd') + "/" +
                                std::string(250, 'd') + "/" + std::string(250, 'd') + "/" + std::string(250, 'd') + "/" +
                                std::string(250, 'd') + "/" + std::string(250, 'd') + "/" + std::string(250, 'd') + "/" +
                                std::string(250, 'd') + "/" + std::string(250, 'd');
  auto deep = concrete_path(deep_root, "plug", segments, {{"product", std::string(250, 'w')}, {"version", std::string(250, 'x')}});
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().fault.value_or("").find("more than the 4095 a path may have"), std::string::npos);
}

// With an "arch" segment there is one output line for each folder given, in the order given.
// Without one the folders make no difference, so two of them still yield a single line. With the
// segment but no folders, one line remains and shows arch as a blank.
TEST(Locate, OneLinePerArchitectureFolderOnlyWithAnArchSegment) {
  Identity id = acme_identity();
  id.product = {"Widget", true};
  struct Case {
    std::vector<std::string> segments;
    std::vector<std::string> folders;
    std::vector<std::string> tails;
  };
  const Case cases[] = {
      {{"vendor", "arch"}, {"intel", "arm"}, {"Acme/intel blanks=0", "Acme/arm blanks=0"}},
      {{"vendor", "product"}, {"intel", "arm"}, {"Acme/Widget blanks=0"}},
      {{"vendor", "arch"}, {}, {"Acme/\u2039arch\u203a blanks=1"}},
      {{"version", "build"}, {"arm"}, {"1102/\u2039build\u203a blanks=1"}},
  };
  for (const auto& c : cases) {
    const Template tpl{"plug", c.segments, "strip_dots"};
    std::vector<std::string> want;
    // The cases hold just the part after "plug/"; root and category are the same in each line.
    for (const auto& tail : c.tails) want.push_back("target root=/r category=plug path=plug/" + tail);
    EXPECT_EQ(locate_emit("/r", id, tpl, c.folders).value(), want);
  }
  // The names `new` refuses are refused here too, with the same words.
  struct Refused {
    // `category_dir` and `product` are the two places a bad name can come from, and `want` is the
    // whole message, compared for equality.
    std::string category_dir, product, want;
  };
  const Refused refused[] = {
      {"plug", "../../../../pwned",
       "cannot locate \u2014 segment product: '../../../../pwned' cannot be a folder name (it contains '/')"},
      {"plug", "..", "cannot locate \u2014 segment product: '..' cannot be a folder name (it is '..')"},
      {"plug", "a\nb", "cannot locate \u2014 segment product: the value cannot be a folder name (it contains a control "
                       "character)"},
      {"..", "Widget", "cannot locate \u2014 the category folder '..' cannot be a folder name (it is '..')"},
      {"plug", std::string(5000, 'w'),
       "cannot locate \u2014 segment product: the value cannot be a folder name (it is 5000 bytes long, more than the "
       "255 a folder name may have)"},
      {std::string(256, 'c'), "Widget",
       "cannot locate \u2014 the category folder '" + std::string(256, 'c') +
           "' cannot be a folder name (it is 256 bytes long, more than the 255 a folder name may have)"},
  };
  for (const auto& r : refused) {
    // A copy for each row, so the bad product does not carry over to the next one.
    Identity bad = id;
    bad.product = {r.product, true};
    const Template tpl{r.category_dir, {"vendor", "product", "arch"}, "keep"};
    const auto got = locate_emit("/r", bad, tpl, {"arm"});
    ASSERT_FALSE(got) << r.product;
    EXPECT_EQ(got.error(), r.want) << r.product;
    // Builds the expected text a second time from concrete_path's fault. If the two functions ever
    // check names differently, this fails even when the table was adapted to one of them.
    EXPECT_EQ("cannot locate \u2014 " + *concrete_path("/r", r.category_dir, resolve(tpl.segments, bad, "arm", "keep"),
                                                       {}).error().fault,
              r.want);
  }
}

// The vendor is what remains of a bundle identifier without its first part, its last part and
// words that name a plug-in format, in the letter cases listed. "com.acme.sub.tool" leaves "acme
// sub", joined by a space; "com.vst3.Widget" leaves nothing, so the vendor is undetected.
TEST(Identity, VendorProductAndCategoryRules) {
  struct Vendor {
    std::vector<std::string> parts;
    Field want;
  };
  const Vendor vendors[] = {
      {{"com", "Acme", "AU", "Widget"}, {"Acme", true}},
      {{"com", "vst3", "Widget"}, {"", false}},
      {{"com", "acme", "sub", "tool"}, {"acme sub", true}},
      {{"com", "Acme", "Component", "AudioUnit", "Vst2", "aax", "w"}, {"Acme", true}},
  };
  for (const auto& v : vendors) {
    const Field got = vendor_from_bundle_parts(v.parts);
    EXPECT_EQ(got.value, v.want.value);
    EXPECT_EQ(got.detected, v.want.detected);
  }
  struct Category {
    const char* path;
    const char* category;
  };
  // A folder ending in ".app" above the file makes it "apps", unless a plug-in bundle lies between
  // them as in Bar.app. The file's own name does not count, which is why tool.app is no app, and
  // neither does ".APP". Whatever is not recognised falls back to "audio-plugins".
  const Category categories[] = {
      {"/nowhere/Foo.app/Contents/MacOS/Foo", "apps"},
      {"/nowhere/Bar.app/Contents/PlugIns/Foo.component/Contents/MacOS/Foo", "audio-plugins"},
      {"/nowhere/usr/local/bin/tool.app", "audio-plugins"},
      {"/nowhere/Foo.APP/Contents/MacOS/Foo", "audio-plugins"},
      {"Foo.app/Foo", "apps"},
      {"tool", "audio-plugins"},
  };
  MachO image;
  // Five slices must give two folders: x86_64 and i386 share "intel", while arm64, arm64e and arm
  // share "arm". A folder listed twice would make locate_emit print the same line twice.
  for (const char* arch : {"x86_64", "arm64", "arm64e", "i386", "arm"}) image.slices.push_back(Slice{arch, {}, 0, 0});
  for (const auto& c : categories) {
    const Identity id = derive(c.path, image, std::nullopt);
    EXPECT_EQ(id.category, c.category) << c.path;
    EXPECT_FALSE(id.vendor.detected);
    EXPECT_EQ(id.arch_folders, (std::vector<std::string>{"intel", "arm"}));
  }
  // A category passed in wins over what the path suggests; the .app folder alone would have given
  // "apps".
  EXPECT_EQ(derive("/x/Foo.app/C/M/F", image, "daw").category, "daw");
  EXPECT_FALSE(derive("/x/F", image, std::nullopt).field("Vendor").detected);
  EXPECT_EQ(derive("/x/F", image, std::nullopt).field("platform").value, "mac");
}

// The value is trimmed, and one of spaces alone counts as absent. The key has to belong to a
// dictionary at the top level, so the same word as an array's string finds nothing. In the last
// row the key comes before 1 MiB of padding and the answer is still nothing: an oversized file is
// not searched in part.
TEST(Plist, ReadsTopLevelStringsOfSmallDictionaries) {
  TempDir dir;
  const auto plist = dir.path() / "Info.plist";
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"<dict><key>CFBundleIdentifier</key><string> com.acme.foo </string></dict>", "com.acme.foo"},
      {"<dict><key>Other</key><string>x</string></dict>", std::nullopt},
      {"<dict><key>CFBundleIdentifier</key><string>  </string></dict>", std::nullopt},
      {"<array><string>CFBundleIdentifier</string></array>", std::nullopt},
      {"<dict><key>CFBundleIdentifier</key><string>com.acme.foo</string><key>pad</key><string>" +
           std::string(1 << 20, 'x') + "</string></dict>",
       std::nullopt},
  };
  for (const auto& c : cases) {
    vek::testing::write_file(plist, head + c.body + "</plist>\n");
    // The cut keeps a failure from printing the 1 MiB body.
    EXPECT_EQ(plist_read_key(plist, "CFBundleIdentifier"), c.want) << c.body.substr(0, 80);
  }
}

// First reads the built-in templates, as the temporary home has no file yet, then writes a user
// file for each case. Such a file is taken whole or not at all: a missing key, a key given twice
// or a value of the wrong type brings the built-in set back.
TEST(Templates, BuiltInAndUserFiles) {
  TempHome home;
  auto t = load_templates();
  EXPECT_EQ(t.stage_order, (std::vector<std::string>{"1-original", "2-test", "3-final"}));
  EXPECT_EQ(t.stage_default, "2-test");
  EXPECT_EQ(t.category_names(), (std::vector<std::string>{"apps", "audio-plugins", "daw"}));
  EXPECT_EQ(t.root_candidates.back(), "~/.vek/projects-reversing");
  EXPECT_EQ(t.categories.at("audio-plugins").version_format, "strip_dots");
  EXPECT_EQ(t.areas.size(), 8u);

  // Leaves out `promote`, which a usable file needs, so each case decides whether to add it, omit
  // it or spoil it.
  const std::string base =
      "[root]\ncandidates = [\"~/r\"]\n[stages]\norder = [\"a\"]\ndefault = \"a\"\n";
  struct Case {
    const char* name;
    std::string text;
    bool used;
  };
  // The first row also carries an unknown key and an unknown table, and both are tolerated. An
  // empty [template] table is accepted as well, but the table itself has to be there along with
  // the root and the stages.
  const Case cases[] = {
      {"no areas", base + "promote = \"a\"\n[template.x]\ncategory_dir = \"x\"\nsegments = []\ndescription = 1\n[other]\n",
       true},
      {"no promote", base + "[template.x]\ncategory_dir = \"x\"\nsegments = []\n", false},
      {"only additions", "[template.x]\ncategory_dir = \"x\"\nsegments = []\n", false},
      {"key twice", base + "promote = \"a\"\npromote = \"a\"\n[template]\n", false},
      {"wrong type", base + "promote = 3\n[template]\n", false},
      {"segment not text", base + "promote = \"a\"\n[template.x]\ncategory_dir = \"x\"\nsegments = [1]\n", false},
      {"empty map", base + "promote = \"a\"\n[template]\n", true},
  };
  for (const auto& c : cases) {
    vek::testing::write_file(home.path() / ".vek" / "re-project-templates.toml", c.text);
    const auto got = load_templates();
    // The built-in order has three stages, so a single "a" can only come from the file. This one
    // comparison tells which set was loaded.
    EXPECT_EQ(got.stage_order == std::vector<std::string>{"a"}, c.used) << c.name;
    if (c.used) {
      // The built-in set has eight areas. None here means that a user file replaces the defaults
      // and is not merged with them.
      EXPECT_TRUE(got.areas.empty()) << c.name;
    }
  }
}

// Two passes over the candidates: one that exists wins even when it stands later in the list, and
// creation is tried only if none exists. The check on "first" proves that the earlier candidate
// was not made on the way.
TEST(Root, ExistingCandidateElseTheFirstThatMayBeMade) {
  TempHome home;
  const auto h = home.path();
  fs::create_directories(h / "second");
  EXPECT_EQ(ensure_root({"~/first", "~/second"}).value(), h / "second");
  EXPECT_FALSE(fs::exists(h / "first"));
  // Nothing exists: the first candidate that may be created is made; a
  // made-up folder under /media or elsewhere outside the home never is.
  fs::remove(h / "second");
  TempDir elsewhere;
  // Two missing levels, so the later checks on the parent also catch a partly created path.
  const auto made_up = elsewhere.path() / "no-such-drive" / "projects-reversing";
  EXPECT_EQ(ensure_root({made_up.string(), "~/first"}).value(), h / "first");
  EXPECT_TRUE(fs::is_directory(h / "first"));
  EXPECT_FALSE(fs::exists(made_up.parent_path()));
  fs::remove(h / "first");
  // Starts with "~/" but climbs out of the home, so the prefix alone must not permit creation.
  EXPECT_FALSE(ensure_root({made_up.string(), "~/../escape"}).has_value());
  EXPECT_FALSE(fs::exists(made_up.parent_path()));
  // A folder in the home that is a link leading out does not make its
  // made-up subfolder a home folder.
  fs::create_directory_symlink(elsewhere.path(), h / "link-out");
  EXPECT_FALSE(ensure_root({"~/link-out/projects-reversing"}).has_value());
  EXPECT_FALSE(fs::exists(elsewhere.path() / "projects-reversing"));
  // An empty list falls back to the folder below .vek in the home.
  EXPECT_EQ(ensure_root({}).value(), h / ".vek" / "projects-reversing");
  // Expansion is for "~/" alone. A bare "~" and another user's "~user" come back unchanged, as
  // does an empty string.
  EXPECT_EQ(expand_candidate("~"), fs::path("~"));
  EXPECT_EQ(expand_candidate("~user/x"), fs::path("~user/x"));
  EXPECT_EQ(expand_candidate(""), fs::path(""));
}

// A revision is a decimal number with at most one leading '+' that fits in 32 bits: 4294967295
// passes and 4294967296 does not. Leading zeros are allowed, so "07" counts as 7 when the next
// folder is chosen.
TEST(Revision, NumbersAndTheNextFolder) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {{"1", 1},          {"07", 7},         {"+3", 3},       {"4294967295", 4294967295u},
                        {"4294967296", {}}, {"2a", {}},        {"-3", {}},      {"", {}},
                        {"+", {}},          {" 1", {}},        {"++1", {}}};
  for (const auto& c : cases) EXPECT_EQ(revision_number(c.name), c.want) << c.name;

  TempDir dir;
  const auto stage = dir.path() / "p" / "2-test";
  // Neither "p" nor the stage exists yet, so this call has to make the whole chain. The
  // fs::create_directory calls below depend on it, because they do not create parents.
  EXPECT_EQ(next_revision(dir.path(), stage).value(), stage / "1");
  for (const char* d : {"2", "07", "2a", "-3"}) fs::create_directory(stage / d);
  vek::testing::write_file(stage / "9", "a file is no revision");
  // Among the folders 1, 2 and 07 the highest number is 7, which makes 8 next. "2a" and "-3" are
  // no numbers, and "9" is a file; had it counted, the result would be 10.
  EXPECT_EQ(next_revision(dir.path(), stage).value(), stage / "8");
  // A name taken by a file is passed over rather than shared.
  vek::testing::write_file(stage / "10", "taken");
  fs::create_directory(stage / "9a");
  fs::remove(stage / "9");
  // Now 9 is a folder and the highest revision, while the next name, 10, belongs to a file. The
  // search goes on to 11 and leaves 10 alone.
  fs::create_directory(stage / "9");
  EXPECT_EQ(next_revision(dir.path(), stage).value(), stage / "11");
  EXPECT_TRUE(fs::is_directory(stage / "11"));
}

// The smallest set the project tests can run with. new_project puts its copy of the binary into
// "1-original", save uses "2-test" when no stage is given, and "docs" becomes a folder of its own
// in the project. Paths have the form apps/<vendor>/<arch>.
Templates small_templates() {
  Templates t;
  t.stage_order = {"1-original", "2-test"};
  t.stage_default = "2-test";
  t.areas = {"docs"};
  t.categories["apps"] = Template{"apps", {"vendor", "arch"}, "keep"};
  return t;
}

// Each step uses an arch or vendor of its own, so the links planted for one step do not disturb
// the next. `outside` stands for a folder that must never receive a file through a link; what it
// holds is checked after each attempt, and the order of steps matters for these checks.
TEST(Project, NewAndSaveNeverWriteThroughLinks) {
  TempDir dir;
  const auto root = dir.path() / "root";
  const auto outside = dir.path() / "outside";
  fs::create_directories(root / "apps" / "acme");
  fs::create_directories(outside);
  const auto binary = dir.path() / "Foo";
  vek::testing::write_file(binary, "pristine");
  ::chmod(binary.c_str(), 0750);
  Identity id;
  id.category = "apps";
  id.vendor = {"acme", true};

  // A stage that is a link to a folder elsewhere: nothing lands there.
  fs::create_directories(root / "apps" / "acme" / "intel");
  fs::create_directory_symlink(outside, root / "apps" / "acme" / "intel" / "1-original");
  auto made = new_project(root, small_templates(), id, binary, "pristine", "intel", {});
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().find("copy pristine into 1-original: "), std::string::npos) << made.error();
  // Has to run before the next step, which puts "target" into the same folder.
  EXPECT_TRUE(fs::is_empty(outside));

  // A link in place of the copy is left alone, and its target unchanged.
  vek::testing::write_file(outside / "target", "theirs");
  fs::create_directories(root / "apps" / "acme" / "arm" / "1-original");
  fs::create_symlink(outside / "target", root / "apps" / "acme" / "arm" / "1-original" / "Foo");
  // The call succeeds even though a link already has the copy's name. The contents read back next
  // show that the write did not follow it.
  ASSERT_TRUE(new_project(root, small_templates(), id, binary, "pristine", "arm", {}).has_value());
  EXPECT_EQ(vek::testing::read_file(outside / "target"), "theirs");

  // A project folder level that is a link leading out is refused.
  fs::create_directory_symlink(outside, root / "apps" / "evil");
  Identity evil = id;
  evil.vendor = {"evil", true};
  EXPECT_FALSE(save(root, small_templates(), evil, binary, "pristine", "x", {}).has_value());
  // The one entry is "target" from the step above. A second would mean that save had created
  // folders behind the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  // A fresh project: copy with its mode, the diary, then revisions.
  auto fresh = new_project(root, small_templates(), id, binary, "pristine", "mips", {});
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(*fresh, root / "apps" / "acme" / "mips");
  EXPECT_EQ(fs::status(*fresh / "1-original" / "Foo").permissions(), fs::perms(0750));
  // This identity has no product, and the heading consists of the arch alone.
  EXPECT_TRUE(vek::testing::read_file(*fresh / "diary" / "MAIN.md").starts_with("# (mips) \u2014 Agreed Facts\n\n"));
  EXPECT_TRUE(fs::is_directory(*fresh / "docs"));
  // Without a "stage" override the revision goes to the default stage and is the first there. The
  // next call names "other", which is not in the stage order, and is still served; ".." as a stage
  // is refused like any bad folder name.
  EXPECT_EQ(save(root, small_templates(), id, binary, "pristine", "mips", {}).value(), *fresh / "2-test" / "1");
  EXPECT_EQ(save(root, small_templates(), id, binary, "pristine", "mips", {{"stage", "other"}}).value(),
            *fresh / "other" / "1");
  EXPECT_FALSE(save(root, small_templates(), id, binary, "pristine", "mips", {{"stage", ".."}}).has_value());
}

// Each refusal has to come before anything is written, which the final count of zero entries in
// the root proves. The binary "Foo" is never created either, so these checks cannot depend on
// reading it.
TEST(Project, RefusalsNameWhatIsWrong) {
  TempDir dir;
  const auto root = dir.path();
  Identity id;
  id.category = "apps";
  struct Case {
    const char* name;
    Templates templates;
    std::string arch;
    std::map<std::string, std::string> overrides;
    // Matched as a part of the message.
    std::string error;
  };
  Templates no_stages = small_templates();
  no_stages.stage_order.clear();
  Templates bad_area = small_templates();
  bad_area.areas = {"../x"};
  Identity daw = id;
  daw.category = "daw";
  // In the first row vendor is undetected and arch empty, and the message names the option for
  // each of them. The other rows fill both, so that the fault in the templates is what gets
  // reported.
  const Case cases[] = {
      {"blank", small_templates(), "", {}, "cannot create \u2014 fill blank segment(s) with --vendor=\u2026 --arch=\u2026 "},
      {"no stages", no_stages, "arm", {{"vendor", "v"}}, "stages.order is empty"},
      {"bad area", bad_area, "arm", {{"vendor", "v"}}, "template area '../x' cannot be a folder name"},
  };
  for (const auto& c : cases) {
    auto got = new_project(root, c.templates, id, root / "Foo", "x", c.arch, c.overrides);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
  }
  // small_templates knows only "apps", so the lookup of the category fails first.
  EXPECT_EQ(new_project(root, small_templates(), daw, root / "Foo", "x", "", {}).error(), "no template for category 'daw'");
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace vek::re::project

namespace vek::re {
namespace {

// Little-endian integers appended to a byte string.
void put(std::string& out, std::uint64_t v, int bytes) {
  // The lowest byte goes first: 0x1234 in two bytes becomes 34 12. `bytes` may be 8 at most, as a
  // shift by 64 bits is undefined.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Mach-O names fill exactly 16 bytes, padded with zeros. A longer name would be cut, and one of 16
// bytes has no ending zero.
std::string name_field(std::string_view name) {
  std::string out(name);
  out.resize(16, '\0');
  return out;
}

// An x86_64 executable of one __TEXT segment: `__text` (4 KiB at
// 0x100001000, file offset 0x1000) and `__unwind_info` (at file offset
// 0x2000) holding the given table.
std::string macho_with_unwind(const std::string& unwind) {
  std::string f;
  put(f, 0xFEEDFACF, 4), put(f, 0x01000007, 4), put(f, 3, 4), put(f, 2, 4);
  // The segment command takes 72 bytes and each section header 80, so 72 + 2 * 80 = 232. The
  // number is written twice, as the size of all load commands and as the size of this one; adding
  // a section means changing both, and the section count too.
  put(f, 1, 4), put(f, 72 + 2 * 80, 4), put(f, 0, 4), put(f, 0, 4);
  put(f, 0x19, 4), put(f, 72 + 2 * 80, 4);
  f += name_field("__TEXT");
  // The segment maps the file from offset 0 to address 0x100000000, so in both sections an address
  // is the file offset plus that base.
  put(f, 0x100000000, 8), put(f, 0x2000 + unwind.size(), 8), put(f, 0, 8), put(f, 0x2000 + unwind.size(), 8);
  put(f, 5, 4), put(f, 5, 4), put(f, 2, 4), put(f, 0, 4);
  // Writes one header of 80 bytes: two names of 16, address and size of 8 each, the file offset of
  // 4 and seven zero words.
  const auto section = [&](std::string_view name, std::uint64_t addr, std::uint64_t size, std::uint32_t offset) {
    f += name_field(name) + name_field("__TEXT");
    put(f, addr, 8), put(f, size, 8), put(f, offset, 4);
    for (int i = 0; i < 7; ++i) put(f, 0, 4);
  };
  section("__text", 0x100001000, 0x1000, 0x1000);
  section("__unwind_info", 0x100002000, unwind.size(), 0x2000);
  // Pads the headers up to 0x1000, where __text begins. The 0x1000 filler bytes after it bring the
  // file to 0x2000, the offset declared for the unwind section.
  f.resize(0x1000, '\0');
  f.append(0x1000, '\x90');
  return f + unwind;
}

// An unwind table whose first-level index lists `pages` (function offset,
// page offset) pairs and a sentinel, followed by `tail`; page offsets are
// relative to the start of `tail`.
std::string unwind_table(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pages, const std::string& tail) {
  // Seven words make the 28-byte header. Both empty tables and the index are said to start at 28,
  // right behind it. The index count includes the sentinel, hence the + 1.
  std::string u;
  put(u, 1, 4), put(u, 28, 4), put(u, 0, 4), put(u, 28, 4), put(u, 0, 4), put(u, 28, 4), put(u, pages.size() + 1, 4);
  // Index entries have 12 bytes each. With one page, `tail` starts at 28 + 12 * 2 = 52, and page
  // offset 0 is written as 52.
  const std::uint32_t start = 28 + 12 * (pages.size() + 1);
  for (const auto& [function, page] : pages) put(u, function, 4), put(u, start + page, 4), put(u, 0, 4);
  // The sentinel marks the end of the last function at 0x2000, where __text ends relative to the
  // image base.
  put(u, 0x2000, 4), put(u, 0, 4), put(u, 0, 4);
  return u + tail;
}

// Both files would cost far too much if the index were taken at its word: the first asks for
// 100,000 times 65,535 entries. The counters in UnwindWalk show how much was really read, which
// the number of functions found would not reveal.
TEST(Funcscan, EachUnwindPageIsReadOnceAndTheSectionBoundsTheEntries) {
  // 100,000 first-level entries naming one compressed page of 65,535
  // entries, which cycle through the 1,024 words of __text.
  std::string page;
  // The second word holds two halves: 12, the distance from the page start to its entries, and
  // 65,535, their count.
  put(page, 3, 4), put(page, (0xFFFFu << 16) | 12, 4), put(page, 0, 4);
  // Offsets run from 0 to 4092 in steps of 4 and then repeat, so 65,535 entries name just 1,024
  // functions.
  for (std::uint32_t i = 0; i < 0xFFFF; ++i) put(page, (i % 1024) * 4, 4);
  const std::string one_page = macho_with_unwind(
      unwind_table(std::vector<std::pair<std::uint32_t, std::uint32_t>>(100000, {0x1000, 0}), page));
  // 2,000 pages 8 bytes apart, each claiming 65,535 entries that run to the
  // section's end; their function offsets lie past __text.
  std::string overlapping;
  // Each pair of words is a page header whose entries start 8 bytes on, at the next header. The
  // bytes therefore serve as headers and as entries of earlier pages at the same time.
  for (int i = 0; i < 40000; ++i) put(overlapping, 3, 4), put(overlapping, (0xFFFFu << 16) | 8, 4);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> apart;
  for (std::uint32_t i = 0; i < 2000; ++i) apart.push_back({0x10000, i * 8});
  const std::string overlapping_pages = macho_with_unwind(unwind_table(apart, overlapping));
  struct Case {
    const char* name;
    const std::string* file;
    std::size_t functions, pages;
    std::uint64_t entries;
  };
  // The section has 28 + 24,012 + 320,000 = 344,040 bytes, or 86,010 words. That is the budget for
  // entries over all pages: 65,535 go to the first page and the remaining 20,475 to the second.
  const std::uint64_t overlapping_words = (28 + 12 * 2001 + overlapping.size()) / 4;
  const Case cases[] = {
      {"one page named 100,000 times", &one_page, 1024, 1, 0xFFFF},
      // The first page takes 65,535 entries, the second the rest of the
      // section's words, and the other 1,998 nothing.
      {"overlapping pages", &overlapping_pages, 0, 2, overlapping_words},
  };
  for (const auto& c : cases) {
    const MachO file = parse(*c.file);
    ASSERT_FALSE(file.error) << c.name << ": " << *file.error;
    funcscan::UnwindWalk walk;
    const auto found = funcscan::scan_unwind_functions(*c.file, file.slices.at(0), &walk);
    EXPECT_EQ(found.size(), c.functions) << c.name;
    EXPECT_EQ(walk.pages, c.pages) << c.name;
    EXPECT_EQ(walk.entries, c.entries) << c.name;
    // Without functions the set is empty and has no first or last element to read.
    if (c.functions) {
      EXPECT_EQ(*found.begin(), 0x100001000u) << c.name;
      // The last entry is 1023 * 4 = 0xffc past the start of __text.
      EXPECT_EQ(*found.rbegin(), 0x100001ffcu) << c.name;
      const auto report = funcscan::scan(*c.file, file, 0);
      EXPECT_EQ(report.unwind, c.functions) << c.name;
    }
  }
}

// An x86_64 executable with `__text` (`code` at 0x100001000, file offset
// 0x1000) and a symbol table of `symbols` 16-byte entries, each naming
// string index `strx(i)` with value 0x100001000 + i, whose string table
// is `strings` of which `strsize` bytes are declared; `after` follows it.
std::string macho_with_symbols(const std::string& code, std::uint32_t symbols,
                               const std::function<std::uint32_t(std::uint32_t)>& strx, const std::string& strings,
                               std::uint32_t strsize, const std::string& after = "") {
  // The symbol table follows the code directly and the strings follow the symbols. With 0x1000
  // bytes of code and one symbol they start at 0x2000 and 0x2010.
  const std::uint64_t symoff = 0x1000 + code.size();
  const std::uint64_t stroff = symoff + 16ull * symbols;
  std::string f;
  put(f, 0xFEEDFACF, 4), put(f, 0x01000007, 4), put(f, 3, 4), put(f, 2, 4);
  // Two load commands this time: the segment with one section, 72 + 80 bytes, and the symbol table
  // command of 24 bytes.
  put(f, 2, 4), put(f, 72 + 80 + 24, 4), put(f, 0, 4), put(f, 0, 4);
  put(f, 0x19, 4), put(f, 72 + 80, 4);
  f += name_field("__TEXT");
  put(f, 0x100000000, 8), put(f, 0x1000 + code.size(), 8), put(f, 0, 8), put(f, 0x1000 + code.size(), 8);
  put(f, 5, 4), put(f, 5, 4), put(f, 1, 4), put(f, 0, 4);
  f += name_field("__text") + name_field("__TEXT");
  put(f, 0x100001000, 8), put(f, code.size(), 8), put(f, 0x1000, 4);
  for (int i = 0; i < 7; ++i) put(f, 0, 4);
  // `strsize` is written as given and not taken from `strings`, so a test can declare less than
  // the file holds.
  put(f, 2, 4), put(f, 24, 4), put(f, symoff, 4), put(f, symbols, 4), put(f, stroff, 4), put(f, strsize, 4);
  f.resize(0x1000, '\0');
  f += code;
  // One entry is 4 + 1 + 1 + 2 + 8 = 16 bytes, the size that `stroff` counts on. The 1 in the
  // second single byte places the symbol in the first section, __text.
  for (std::uint32_t i = 0; i < symbols; ++i) put(f, strx(i), 4), put(f, 0x0F, 1), put(f, 1, 1), put(f, 0, 2), put(f, 0x100001000 + i, 8);
  return f + strings + after;
}

// A name ends at its zero byte, at the end of the declared table or at the longest length allowed,
// whichever comes first. Cases 1 and 5 have more bytes right behind the declared table, so reading
// too far shows up as a longer name.
TEST(Funcscan, SymbolNamesStayInsideTheStringTableWithinBounds) {
  const std::string nops(0x1000, '\x90');
  const std::string run(1 << 20, 'x');  // one long name without an end
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::size_t> sizes;  // of the names, in table order
  };
  auto zero = [](std::uint32_t) { return 0u; };
  // "abc" is followed by "DEF" in the file, yet the name has 3 bytes. The second table gets its
  // length of 7 explicitly because of its inner zeros; index 0 reads "main" and index 5 reads "f".
  // An index equal to the table size gives an empty name, and the symbol is still listed.
  const Case cases[] = {
      {"ends with the table", macho_with_symbols(nops, 1, zero, "abc", 3, "DEF"), {3}},
      {"ends at its zero", macho_with_symbols(nops, 2, [](std::uint32_t i) { return i * 5; }, std::string("main\0f\0", 7), 7), {4, 1}},
      {"index past the table", macho_with_symbols(nops, 1, [](std::uint32_t) { return 3u; }, "abc", 3, "DEF"), {0}},
      {"one long name is cut", macho_with_symbols(nops, 1, zero, run, run.size()), {funcscan::kMaxSymbolName}},
      {"the declared size bounds it", macho_with_symbols(nops, 1, zero, run, 10), {10}},
  };
  for (const auto& c : cases) {
    const MachO file = parse(c.file);
    ASSERT_FALSE(file.error) << c.name << ": " << *file.error;
    std::vector<std::size_t> sizes;
    for (const auto& s : funcscan::text_symbols(c.file, file.slices.at(0))) sizes.push_back(s.name.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
  // The loop compares sizes alone; this checks that the bytes come from the right place.
  EXPECT_EQ(funcscan::text_symbols(cases[1].file, parse(cases[1].file).slices.at(0)).at(0).name, "main");
  // 20,000 symbols all naming the long run: every one is kept, and the
  // names together stay within their bound.
  const std::string many = macho_with_symbols(nops, 20000, zero, run, run.size());
  const MachO file = parse(many);
  ASSERT_FALSE(file.error) << *file.error;
  const auto symbols = funcscan::text_symbols(many, file.slices.at(0));
  ASSERT_EQ(symbols.size(), 20000u);
  std::uint64_t total = 0;
  for (const auto& s : symbols) total += s.name.size();
  EXPECT_LE(total, funcscan::kMaxNameBytes);
  // Names are stored until less than one full name fits. A total far below the bound would mean
  // that text was dropped too early.
  EXPECT_GT(total, funcscan::kMaxNameBytes - funcscan::kMaxSymbolName);
  // The addresses go up to 0x100001000 + 19,999, well past the 4,096 bytes of code, and the count
  // still covers each symbol.
  EXPECT_EQ(funcscan::scan(many, file, 0).symbol, 20000u);
}

// Calls to distinct targets: the scan keeps at most its bound of them and
// says that it was cut; below the bound it reads everything.
TEST(Funcscan, CallTargetsAreBoundedAndACutIsTold) {
  std::string calls;
  // Five bytes with a displacement of 0, which counts from the end of the instruction. From base
  // 0x1000 the targets are 0x1005, 0x100a and so on, each different. The length 5 is needed
  // because the literal contains zeros.
  for (int i = 0; i < 5000; ++i) calls += std::string("\xe8\0\0\0\0", 5);  // call to the next instruction
  struct Case {
    std::size_t limit, kept;
    bool cut;
  };
  // A limit equal to the number of targets is no cut; the flag is set only when a further target
  // had to be left out, as with 4,999.
  const Case cases[] = {{100000, 5000, false}, {5000, 5000, false}, {4999, 4999, true}, {100, 100, true}, {0, 0, true}};
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a scan that does not write the flag fails
    // in both directions.
    bool cut = !c.cut;
    const auto targets = funcscan::scan_call_targets(calls, 0x1000, true, c.limit, &cut);
    EXPECT_EQ(targets.size(), c.kept) << c.limit;
    EXPECT_EQ(cut, c.cut) << c.limit;
    if (!targets.empty()) {
      EXPECT_EQ(*targets.begin(), 0x1005u) << c.limit;
    }
  }
  // One target called 5,000 times is kept once and cuts nothing.
  std::string same;
  for (int i = 0; i < 5000; ++i) {
    // Call number i ends at 5 * (i + 1), and going back by that much always lands on the base,
    // 0x10000.
    const std::int32_t rel = -5 * (i + 1);
    same += '\xe8';
    put(same, static_cast<std::uint32_t>(rel), 4);
  }
  bool cut = true;
  // The limit of 10 counts distinct targets and not calls.
  EXPECT_EQ(funcscan::scan_call_targets(same, 0x10000, true, 10, &cut), (std::set<std::uint64_t>{0x10000}));
  EXPECT_FALSE(cut);
}

// Seven bytes are too few to look at, while eight are examined and rejected by content. The
// readers answer 0 or an empty name when the field does not fit: "abc" lacks one of four bytes,
// and "short" is less than the 16 of a name.
TEST(MachO, TooSmallAndNotMachO) {
  EXPECT_EQ(parse(std::string(7, '\0')).error, "file too small");
  EXPECT_EQ(parse(std::string(8, '\0')).error, "not a Mach-O");
  EXPECT_EQ(u32_at("abc", 0, true), 0u);
  EXPECT_EQ(name16("short", 0), "");
}

}  // namespace
}  // namespace vek::re
