/*
 * Exercises the trace bundle export against a temporary home folder: event logs are written
 * through a sink, exported, and the resulting zip is checked twice, once through libzip and once
 * by its raw header bytes. The helpers turn an archive, a header field or a file mode into plain
 * values for the assertions. Further tests cover exports that must fail without leaving a folder
 * behind, and the loading of the zip library at run time.
 */
#include "log/bundle.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "log/sink.hpp"
#include "log/zip_api.hpp"
#include "testing/test_support.hpp"

namespace vek::log {
namespace {

struct Entry {
  std::string name;
  std::string data;
  uint16_t method = 0;
  uint8_t opsys = 0;
  uint32_t attributes = 0;
};

// Every entry of the archive, read back with libzip.
std::vector<Entry> read_zip(const std::filesystem::path& p) {
  int err = 0;
  // ZIP_CHECKCONS makes libzip run stricter consistency checks, so an archive whose headers
  // disagree fails to open here.
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << "libzip error " << err;
  if (!za) return {};
  std::vector<Entry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    Entry e;
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    e.name = st.name;
    e.method = st.comp_method;
    zip_file_get_external_attributes(za, i, 0, &e.opsys, &e.attributes);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) e.data.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

// Reads two bytes, low byte first, as zip headers store them. The casts to unsigned char keep
// bytes above 0x7f from sign-extending into the high half.
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// The MS-DOS date field of the current UTC day.
uint16_t dos_date_today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // Year since 1980 from bit 9, month from bit 5, day in the low five bits: 5 March 2024 gives 44
  // << 9 | 3 << 5 | 5 = 22629.
  return static_cast<uint16_t>(((tm.tm_year + 1900 - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(TraceBundle, HoldsTheLogByteForByte) {
  testing::TempHome home;
  struct Case {
    const char* id;
    int lines;
  };
  // The second case exports a log that exists but has no lines; it still yields one entry, with no
  // data.
  for (const Case& c : {Case{"sess-1", 40}, Case{"empty", 0}}) {
    auto s = sink::EventSink::open(c.id);
    ASSERT_TRUE(s);
    for (int i = 0; i < c.lines; ++i) ASSERT_TRUE((*s)->append({LogEvent::Text{fmt::format("line {} é", i)}}));
    auto bundle = bundle::export_trace_bundle(c.id);
    ASSERT_TRUE(bundle) << bundle.error().display();
    EXPECT_EQ(bundle->parent_path(), home.path() / ".vek/exports");
    EXPECT_TRUE(std::regex_match(bundle->filename().string(), std::regex(R"(trace-bundle-\d+\.zip)")))
        << *bundle;
    EXPECT_EQ(mode_of(*bundle), 0600u);
    EXPECT_EQ(mode_of(bundle->parent_path()), 0700u);

    auto entries = read_zip(*bundle);
    ASSERT_EQ(entries.size(), 1u) << c.id;
    EXPECT_EQ(entries[0].name, fmt::format("{}.jsonl", c.id));
    EXPECT_EQ(entries[0].data, testing::read_file((*s)->path()));
    EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(entries[0].opsys, ZIP_OPSYS_UNIX);
    // The Unix mode sits in the upper 16 bits: a regular file with 0644, separate from the 0600 of
    // the zip itself.
    EXPECT_EQ(entries[0].attributes >> 16, 0100644u);

    // The local header: deflate, stamped with today's UTC date, no extra field.
    uint16_t before = dos_date_today();
    std::string raw = testing::read_file(*bundle);
    ASSERT_GT(raw.size(), 30u);
    EXPECT_EQ(raw.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(le16(raw, 8), 8);  // deflate
    uint16_t date = le16(raw, 12);
    EXPECT_TRUE(date == before || date == dos_date_today()) << date;
    EXPECT_EQ(le16(raw, 28), 0) << "no extra field";
  }
}

TEST(TraceBundle, Failures) {
  testing::TempHome home;
  struct Case {
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"nolog", "io: no log file for session nolog"},
      {"../x", "io: invalid session id '../x'"},
      {"a/b", "io: invalid session id 'a/b'"},
  };
  for (const auto& c : cases) {
    auto r = bundle::export_trace_bundle(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().display(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".vek/exports")) << "nothing is created on failure";
}

TEST(TraceBundle, TheZipLibraryIsLoadedOrTheErrorSaysWhy) {
  auto table = load_zip(kZipLibrary);
  ASSERT_TRUE(table) << table.error();
  EXPECT_NE(table->source_read, nullptr);
  auto missing = load_zip("libvek-no-such-library.so.0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot load libvek-no-such-library.so.0")) << missing.error();
}

}  // namespace
}  // namespace vek::log
