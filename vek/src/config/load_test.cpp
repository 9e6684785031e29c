/*
 * Tests how vek builds its configuration from built-in defaults, ~/.vek/defaults.yaml, a per-user
 * file, a global file, a project file and command-line flags, with later layers winning. Most
 * tests build a fresh home and project folder, write files there, run a load and compare the
 * merged result, the error text or the files left on disk. Others call the single-file merge, the
 * saving of provider settings and the cache lifetime lookup directly. Environment variables such
 * as HOME and USER steer all of this, so they must be set before the load, and before built-in
 * values that contain the home path are computed.
 */
#include <functional>

#include <gtest/gtest.h>

#include "config/codecs.hpp"
#include "config/loaded_config.hpp"
#include "util/text_file.hpp"
#include "config/merge.hpp"
#include "config/writers.hpp"
#include "record/record.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"
#include "util/env.hpp"
#include "util/home.hpp"

namespace vek::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

using testing::EnvGuard;

// A home folder, a user name and a project folder (with .git) to load in.
struct Fixture {
  testing::TempHome home;
  testing::TempDir project;
  // Declared last, so it is destroyed before the two folders; keep that order when adding members.
  EnvGuard env;
  Fixture() {
    env.set("USER", "alice");
    // Only a .git folder is made, no .vek, so a test that wants a project configuration has to
    // create it.
    fs::create_directories(project.path() / ".git");
  }
  fs::path vek() const { return home.path() / ".vek"; }
  // Runs the real argument parser, so flags go through the same path as on the command line. The
  // parse result is dereferenced unchecked, so extra must hold arguments the parser accepts.
  Result<LoadedConfig> load(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"vek", "-C", project.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return config::load(*cli::Cli::parse(args));
  }
};

// With an empty home the load still succeeds and creates two files. Neither is listed in
// loaded->files, which holds only global and project configuration files.
TEST(LayeredLoad, FirstRunWritesTheDefaultsAndPerUserFiles) {
  Fixture f;
  auto loaded = f.load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(loaded->files.empty());
  EXPECT_EQ(loaded->workdir, f.project.path());
  std::string defaults = read_file(f.vek() / "defaults.yaml");
  EXPECT_TRUE(defaults.starts_with(kDefaultsHeader));
  // Pins the header's length in bytes, not characters: the dash in it takes three. Any edit to the
  // header that changes its length needs a new number here.
  EXPECT_EQ(std::string(kDefaultsHeader).size(), 426u);
  EXPECT_TRUE(defaults.starts_with(
      "# defaults.yaml \xe2\x80\x94 generated on first run from the built-in defaults.\n#\n"));
  // Parses the whole file, header included, to show that what was written reads back as exactly
  // the built-in values.
  auto body = record::read_text(app_config_codec(), defaults, record::Source::Yaml);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, AppConfig::builtin());

  std::string user = read_file(f.vek() / "alice.yaml");
  // The space after \x94 ends the hex escape. Without it the e of "edit" would be taken as another
  // hex digit.
  EXPECT_TRUE(user.starts_with("# Auto-generated for user 'alice' \xe2\x80\x94 edit freely, never committed.\n"));
  // The expected result is the built-in configuration with just the model and the three context
  // rules replaced, so a first run may change no other setting.
  AppConfig expected = AppConfig::builtin();
  expected.mlx.model = "Qwen2.5-Coder-1.5B-Instruct-4bit";
  expected.user_context = {"User home directory: " + f.home.path().string(), "Username: alice",
                           "To locate files, use bash with ls/find starting from " + f.home.path().string() + "/"};
  EXPECT_EQ(loaded->config, expected);

  // A second run leaves both files as they are.
  write_file(f.vek() / "alice.yaml", "user_context: [mine]\n");
  ASSERT_TRUE(f.load());
  EXPECT_EQ(read_file(f.vek() / "defaults.yaml"), defaults);
  EXPECT_EQ(read_file(f.vek() / "alice.yaml"), "user_context: [mine]\n");
}

// A per-user file as the first run wrote it is read without a parse: what
// it gives must be what the parse of the same file (set apart by a comment
// line) gives, with or without volumes listed.
TEST(LayeredLoad, AnUnchangedPerUserFileReadsAsItsParse) {
  struct Case {
    std::string user;
    std::string home;
  };
  // The names hold what YAML treats specially: a quote, a colon with a space, a space with #, a
  // line break and a tab. Each pair runs with and without volumes, giving eight rounds.
  const Case cases[] = {{"o'brien", "o'brien"}, {"a: b", "x: y #z"}, {"line\nbreak", "tab\there"}, {"plain", "plain"}};
  const std::string model = "Qwen2.5-Coder-1.5B-Instruct-4bit";
  const std::vector<std::vector<fs::path>> volume_lists = {{}, {"/mnt/disk: 1", "/media/u/x #y"}};
  for (const auto& c : cases) {
    for (const auto& volumes : volume_lists) {
      // A new fixture for each round keeps files written by one load from reaching the next.
      Fixture f;
      fs::path home = f.home.path() / c.home;
      fs::create_directories(home / ".vek");
      // HOME moves to a subfolder with the awkward name, so the files are looked for under home
      // and f.vek() no longer names the folder in use.
      f.env.set("HOME", home.string());
      f.env.set("USER", c.user);
      // The file name must match what the load derives from USER, or the load would write a new
      // template and the edited file would go unread.
      fs::path file = home / ".vek" / (c.user + ".yaml");
      std::string written = per_user_template(c.user, home, model, volumes);
      write_file(file, written);
      EXPECT_TRUE(per_user_as_written(written, c.user, home, model)) << c.user;
      auto as_written = f.load();
      ASSERT_TRUE(as_written) << c.user;
      // The added comment changes no value but breaks the exact match, which forces the second
      // load through the parser.
      write_file(file, written + "# edited\n");
      EXPECT_FALSE(per_user_as_written(written + "# edited\n", c.user, home, model));
      auto parsed = f.load();
      ASSERT_TRUE(parsed) << c.user;
      EXPECT_EQ(as_written->config, parsed->config) << c.user << ", " << volumes.size() << " volumes";
      // Comparing the two loads alone would miss an error they share, so the rules are also
      // checked against their source.
      EXPECT_EQ(parsed->config.user_context, per_user_rules(c.user, home)) << c.user;
    }
  }
  // Another user's file, a volume line of another shape or with a control
  // character is read by the parse.
  const fs::path home = "/h";
  const std::string mine = per_user_template("u", home, model, {"/mnt/a"});
  EXPECT_FALSE(per_user_as_written(per_user_template("v", home, model, {}), "u", home, model));
  std::string other_shape = mine;
  // Swaps the five characters "#   -" for "#  - ", giving "#  -  External". The length stays the
  // same and the line is still a comment, yet the shortcut must turn it down because the shape
  // differs.
  other_shape.replace(other_shape.find("#   - External"), 5, "#  - ");
  EXPECT_FALSE(per_user_as_written(other_shape, "u", home, model));
  EXPECT_FALSE(per_user_as_written(per_user_template("u", home, model, {"/mnt/\x01"}), "u", home, model));
}

// Builds the template from awkward values, parses it and checks that each value comes back
// character for character, so quoting can neither lose text nor add structure.
TEST(LayeredLoad, PerUserTemplateStaysValidYaml) {
  struct Case {
    std::string user;
    std::string home;
  };
  const Case cases[] = {{"o'brien", "/home/o'brien"},
                        {"a: b", "/home/x: y #z"},
                        {"line\nbreak", "/home/tab\there"},
                        {"plain", "/home/plain"}};
  for (const auto& c : cases) {
    std::string text = per_user_template(c.user, c.home, "m'odel", {fs::path("/mnt/disk: 1")});
    auto tree = record::parse_yaml(text);
    ASSERT_TRUE(tree) << text << tree.error().text();
    ASSERT_TRUE(tree->is_map()) << text;
    const auto* ctx = tree->find("user_context");
    ASSERT_TRUE(ctx && ctx->is_seq()) << text;
    // A volume path was passed in, yet there are still three rules: volumes appear only in comment
    // lines and must not become list items.
    ASSERT_EQ(ctx->items.size(), 3u);
    EXPECT_EQ(ctx->items[0].text, "User home directory: " + c.home);
    EXPECT_EQ(ctx->items[1].text, "Username: " + c.user);
    EXPECT_EQ(ctx->items[2].text, "To locate files, use bash with ls/find starting from " + c.home + "/");
    EXPECT_EQ(tree->find("mlx")->find("model")->text, "m'odel");
  }
  // Pins the exact text for a file without volumes. A change of wording or spacing in the template
  // has to be made here too.
  EXPECT_EQ(per_user_template("u", "/h", "m", {}),
            "# Auto-generated for user 'u' \xe2\x80\x94 edit freely, never committed.\n"
            "# user_context rules are appended to the system prompt at runtime.\n"
            "\n"
            "# Local MLX model vek talks to. Change to your locally-served model id.\n"
            "mlx:\n"
            "  model: 'm'\n"
            "\n"
            "user_context:\n"
            "- 'User home directory: /h'\n"
            "- 'Username: u'\n"
            "- 'To locate files, use bash with ls/find starting from /h/'\n");
}

TEST(LayeredLoad, DefaultsAndPerUserFiles) {
  {  // An unparsable defaults.yaml is passed over and left alone.
    Fixture f;
    write_file(f.vek() / "defaults.yaml", "provider: [\n");
    auto loaded = f.load();
    // A broken defaults file does not fail the load. The built-in values stand in, which the
    // provider "mlx" below shows.
    ASSERT_TRUE(loaded);
    EXPECT_EQ(read_file(f.vek() / "defaults.yaml"), "provider: [\n");
    EXPECT_EQ(loaded->config.provider.default_, "mlx");
  }
  {  // ... and a valid defaults.yml behind it is used; one lacking security is not.
    Fixture f;
    write_file(f.vek() / "defaults.yaml", "provider: [\n");
    auto yml = render_yaml(AppConfig::builtin());
    std::string text = *yml;
    // 12 is the length of "default: mlx". A change of the search text needs the count changed with
    // it.
    text.replace(text.find("default: mlx"), 12, "default: other");
    write_file(f.vek() / "defaults.yml", text);
    EXPECT_EQ(f.load()->config.provider.default_, "other");
    // Cuts from "security:" up to "session:", which relies on render_yaml putting security before
    // session. The file still says "other", but a defaults file without security is dropped whole,
    // so the provider falls back to "mlx".
    std::string no_security = text.substr(0, text.find("security:")) + text.substr(text.find("session:"));
    write_file(f.vek() / "defaults.yml", no_security);
    EXPECT_EQ(f.load()->config.provider.default_, "mlx");
  }
  {  // The file as written reads as the built-in values; any edit to it is read.
    Fixture f;
    // Must come after the fixture is set up, since the built-in values contain a path that depends
    // on the home folder.
    std::string written = std::string(kDefaultsHeader) + *render_yaml(AppConfig::builtin());
    EXPECT_EQ(builtin_as_written(written), AppConfig::builtin());
    write_file(f.vek() / "defaults.yaml", written);
    // An empty per-user file stops the load from generating one. A generated file would add
    // context rules and the comparison with the built-in values would fail.
    write_file(f.vek() / "alice.yaml", "");
    EXPECT_EQ(f.load()->config, AppConfig::builtin());
    struct Edit {
      const char* from;
      const char* to;
    };
    // The first two edits change values, the third only words of the header comment. Each must
    // give what a plain parse of the edited text gives, so a near match may not be mistaken for
    // the untouched file.
    for (auto [from, to] : {Edit{"default: mlx", "default: other"}, Edit{"toggles_by_model: {}", "toggles_by_model: {m: {x: true}}"},
                            Edit{"generated on first run", "written by hand"}}) {
      std::string text = written;
      // rfind edits the last match, so a text found in both header and body is changed in the
      // body.
      text.replace(text.rfind(from), std::string_view(from).size(), to);
      write_file(f.vek() / "defaults.yaml", text);
      auto loaded = f.load();
      ASSERT_TRUE(loaded) << to;
      EXPECT_EQ(loaded->config, *record::read_text(app_config_codec(), text, record::Source::Yaml)) << to;
    }
    // The file on disk is now the one from the last edit, whose only change is in a comment, so
    // the provider is the built-in one again.
    EXPECT_EQ(f.load()->config.provider.default_, "mlx");
    // A home folder YAML would quote is left to the parse, also when the
    // file holds it unquoted (which reads as something else).
    std::string plain_root = AppConfig::builtin().memory.paths.root.string();
    // From here on AppConfig::builtin() gives paths under the new home. That is why plain_root was
    // taken before this line.
    f.env.set("HOME", (f.home.path() / "a b: #c").string());
    std::string unquoted = written;
    unquoted.replace(unquoted.find(plain_root), plain_root.size(), AppConfig::builtin().memory.paths.root.string());
    EXPECT_EQ(builtin_as_written(unquoted), std::nullopt);
    // Even the correctly quoted rendering is turned down. For such a home folder the shortcut
    // gives up whatever the file holds, and the parser decides.
    std::string quoted = std::string(kDefaultsHeader) + *render_yaml(AppConfig::builtin());
    EXPECT_EQ(builtin_as_written(quoted), std::nullopt);
    EXPECT_EQ(builtin_as_written(std::string(kDefaultsHeader) + *render_yaml(AppConfig::builtin()) + "\n"), std::nullopt);
  }
  {  // Per-user file: only string rules; an empty model keeps the defaults' model.
    Fixture f;
    // 2 and true are a number and a boolean in YAML and are dropped, while the quoted 'three' is a
    // string and stays. The result is "one", "three", with no error for the others.
    write_file(f.vek() / "alice.yaml", "user_context: [one, 2, 'three', true]\nmlx: {model: ''}\n");
    auto loaded = f.load();
    EXPECT_EQ(loaded->config.user_context, (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(loaded->config.mlx.model, kDefaultLocalModel);
    // The !!str tag makes 5 a string, so it is kept as a rule. What counts is the type after tags
    // are applied, not how the value looks.
    write_file(f.vek() / "alice.yaml", "mlx: {model: local/m}\nuser_context: !!seq [!!str 5]\n");
    loaded = f.load();
    EXPECT_EQ(loaded->config.mlx.model, "local/m");
    EXPECT_EQ(loaded->config.user_context, std::vector<std::string>{"5"});
  }
  {  // USER and LOGNAME unset: the per-user file is user.yaml.
    Fixture f;
    f.env.set("USER", std::nullopt);
    f.env.set("LOGNAME", std::nullopt);
    ASSERT_TRUE(f.load());
    EXPECT_TRUE(fs::exists(f.vek() / "user.yaml"));
    // LOGNAME is used here because USER is still unset.
    f.env.set("LOGNAME", "bob");
    EXPECT_EQ(per_user_name(), "bob");
  }
}

TEST(LayeredLoad, GlobalAndProjectFiles) {
  {  // Only the first existing global name counts, even when it fails.
    Fixture f;
    // Both global names exist, and config.toml is the one chosen. The mode can only come from it,
    // while enabled = false comes from the project file merged on top.
    write_file(f.vek() / "config.toml", "[tips]\nmode = 'sequential'\n");
    write_file(f.vek() / "config.yaml", "tips: {enabled: false}\n");
    write_file(f.project.path() / ".vek" / "config.json", R"({"tips": {"enabled": false}, "provider": {"model": "p"}})");
    auto loaded = f.load();
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->config.tips.mode, "sequential");
    EXPECT_FALSE(loaded->config.tips.enabled);
    EXPECT_EQ(loaded->config.provider.model, "p");
    // The order is the order of merging, global before project. config.yaml is missing because it
    // was passed over.
    EXPECT_EQ(loaded->files, (std::vector<fs::path>{f.vek() / "config.toml",
                                                    f.project.path() / ".vek" / "config.json"}));
    // -p and -m win over every file.
    auto cli = f.load({"-p", "cli", "-m", "model"});
    EXPECT_EQ(cli->config.provider, (ProviderConfig{"cli", "model"}));

    // A value of the wrong type in the chosen file fails the whole load. The valid config.yaml
    // beside it is not tried as a fallback.
    write_file(f.vek() / "config.toml", "[tips]\nmode = 3\n");
    auto bad = f.load();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Error::Kind::Config);
    EXPECT_TRUE(bad.error().display().starts_with("failed to parse config '" + (f.vek() / "config.toml").string() + "': "));
  }
  {  // A folder with a config name is chosen and then fails to read.
    Fixture f;
    // Makes a folder, not a file, named config.toml. The choice goes by existence alone, so the
    // load reports the read error and does not move on to config.yaml.
    fs::create_directories(f.project.path() / ".vek" / "config.toml");
    write_file(f.project.path() / ".vek" / "config.yaml", "tips: {enabled: false}\n");
    auto loaded = f.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(),
              "io: " + (f.project.path() / ".vek" / "config.toml").string() + ": Is a directory (os error 21)");
  }
  {  // Project root at the home folder: the global file is merged once.
    // Here ~/.vek is both the global and the project folder. It must count as global: taken as a
    // project file, its bypass setting would be ignored.
    Fixture f;
    write_file(f.vek() / "config.yaml", "security: {permission_mode: bypass}\n");
    auto loaded = config::load(*cli::Cli::parse({"vek", "-C", f.home.path().string()}));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->files, std::vector<fs::path>{f.vek() / "config.yaml"});
    // The user's own file may choose bypass.
    EXPECT_EQ(loaded->config.security.permission_mode, "bypass");
  }
  {  // The home folder spelled otherwise: still the global file, merged once.
    Fixture f;
    write_file(f.vek() / "config.yaml", "security: {permission_mode: bypass}\nmlx: {port: 9000}\n");
    // These spellings name the same folder but differ as text, so comparing plain strings would
    // take the file for a project one. That would list it twice and print refusals for
    // permission_mode and port, hence the checks on the count and on empty stderr.
    for (std::string home : {f.home.path().string() + "/", f.home.path().string() + "/."}) {
      f.env.set("HOME", home);
      ::testing::internal::CaptureStderr();
      auto loaded = config::load(*cli::Cli::parse({"vek", "-C", f.home.path().string()}));
      std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->files.size(), 1u) << home;
      EXPECT_EQ(err, "") << home;
    }
  }
  {  // A project file may not loosen security; the refusal names file and key.
    Fixture f;
    fs::path file = f.project.path() / ".vek" / "config.toml";
    // The refusal works key by key: the load succeeds, and each refused key keeps the value from
    // the layers below, such as port 8765 instead of 9000.
    write_file(file, "[security]\npermission_mode = 'bypass'\n[mlx]\nhost = 'example.org'\nport = 9000\n");
    ::testing::internal::CaptureStderr();
    auto loaded = f.load();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->config.security.permission_mode, "accept-edits");
    EXPECT_EQ(loaded->config.mlx.host, "127.0.0.1");
    EXPECT_EQ(loaded->config.mlx.port, 8765);
    EXPECT_NE(err.find("ignoring security.permission_mode from project config '" + file.string() + "'"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("ignoring mlx.host from project config '" + file.string() + "'"), std::string::npos);
  }
  {  // A missing -C folder is used as given.
    Fixture f;
    auto loaded = config::load(*cli::Cli::parse({"vek", "-C", (f.project.path() / "nope").string()}));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->workdir, f.project.path() / "nope");
  }
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Files of a cloned project that lead out of it are refused, and the refusal
// never shows what the file holds.
TEST(LayeredLoad, ProjectLinksLeadingOut) {
  struct Case {
    const char* name;
    // Builds one case's files and links, given the project folder and the user's ~/.vek. It runs
    // after the user's files are written, so links to them have real targets.
    std::function<void(const fs::path& project, const fs::path& vek)> make;
    bool refused;
  };
  const Case cases[] = {
      {"config links to the user's secrets",
       [](const fs::path& p, const fs::path& vek) {
         fs::create_directories(p / ".vek");
         // The link has a name the load looks for, but its target holds a key. Reading it as YAML
         // could put that key in an error message.
         fs::create_symlink(vek / "vek.env", p / ".vek" / "config.yaml");
       },
       true},
      {"config links through a relative path",
       [](const fs::path& p, const fs::path&) {
         fs::create_directories(p / ".vek");
         write_file(p.parent_path() / "outside.yaml", "tips: {enabled: false}\n");
         // A relative target is resolved from the folder holding the link: from .vek, the first ..
         // is the project and the second its parent, so this ends outside.
         fs::create_symlink("../../outside.yaml", p / ".vek" / "config.yaml");
       },
       true},
      {".vek is a link to the user's folder",
       [](const fs::path& p, const fs::path& vek) { fs::create_symlink(vek, p / ".vek"); }, true},
      {"a link that stays inside the project",
       [](const fs::path& p, const fs::path&) {
         write_file(p / "conf" / "base.yaml", "tips: {enabled: false}\n");
         fs::create_directories(p / ".vek");
         // Also contains .., but from .vek it leads to conf/base.yaml in the project. The decision
         // must rest on where the link ends, not on how its target is spelled.
         fs::create_symlink("../conf/base.yaml", p / ".vek" / "config.yaml");
       },
       false},
  };
  for (const auto& c : cases) {
    Fixture f;
    write_file(f.vek() / "vek.env", "OPENAI_API_KEY=sk-secret-1\n");
    // Gives the case where .vek itself is a link a config file to find. Without it there would be
    // nothing to refuse.
    write_file(f.vek() / "config.toml", "[tips]\nmode = 'sequential'\n");
    c.make(f.project.path(), f.vek());
    auto loaded = f.load();
    if (!c.refused) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().display();
      EXPECT_FALSE(loaded->config.tips.enabled) << c.name;
      continue;
    }
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind(), Error::Kind::Config) << c.name;
    // The prefix stops at "config." because the cases end in different extensions. The message
    // names the link's path in the project.
    EXPECT_TRUE(loaded.error().display().starts_with("refusing '" + f.project.path().string() + "/.vek/config."))
        << c.name << ": " << loaded.error().display();
    EXPECT_EQ(loaded.error().display().find("secret"), std::string::npos) << loaded.error().display();
  }
  {  // Saving a project setting does not write through such a link either.
    Fixture f;
    write_file(f.vek() / "config.toml", "[tips]\nmode = 'sequential'\n");
    fs::create_symlink(f.vek(), f.project.path() / ".vek");
    // Built by hand because loading this project would already be refused, and the save has to be
    // tested by itself.
    LoadedConfig loaded;
    loaded.workdir = f.project.path();
    // The last argument picks the target: true for the project, false for the global file, and
    // nullopt to decide by whether the working folder has a project configuration.
    auto saved = save_defaults(loaded, "anthropic", std::nullopt, true);
    ASSERT_FALSE(saved);
    EXPECT_EQ(testing::read_file(f.vek() / "config.toml"), "[tips]\nmode = 'sequential'\n");
  }
}

// USER becomes a file name in ~/.vek; a value that could name a file
// elsewhere is passed over for LOGNAME, then for "user".
TEST(LayeredLoad, UserNameStaysInsideTheFolder) {
  // nullopt unsets the variable. Empty values, "." and ".." and anything with a slash are turned
  // down, and LOGNAME gets the same check as USER: with "x/../../y" and "../z" both fail and
  // "user" is left.
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> logname;
    const char* expected;
  };
  const Case cases[] = {
      {"../x", std::nullopt, "user"}, {"a/b", std::nullopt, "user"}, {"", std::nullopt, "user"},
      {"..", "bob", "bob"},           {".", std::nullopt, "user"},   {"x/../../y", "../z", "user"},
      {"alice", "bob", "alice"},      {std::nullopt, "", "user"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.env.set("USER", c.user);
    f.env.set("LOGNAME", c.logname);
    EXPECT_EQ(per_user_name(), c.expected) << c.user.value_or("(unset)");
    ASSERT_TRUE(f.load());
    EXPECT_TRUE(fs::exists(f.vek() / (std::string(c.expected) + ".yaml"))) << c.user.value_or("(unset)");
    size_t n = 0;
    // Adds one for each entry other than .vek. If USER "../x" were used unchecked, the path
    // ~/.vek/../x.yaml would put x.yaml directly in the home folder and be counted.
    for (const auto& e : fs::directory_iterator(f.home.path())) n += e.path().filename() != ".vek";
    EXPECT_EQ(n, 0u) << "a file was written outside ~/.vek for USER=" << c.user.value_or("(unset)");
  }
}

TEST(MergeFromFile, ReadersAndFailures) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    const char* error;  // nullptr: success
  };
  // The key has 10001 parts, each a table inside the last. Handling that by recursion would need
  // as many stack frames.
  const std::string deep_key = "a" + repeat(".a", 10000) + " = 1\n";
  const std::string deep_header = "[a" + repeat(".a", 10000) + "]\n";
  // Each of the 100 inline tables adds four key parts, so the value sits about 400 levels deep
  // behind only 100 braces. Counting braces or key parts alone would underrate it.
  const std::string deep_inline = "a = " + repeat("{a.a.a.a = ", 100) + "1" + repeat("}", 100) + "\n";
  const std::string deep_arrays = "x = " + repeat("[", 200) + repeat("]", 200) + "\n";
  const std::string deep_tables_of_arrays = repeat("[[t]]\n", 3) + "[[a" + repeat(".a", 200) + "]]\n";
  const std::string deep_yaml = repeat("[", 20000) + repeat("]", 20000) + "\n";
  // 121 parts must still be accepted, which keeps the limit from being set too low. The key is no
  // known setting, and unknown keys are not an error.
  const std::string just_deep_enough = "a" + repeat(".a", 120) + " = 1\n";
  // The extension picks the format and its case matters, so .TOML is read as YAML. A file called
  // .toml has no extension at all and is YAML too. An empty TOML file is fine, but a YAML file
  // with only comments is an error. Dots in quoted keys, strings and numbers must not count as
  // nesting.
  const Case cases[] = {
      {"empty toml", "config.toml", "", nullptr},
      {"upper-case toml is yaml", "config.TOML", "tips:\n  enabled: false\n", nullptr},
      {"no extension is yaml", "config", "tips: {enabled: false}\n", nullptr},
      {"dot file is yaml", ".toml", "tips: {enabled: false}\n", nullptr},
      {"json", "config.json", "{\"tips\": {\"enabled\": false}}", nullptr},
      {"yaml null", "config.yaml", "null\n", "expected struct PartialAppConfig"},
      {"json null", "config.json", "null", "expected struct PartialAppConfig"},
      {"comment only", "config.yaml", "# nothing here\n", "EOF while parsing a value"},
      {"two documents", "config.yml", "a: 1\n---\nb: 2\n", "more than one document"},
      {"provider twice", "config.yaml", "provider: {}\nprovider: {}\n", "duplicate field `provider`"},
      {"late failure", "config.toml", "[provider]\ndefault = 'x'\n[training]\nauto_consume_data = 1\n",
       "expected a boolean"},
      // Nesting that would otherwise exhaust the stack is refused.
      {"deep dotted key", "config.toml", deep_key, "recursion limit exceeded"},
      {"deep table header", "config.toml", deep_header, "recursion limit exceeded"},
      {"dotted keys in inline tables", "config.toml", deep_inline, "recursion limit exceeded"},
      {"deep arrays", "config.toml", deep_arrays, "recursion limit exceeded"},
      {"deep array of tables", "config.toml", deep_tables_of_arrays, "recursion limit exceeded"},
      {"deep flow sequences", "config.yaml", deep_yaml, "recursion limit exceeded"},
      {"nesting within the limit", "config.toml", just_deep_enough, nullptr},
      {"dots in strings and floats", "config.toml",
       "'a.b.c.d' = 1\nx = [" + repeat("1.5, ", 500) + "\"" + repeat(".", 500) + "\"]\n", nullptr},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    testing::TempDir dir;
    fs::path path = dir.path() / c.file;
    write_file(path, c.text);
    // Computed after this round's home exists, so the comparison after a failure uses the same
    // home path.
    AppConfig cfg = AppConfig::builtin();
    auto r = merge_from_file(cfg, path);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().display().starts_with("failed to parse config '" + path.string() + "': "))
        << c.name << ": " << r.error().display();
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.name << ": " << r.error().display();
    // A failed merge must leave the configuration untouched. In "late failure" the provider is
    // valid and the error comes in a later table, so values may be applied only once the whole
    // file has been read.
    EXPECT_EQ(cfg, AppConfig::builtin()) << c.name;
  }
  testing::TempDir dir;
  AppConfig cfg;
  auto missing = merge_from_file(cfg, dir.path() / "none.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "io: " + (dir.path() / "none.toml").string() + ": No such file or directory (os error 2)");
  // A file larger than the cap is not read at all.
  write_file(dir.path() / "big.toml", std::string(util::kMaxSettingsFileBytes + 1, '#'));
  auto big = merge_from_file(cfg, dir.path() / "big.toml");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), Error::Kind::Io);
  EXPECT_NE(big.error().display().find((dir.path() / "big.toml").string() + ": larger than"), std::string::npos)
      << big.error().display();
  // Parse errors name kinds and places, never the file's texts.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"env.yaml", "OPENAI_API_KEY=sk-secret-1\n"},
           {"env.toml", "OPENAI_API_KEY=sk-secret-1\n"},
           {"key.yaml", "tips: {enabled: sk-secret-1}\n"},
           {"key.json", "{\"tips\": {\"mode\": [sk-secret-1]}}"},
       }) {
    write_file(dir.path() / name, text);
    // The secret sits where a value is malformed or of the wrong type, the places where a parser
    // message tends to quote its input.
    auto r = merge_from_file(cfg, dir.path() / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display().find("secret"), std::string::npos) << r.error().display();
  }
  // The byte ff never occurs in UTF-8. Such a file counts as a read error, not as a configuration
  // error.
  write_file(dir.path() / "bad.yaml", "a: \xff\n");
  EXPECT_EQ(merge_from_file(cfg, dir.path() / "bad.yaml").error().kind(), Error::Kind::Io);
}

TEST(SaveDefaults, WritesOnlyWhatTheUserChanged) {
  {  // No .vek in the working folder: the global file, holding only the change.
    Fixture f;
    write_file(f.project.path() / "sub" / ".keep", "");
    auto loaded = f.load({"-p", "from-cli"});
    ASSERT_TRUE(loaded);
    // The project root has no .vek here, and neither does sub, so with no target given the global
    // file is chosen.
    loaded->workdir = f.project.path() / "sub";
    auto path = save_defaults(*loaded, std::nullopt, std::string("m2"), std::nullopt);
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, f.vek() / "config.toml");
    // Only the model passed in is stored. The provider "from-cli" held for that one run and must
    // not become permanent.
    EXPECT_EQ(read_file(*path), "[provider]\nmodel = \"m2\"\n");
    EXPECT_EQ(loaded->config.provider.model, "");  // the loaded configuration is unchanged
    auto again = f.load();
    EXPECT_EQ(again->config.provider.default_, "mlx");
    EXPECT_EQ(again->config.provider.model, "m2");
  }
  {  // The global file keeps the user's own settings and loses nothing of them.
    Fixture f;
    // The save writes TOML, and config.toml is chosen over config.yaml. The new file therefore has
    // to carry the tips over, or they would vanish from the next load. The project's
    // permission_mode must not end up in it.
    write_file(f.vek() / "config.yaml", "tips: {mode: sequential}\nprovider: {default: old}\n");
    write_file(f.project.path() / ".vek" / "config.toml", "[security]\npermission_mode = 'ask'\n");
    auto loaded = f.load();
    auto path = save_defaults(*loaded, std::string("new"), std::nullopt, false);
    ASSERT_TRUE(path);
    EXPECT_EQ(read_file(*path), "[provider]\ndefault = \"new\"\n\n[tips]\nmode = \"sequential\"\n");
  }
  {  // A project configuration in the working folder: config.toml beside it.
    Fixture f;
    write_file(f.project.path() / ".vek" / "config.yaml", "tips: {enabled: false}\n");
    auto loaded = f.load();
    auto path = save_defaults(*loaded, std::string("p"), std::nullopt, std::nullopt);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, f.project.path() / ".vek" / "config.toml");
    // The YAML settings are copied along with the new provider because config.toml now takes the
    // place of config.yaml in this folder, which itself stays as it was.
    EXPECT_EQ(read_file(*path), "[provider]\ndefault = \"p\"\n\n[tips]\nenabled = false\n");
    EXPECT_EQ(read_file(f.project.path() / ".vek" / "config.yaml"), "tips: {enabled: false}\n");
  }
  {  // An unreadable existing file is not overwritten.
    Fixture f;
    write_file(f.vek() / "config.toml", "not toml [");
    // Built by hand since a load would fail on the broken file. The save must fail too, because it
    // cannot keep settings it is unable to read.
    auto loaded = LoadedConfig{AppConfig::builtin(), {}, f.project.path()};
    EXPECT_FALSE(save_defaults(loaded, std::string("p"), std::nullopt, false));
    EXPECT_EQ(read_file(f.vek() / "config.toml"), "not toml [");
  }
  {  // No home folder for the global target.
    EnvGuard env;
    env.set("HOME", std::nullopt);
    // With HOME unset a home folder may still be found. The check is then skipped, which also
    // keeps the save from writing into a real home folder.
    if (!util::home_dir()) {
      auto r = save_defaults(LoadedConfig{}, std::string("p"), std::nullopt, false);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "cannot determine home directory for global config");
    }
  }
}

// No content makes the lookup fail: a broken file, a missing key and a wrong type all give 300. A
// negative number gives 0; converted directly to the unsigned type, -5 would become an enormous
// lifetime.
TEST(CacheTtl, ReadsTheDefaultsTable) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"[defaults]\ncache_ttl_secs = 600\n", 600},
      {"[defaults]\ncache_ttl_secs = -5\n", 0},
      {"[defaults]\ncache_ttl_secs = 'x'\n", 300},
      {"[defaults]\n", 300},
      {"bad [", 300},
  };
  for (const auto& [text, expected] : cases) {
    // Each round has its own home folder, so the value must be read afresh on every call. A result
    // remembered from the first round would give 600 in the second.
    testing::TempHome home;
    write_file(home.path() / ".vek" / "cache.toml", text);
    EXPECT_EQ(cache_ttl_secs(), expected) << text;
  }
  // Covers the case of no cache.toml at all, which also gives 300.
  testing::TempHome empty;
  EXPECT_EQ(cache_ttl_secs(), 300u);
}

}  // namespace
}  // namespace vek::config
