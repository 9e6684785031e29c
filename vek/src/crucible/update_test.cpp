/*
 * Pins down how a model download is planned and guarded, from the repository listing to the
 * progress display. A listing becomes an ordered set of files, a redirect's location becomes a
 * full URL, and every hop is vetted against the hub's own address before use. The hub comes from
 * VEK_MODEL_HUB_URL, which belongs to the whole process, so the guard test sets it before asking
 * for the hub and unsets it when done.
 */
#include "crucible/update.hpp"

#include <gtest/gtest.h>

#include "util/env.hpp"

namespace vek::crucible::update {
namespace {

TEST(CrucibleUpdate, SelectsAndOrdersListedFiles) {
  const char* body = R"({"siblings":[{"rfilename":"config.json"},{"rfilename":"README.md"},
    {"rfilename":"model-00001-of-00002.safetensors","lfs":{"size":10,"sha256":"%s"}},
    {"rfilename":"tokenizer.model"},{"rfilename":"merges.txt"},{"rfilename":"model.npz"},
    {"rfilename":"onnx/model.onnx"},{"rfilename":"tokenizer_config.json","size":5},{"rfilename":7},{}]})";
  std::string text = body;
  // The raw literal cannot repeat a character, so the 64-digit hash is put in here; a short one
  // such as "xyz" is refused, as the next test shows.
  text.replace(text.find("%s"), 2, std::string(64, 'a'));
  auto files = parse_listing("org/tiny", text);
  ASSERT_TRUE(files) << files.error().display();
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.name);
  // The weights come last although they are listed third, while the other files keep the listing's
  // order. README.md, model.npz and onnx/model.onnx are left out, and the entries with a numeric
  // name or no name are skipped without failing the listing.
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "tokenizer.model", "merges.txt", "tokenizer_config.json",
                                             "model-00001-of-00002.safetensors"}));
  EXPECT_EQ(files->back().size, 10u);
  EXPECT_EQ(files->back().sha256, std::string(64, 'a'));
  // The size may stand beside the name, as here, or inside "lfs", as for the weights above.
  EXPECT_EQ((*files)[3].size, 5u);
}

TEST(CrucibleUpdate, RefusesHostileListingsAndNames) {
  struct Case {
    const char* body;
    const char* error_part;
  };
  // A path that is absolute or has a "." or ".." part gives an error naming it, where an unwanted
  // file such as README.md is just passed over.
  const Case cases[] = {
      {"not json", "bad json"},
      {R"({"x":1})", "no siblings list"},
      {R"({"siblings":[{"rfilename":"README.md"}]})", "org/tiny: no model files found"},
      {R"({"siblings":[{"rfilename":"../evil.json"}]})", "refusing the listed file ../evil.json"},
      {R"({"siblings":[{"rfilename":"/etc/x.json"}]})", "refusing the listed file /etc/x.json"},
      {R"({"siblings":[{"rfilename":"a/./b.json"}]})", "refusing the listed file a/./b.json"},
      {R"({"siblings":[{"rfilename":"m.safetensors","lfs":{"sha256":"xyz"}}]})", "bad sha256"},
  };
  for (const auto& c : cases) {
    auto r = parse_listing("org/tiny", c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
  }
  for (const char* ok : {"org/tiny", "tiny", "Org-1/model_v2.5"}) EXPECT_TRUE(valid_repo_id(ok)) << ok;
  // An id is one or two non-empty parts of letters, digits, "-", "_" and ".", and a part may not
  // be "..".
  for (const char* bad : {"", "org/", "../x", "org/..", "a/b/c", "org/ti ny", "/abs"}) {
    EXPECT_FALSE(valid_repo_id(bad)) << bad;
  }
}

TEST(CrucibleUpdate, ResolvesRedirects) {
  struct Case {
    const char* base;
    const char* location;
    std::optional<std::string> url;
  };
  // A full URL replaces the base, "/other/y" keeps scheme and host, "b.json" replaces the last
  // path part once the query is dropped, and "//h.test/z" takes over only the scheme. Schemes
  // other than http and https give no URL.
  const Case cases[] = {
      {"https://hub.test/o/r/resolve/main/a.json", "https://cdn.test/x", "https://cdn.test/x"},
      {"https://hub.test/o/r/resolve/main/a.json", "/other/y", "https://hub.test/other/y"},
      {"https://hub.test/o/r/resolve/main/a.json?q=1", "b.json", "https://hub.test/o/r/resolve/main/b.json"},
      {"http://127.0.0.1:9/a", "//h.test/z", "http://h.test/z"},
      {"https://hub.test/a", "ftp://h.test/z", std::nullopt},
      {"https://hub.test/a", "file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_location(c.base, c.location), c.url) << c.location;
}

// Every spelling of an address of this machine, its network or the cloud
// metadata service is refused, whether the hub or a redirect names it; the
// hub the user named is reached as named, and only at its own origin.
TEST(CrucibleUpdate, HopsPassTheEgressGuard) {
  const std::vector<std::string> refused_hosts = {
      "169.254.169.254", "[::ffff:169.254.169.254]", "[::ffff:a9fe:a9fe]", "2852039166", "0xa9fea9fe",
      "0251.0376.0251.0376", "169.254.43518", "[fe80::1]", "127.0.0.1", "127.1", "0", "0.0.0.0", "[::1]",
      "10.0.0.8", "192.168.1.1", "172.16.0.1", "100.64.0.1", "[fd00::1]", "[64:ff9b::a9fe:a9fe]", "localhost"};
  for (const char* hub : {"", "http://127.0.0.1:9"}) {
    if (*hub) util::env::set("VEK_MODEL_HUB_URL", hub);
    else util::env::unset("VEK_MODEL_HUB_URL");
    for (const auto& host : refused_hosts)
      for (const char* form : {"http://{}/latest/meta-data", "https://{}:8443/x", "http://{}:9/y"}) {
        std::string url = form;
        url.replace(url.find("{}"), 2, host);
        // The named hub's own origin, however written, is the one exception.
        if (*hub && (url == "http://127.0.0.1:9/y" || url == "http://127.1:9/y")) continue;
        auto r = vet_hop(url, hub_url());
        EXPECT_FALSE(r) << hub << " " << url;
        if (!r) {
          EXPECT_TRUE(r.error().starts_with("egress blocked") || r.error().starts_with("invalid URL"))
              << url << ": " << r.error();
        }
      }
    for (const char* bad : {"file:///etc/passwd", "ftp://93.184.216.34/x", "http://u:p@93.184.216.34/x"})
      EXPECT_FALSE(vet_hop(bad, hub_url())) << bad;
    auto pub = vet_hop("https://93.184.216.34/o/r/resolve/main/config.json", hub_url());
    ASSERT_TRUE(pub) << pub.error();
    // The entry reads host, port, address; 443 is the default port of https.
    EXPECT_EQ(*pub, std::vector<std::string>{"93.184.216.34:443:93.184.216.34"});
  }
  util::env::set("VEK_MODEL_HUB_URL", "http://127.0.0.1:9");
  auto named = vet_hop("http://127.0.0.1:9/api/models/o/r?blobs=true", hub_url());
  ASSERT_TRUE(named) << named.error();
  EXPECT_TRUE(named->empty());
  util::env::unset("VEK_MODEL_HUB_URL");
  // The same URL passed while the setting named it, so the exception hangs on the setting and not
  // on the address.
  EXPECT_FALSE(vet_hop("http://127.0.0.1:9/api/models/o/r?blobs=true", hub_url()));
}

TEST(CrucibleUpdate, ProgressLine) {
  FileProgress p{"model.safetensors", std::chrono::steady_clock::now() - std::chrono::seconds(64), {}, 3, 7};
  // Half of 1024 MB fills 12 of the 24 cells, and 512 MB in 64 seconds is about 8 MB/s.
  std::string line = p.line(512ull << 20, 1024ull << 20);
  EXPECT_TRUE(line.starts_with("\r  [3/7] model.safetensors  ████████████░░░░░░░░░░░░   50.0%  512.0/1024.0 MB  8."))
      << line;
  EXPECT_TRUE(line.ends_with(" MB/s   "));
  // A total of 0 means the size is unknown: the bar stays empty at 0.0% instead of dividing by
  // zero.
  std::string unknown = p.line(10, 0);
  EXPECT_NE(unknown.find("░░░░░░░░░░░░░░░░░░░░░░░░    0.0%  0.0/0.0 MB"), std::string::npos) << unknown;
}

}  // namespace
}  // namespace vek::crucible::update
