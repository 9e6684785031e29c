// The full-text back end's one query, through SQLite loaded when it is first
// needed: most runs never query it, so the library is not linked into the
// program. The SQLite header serves for types and constants only.

#include <sqlite3.h>

#include <chrono>
#include <expected>
#include <string>

#include "memory/backends.hpp"
#include "util/env.hpp"
#include "util/shared_library.hpp"
#include "util/utf8.hpp"

namespace vek::memory::backends::fts {

namespace {

struct SqliteApi {
  decltype(&::sqlite3_open_v2) open_v2 = nullptr;
  decltype(&::sqlite3_close_v2) close_v2 = nullptr;
  decltype(&::sqlite3_prepare_v2) prepare_v2 = nullptr;
  decltype(&::sqlite3_step) step = nullptr;
  decltype(&::sqlite3_finalize) finalize = nullptr;
  decltype(&::sqlite3_column_count) column_count = nullptr;
  decltype(&::sqlite3_column_type) column_type = nullptr;
  decltype(&::sqlite3_column_text) column_text = nullptr;
  decltype(&::sqlite3_column_bytes) column_bytes = nullptr;
  decltype(&::sqlite3_progress_handler) progress_handler = nullptr;
};

const SqliteApi* sqlite_library() {
  struct Loaded {
    SqliteApi api;
    bool ok = false;
  };
  static const Loaded loaded = [] {
    Loaded out;
    util::env::locked([&] {
      util::SharedLibrary lib("libsqlite3.so.0");
      SqliteApi& a = out.api;
      lib.bind(a.open_v2, "sqlite3_open_v2");
      lib.bind(a.close_v2, "sqlite3_close_v2");
      lib.bind(a.prepare_v2, "sqlite3_prepare_v2");
      lib.bind(a.step, "sqlite3_step");
      lib.bind(a.finalize, "sqlite3_finalize");
      lib.bind(a.column_count, "sqlite3_column_count");
      lib.bind(a.column_type, "sqlite3_column_type");
      lib.bind(a.column_text, "sqlite3_column_text");
      lib.bind(a.column_bytes, "sqlite3_column_bytes");
      lib.bind(a.progress_handler, "sqlite3_progress_handler");
      out.ok = lib.ok();
    });
    return out;
  }();
  return loaded.ok ? &loaded.api : nullptr;
}

int past_deadline(void* deadline) {
  return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

}  // namespace

std::vector<Row> run_rows(const std::filesystem::path& db, const std::string& sql, std::chrono::milliseconds limit) {
  const SqliteApi* api = sqlite_library();
  if (!api) return {};
  sqlite3* handle = nullptr;
  std::string uri = immutable_uri(db);
  int rc = api->open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (handle) api->close_v2(handle);
    return {};
  }
  // A crafted database could make a query run for long; it is stopped at
  // the time limit and gives no rows.
  auto deadline = std::chrono::steady_clock::now() + limit;
  api->progress_handler(handle, 1000, past_deadline, &deadline);
  sqlite3_stmt* stmt = nullptr;
  std::vector<Row> rows;
  bool failed = api->prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK || !stmt ||
                api->column_count(stmt) < 2;
  while (!failed) {
    rc = api->step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW || api->column_type(stmt, 0) != SQLITE_TEXT || api->column_type(stmt, 1) != SQLITE_TEXT) {
      failed = true;
      break;
    }
    auto text = [&](int col) {
      const auto* p = reinterpret_cast<const char*>(api->column_text(stmt, col));
      int n = api->column_bytes(stmt, col);
      return p ? util::utf8::lossy(std::string_view(p, static_cast<size_t>(n))) : std::string();
    };
    rows.push_back(Row{text(0), text(1)});
  }
  if (stmt) api->finalize(stmt);
  api->close_v2(handle);
  if (failed) return {};
  return rows;
}

}  // namespace vek::memory::backends::fts
