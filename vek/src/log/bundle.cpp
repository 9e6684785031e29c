/*
 * Packs one session's log into a zip file in the exports folder under the home directory. The
 * session ID is checked first, then the log is read whole, compressed into an archive held in
 * memory, and written to disk in one atomic step, so a failure while building the archive leaves
 * no partial bundle. The libzip functions are reached through a table obtained at run time, and
 * their failures become I/O errors carrying the library's own message.
 */
#include "log/bundle.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "log/private_dir.hpp"
#include "log/read.hpp"
#include "log/zip_api.hpp"
#include "log/sink.hpp"
#include "util/files.hpp"
#include "util/home.hpp"

namespace vek::log::bundle {
namespace {

// For failures before an archive handle exists, and for those of a source; the overload below
// reads the error kept in the handle.
Error zip_failure(const ZipApi& z, zip_error_t* err) { return Error::io_text(z.error_strerror(err), EIO); }

Error zip_failure(const ZipApi& z, zip_t* za) { return Error::io_text(z.strerror(za), EIO); }

uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}

// MS-DOS date and time fields of the current UTC time (two-second steps,
// years from 1980).
std::pair<uint16_t, uint16_t> dos_time_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  if (year < 1980) return {0, (1 << 5) | 1};  // 1980-01-01 00:00:00
  // Hours start at bit 11, minutes at bit 5, and seconds are halved to fit five bits. 13:45:31
  // gives 26624 + 1440 + 15 = 28079, which reads back as 13:45:30.
  uint16_t time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  // The year counts from 1980 at bit 9 and the month, made 1-based, sits at bit 5. 15 March 2024
  // gives 22528 + 96 + 15 = 22639.
  uint16_t date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

// Carries the function table because the release function is only known at run time. The library
// reference must outlive each pointer using it.
struct SourceFree {
  const ZipApi* z;
  void operator()(zip_source_t* s) const { z->source_free(s); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

// Builds the whole archive in memory and returns its bytes.
Result<std::string> build_archive(const std::string& entry_name, const std::string& data) {
  auto library = zip_library();
  if (!library) return Unexpected(Error::io_text(library.error(), ENOSYS));
  const ZipApi& z = **library;
  zip_error_t err;
  z.error_init(&err);
  SourcePtr archive(z.source_buffer_create(nullptr, 0, 0, &err), SourceFree{&z});
  if (!archive) {
    Error e = zip_failure(z, &err);
    z.error_fini(&err);
    return Unexpected(e);
  }
  // zip_close consumes one reference; the extra one keeps the written
  // buffer alive for reading back.
  z.source_keep(archive.get());
  zip_t* za = z.open_from_source(archive.get(), ZIP_TRUNCATE, &err);
  if (!za) {
    z.source_free(archive.get());  // drop the reference zip_open did not take
    Error e = zip_failure(z, &err);
    z.error_fini(&err);
    return Unexpected(e);
  }
  z.error_fini(&err);

  // For failures while the handle is open: discarding it drops the changes and frees the handle.
  // The argument is built before the call, so the message is read while the handle still exists.
  auto fail = [&](Error e) -> Result<std::string> {
    z.discard(za);
    return Unexpected(std::move(e));
  };
  // The final 0 tells libzip not to free the buffer. It does not copy the bytes either, so the
  // data has to stay unchanged until the close below has read them.
  zip_source_t* entry = z.source_buffer(za, data.data(), data.size(), 0);
  if (!entry) return fail(zip_failure(z, za));
  zip_int64_t idx = z.file_add(za, entry_name.c_str(), entry, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    // The archive owns the entry source only once adding it succeeds; until then it must be
    // released here.
    z.source_free(entry);
    return fail(zip_failure(z, za));
  }
  auto i = static_cast<zip_uint64_t>(idx);
  auto [dtime, ddate] = dos_time_now();
  if (z.set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 ||
      z.file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(S_IFREG | 0644) << 16) !=
          0 ||
      z.file_set_dostime(za, i, dtime, ddate, 0) != 0) {
    return fail(zip_failure(z, za));
  }
  // Compression and writing happen here, not when the entry is added. A failed close leaves the
  // handle open, so it still has to be discarded; after success it is gone and the helper must not
  // be used again.
  if (z.close(za) != 0) return fail(zip_failure(z, za));

  zip_source_t* src = archive.get();
  if (z.source_open(src) != 0) return Unexpected(zip_failure(z, z.source_error(src)));
  std::string bytes;
  char buf[8192];
  for (;;) {
    zip_int64_t n = z.source_read(src, buf, sizeof buf);
    if (n < 0) {
      Error e = zip_failure(z, z.source_error(src));
      z.source_close(src);
      return Unexpected(e);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  z.source_close(src);
  return bytes;
}

}  // namespace

Result<std::filesystem::path> export_trace_bundle(std::string_view session_id) {
  if (!util::home_dir()) return Unexpected(Error::io_text("no home directory", ENOENT));
  // Checked before the ID becomes part of a path and of the entry name.
  if (!is_valid_log_id(session_id)) {
    return Unexpected(Error::io_text(fmt::format("invalid session id '{}'", session_id), EINVAL));
  }
  auto log = read::session_log_path(session_id);
  if (!log) return Unexpected(Error::io_text("no home directory", ENOENT));
  struct stat st {};
  if (::stat(log->c_str(), &st) != 0) {
    return Unexpected(Error::io_text(fmt::format("no log file for session {}", session_id), ENOENT));
  }
  auto home = util::home_dir();
  if (!home) return Unexpected(Error::io_text("no home directory", ENOENT));
  auto exports = *home / ".vek" / "exports";
  if (auto made = make_private_dir(exports); !made) return Unexpected(made.error());
  auto bundle = exports / fmt::format("trace-bundle-{}.zip", now_seconds());

  std::ifstream in(*log, std::ios::binary);
  // A stream failure need not set errno, so a zero is replaced by a general I/O error.
  if (!in) return Unexpected(Error::io_errno(errno ? errno : EIO));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Unexpected(Error::io_errno(errno ? errno : EIO));

  auto archive = build_archive(fmt::format("{}.jsonl", session_id), data);
  if (!archive) return Unexpected(archive.error());
  if (auto w = util::atomic::atomic_write(bundle, *archive); !w) return Unexpected(w.error());
  // A bundle replaced within the same second keeps the old file's bits.
  ::chmod(bundle.c_str(), 0600);
  return bundle;
}

}  // namespace vek::log::bundle
