/*
 * Builds a table of libzip function pointers at run time. load_zip fills a fresh table from a
 * named library file, and zip_library wraps it in a one-time load whose outcome, good or bad, is
 * shared by the whole process. Callers get a pointer to that one table or a text saying why there
 * is none.
 */
#include "log/zip_api.hpp"

#include "util/env.hpp"
#include "util/shared_library.hpp"

namespace vek::log {

std::expected<ZipApi, std::string> load_zip(const char* file_name) {
  util::SharedLibrary lib(file_name);
  ZipApi api;
  lib.bind(api.close, "zip_close");
  lib.bind(api.discard, "zip_discard");
  lib.bind(api.error_fini, "zip_error_fini");
  lib.bind(api.error_init, "zip_error_init");
  lib.bind(api.error_strerror, "zip_error_strerror");
  lib.bind(api.file_add, "zip_file_add");
  lib.bind(api.file_set_dostime, "zip_file_set_dostime");
  lib.bind(api.file_set_external_attributes, "zip_file_set_external_attributes");
  lib.bind(api.open_from_source, "zip_open_from_source");
  lib.bind(api.set_file_compression, "zip_set_file_compression");
  lib.bind(api.source_buffer, "zip_source_buffer");
  lib.bind(api.source_buffer_create, "zip_source_buffer_create");
  lib.bind(api.source_close, "zip_source_close");
  lib.bind(api.source_error, "zip_source_error");
  lib.bind(api.source_free, "zip_source_free");
  lib.bind(api.source_keep, "zip_source_keep");
  lib.bind(api.source_open, "zip_source_open");
  lib.bind(api.source_read, "zip_source_read");
  lib.bind(api.strerror, "zip_strerror");
  // Checked once after the last bind: a caller gets a table only when lib reports no failure.
  if (!lib.ok()) return std::unexpected(lib.error());
  return api;
}

std::expected<const ZipApi*, std::string> zip_library() {
  struct Loaded {
    ZipApi api;
    std::string error;
  };
  // A function-local static: loaded once, other callers wait for it. The
  // libraries' start-up may read the environment, hence the facade's lock.
  static const Loaded loaded = [] {
    Loaded out;
    util::env::locked([&] {
      auto table = load_zip(kZipLibrary);
      if (table) {
        out.api = *table;
      } else {
        out.error = table.error();
      }
    });
    return out;
  }();
  // An empty error means the load succeeded. A failure is kept as well: later calls give the same
  // error without trying the library again.
  if (!loaded.error.empty()) return std::unexpected("the ZIP library is not available (" + loaded.error + ")");
  return &loaded.api;
}

}  // namespace vek::log
