#pragma once

// libzip, loaded when the first bundle is written rather than linked into the
// program: it brings libcrypto, libz and libbz2, whose loading would
// otherwise delay every start of `vek`. The zip header serves for types and
// constants only; every call goes through this table.

#include <expected>
#include <string>

#include <zip.h>

namespace vek::log {

struct ZipApi {
  decltype(&::zip_close) close = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  decltype(&::zip_error_init) error_init = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_file_add) file_add = nullptr;
  decltype(&::zip_file_set_dostime) file_set_dostime = nullptr;
  decltype(&::zip_file_set_external_attributes) file_set_external_attributes = nullptr;
  decltype(&::zip_open_from_source) open_from_source = nullptr;
  decltype(&::zip_set_file_compression) set_file_compression = nullptr;
  decltype(&::zip_source_buffer) source_buffer = nullptr;
  decltype(&::zip_source_buffer_create) source_buffer_create = nullptr;
  decltype(&::zip_source_close) source_close = nullptr;
  decltype(&::zip_source_error) source_error = nullptr;
  decltype(&::zip_source_free) source_free = nullptr;
  decltype(&::zip_source_keep) source_keep = nullptr;
  decltype(&::zip_source_open) source_open = nullptr;
  decltype(&::zip_source_read) source_read = nullptr;
  decltype(&::zip_strerror) strerror = nullptr;
};

// The file name libzip is loaded from.
inline constexpr const char* kZipLibrary = "libzip.so.4";

// The process's table, loaded by the first caller (once, safe from any
// thread); the error says why libzip is not available.
std::expected<const ZipApi*, std::string> zip_library();

// Opens `file_name` and fills a table from it, without touching the
// process's table (for tests).
std::expected<ZipApi, std::string> load_zip(const char* file_name);

}  // namespace vek::log
