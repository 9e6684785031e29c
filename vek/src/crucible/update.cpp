/*
 * Downloads the model files of one hub repository into the test lane. run_update checks the
 * repository id, fetches the JSON listing, has parse_listing turn it into HubFile entries,
 * compares the bytes still needed with the free disk space, and then passes the files one by one
 * to fetch. Below that, fetch_part resumes or restarts a .part file, streams the body through
 * BlockWriter and renames the result once its length and digest agree. Listing and file requests
 * both go through get, which has vet_hop judge each address before connecting. A single atomic
 * flag, set by the SIGINT handler that InterruptScope installs, stops requests and read loops.
 */
#include "crucible/update.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crucible/sha256.hpp"
#include "crucible/stage.hpp"
#include "crucible/toast.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "sandbox/egress.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/stdio_stream.hpp"
#include "util/utf8.hpp"
#include "util/json_depth.hpp"

namespace vek::crucible::update {

namespace {

using Clock = std::chrono::steady_clock;

// Counts redirects followed, not requests: get sends at most six requests, and a redirect in
// answer to the sixth is an error.
constexpr int kMaxRedirects = 5;
constexpr size_t kMaxListing = 8u << 20;
// Bounds the listing in parse_listing, and also the number of entries remove_if_empty looks at
// before it gives up and leaves the folder alone.
constexpr size_t kMaxFiles = 10000;
// A file the listing gives no size for is configuration or tokenizer data,
// never this large; a longer answer is refused.
constexpr std::uint64_t kUnlistedCap = std::uint64_t{64} << 20;
// Room a download leaves free on the disk it writes to.
constexpr std::uint64_t kSpareSpace = std::uint64_t{512} << 20;

// Ctrl-C during an update: the transfer stops, what arrived is written out
// and the user is told how to resume.
std::atomic<bool> g_interrupted{false};
// Runs inside a signal handler, where locking, allocating or printing is not allowed, so it only
// stores the flag. The loops that poll interrupted() do the actual stopping and reporting.
void on_sigint(int) { g_interrupted.store(true); }
bool interrupted() { return g_interrupted.load(); }

// Holds the SIGINT handler for the length of one run_update and puts the previous one back on
// every return path. It cannot be copied, because a copy would restore the old handler a second
// time, possibly too early.
class InterruptScope {
 public:
  InterruptScope() {
    // Cleared before the handler goes in: a flag left from an earlier run would stop this one at
    // once, and clearing it afterwards could lose a Ctrl-C that had just arrived.
    g_interrupted.store(false);
    struct sigaction sa{};
    sa.sa_handler = &on_sigint;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_);
  }
  ~InterruptScope() { ::sigaction(SIGINT, &old_, nullptr); }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction old_{};
};

std::string size_text(std::uint64_t bytes) {
  constexpr double kMiB = 1048576.0;
  // The switch is at exactly 1 GiB: 1610612736 bytes give "1.5 GiB", while 524288000 bytes give
  // "500.0 MiB".
  if (bytes >= (std::uint64_t{1} << 30)) return fmt::format("{:.1f} GiB", bytes / kMiB / 1024.0);
  return fmt::format("{:.1f} MiB", bytes / kMiB);
}

std::string shown(const fs::path& p) { return visible(p.string()); }

// Upper-case digits do not pass. fetch_part compares digests as plain text, so the spelling has to
// be settled here.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Percent-encodes everything but unreserved characters and "/".
std::string url_path(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Works on bytes, so a UTF-8 letter becomes several escapes, and "a b/c#1.json" becomes
    // "a%20b/c%231.json". The "/" stays because names may lie in sub-folders.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Returns null when the client cannot be created; run_update tests both of its clients before the
// first request.
http::ClientHandle make_client(std::chrono::milliseconds total) {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(15);
  o.total_timeout = total;
  o.web_only = true;
  // Every hop connects to the addresses vet_hop judged, never through a
  // proxy that would connect elsewhere.
  o.direct = true;
  auto c = http::Client::create(o);
  if (!c) return nullptr;
  return *c;
}

// GET with redirects followed by hand: at most five, never from https down
// to http, and every hop judged by the egress guard first.
Result<http::Response> get(const http::ClientHandle& client, std::string url, const http::Headers& headers,
                           const std::string& what) {
  const std::string hub = hub_url();
  for (int hop = 0;; ++hop) {
    // Judged anew on each turn, since a redirect may lead to another host. The pins tie the
    // connection to the addresses just judged, so a later lookup with a different answer cannot
    // move it.
    auto pins = vet_hop(url, hub);
    if (!pins) return Unexpected(Error::cli(fmt::format("{}: {}", what, pins.error())));
    http::Request req;
    req.method = "GET";
    req.url = url;
    req.headers = headers;
    // Lets the client give up a request in progress. The flag is tested again after send and
    // before the error, so that a Ctrl-C is reported as an interruption and not as a network
    // failure.
    req.cancelled = &interrupted;
    req.pinned = std::move(*pins);
    auto resp = client->send(std::move(req));
    if (interrupted()) return Unexpected(Error::cli(fmt::format("{}: interrupted", what)));
    if (!resp) return Unexpected(Error::cli(fmt::format("{}: {}", what, resp.error().message)));
    int status = resp->status();
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::move(*resp);
    if (hop >= kMaxRedirects) return Unexpected(Error::cli(fmt::format("{}: too many redirects", what)));
    auto location = resp->header("location");
    if (!location) return Unexpected(Error::cli(fmt::format("{}: redirect without a Location", what)));
    // Resolved against the address of this hop, not the first one, because a relative Location
    // refers to the page that sent it.
    auto next = resolve_location(url, *location);
    if (!next) return Unexpected(Error::cli(fmt::format("{}: redirect to an unsupported address", what)));
    if (url.starts_with("https://") && next->starts_with("http://")) {
      return Unexpected(Error::cli(fmt::format("{}: refusing a redirect from https to http", what)));
    }
    url = *next;
  }
}

std::string paint_bar(std::uint64_t done, std::uint64_t total) {
  size_t filled = 0;
  // Half of the total fills 12 of the 24 cells. The cap keeps the bar at full width if done passes
  // total, and a total of 0 (size unknown) leaves it empty.
  if (total > 0) filled = static_cast<size_t>(std::min<double>(24.0, static_cast<double>(done) / total * 24.0));
  std::string bar;
  for (size_t i = 0; i < 24; ++i) bar += i < filled ? "█" : "░";
  return bar;
}

// Closes the descriptor on every early return of fetch_part. Once the descriptor has been closed
// by hand, fd must be set to -1, or a number reused elsewhere could be closed.
struct PartFile {
  int fd = -1;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads back what a .part file already holds into the digest.
bool hash_existing(int fd, std::uint64_t size, Sha256& sha) {
  std::string buf(65536, '\0');
  std::uint64_t at = 0;
  while (at < size) {
    // pread leaves the file offset where it is. fetch_part has already moved the offset to the end
    // of the kept bytes, and the new blocks must be written from there.
    ssize_t n = ::pread(fd, buf.data(), std::min<std::uint64_t>(buf.size(), size - at), static_cast<off_t>(at));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    sha.update(buf.data(), static_cast<size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Collects the body into 1 MiB blocks: each is written with one call and
// handed to one hashing thread through a queue of at most eight blocks, so
// neither the digest nor many small writes hold the download back, and
// memory stays bounded.
class BlockWriter {
 public:
  static constexpr size_t kBlock = 1u << 20;
  static constexpr size_t kQueued = 8;
  BlockWriter(int fd, Sha256* sha) : fd_(fd), sha_(sha) {
    pending_.reserve(kBlock);
    if (sha_) hasher_ = std::thread([this] { hash_loop(); });
  }
  ~BlockWriter() { wait(); }
  bool add(std::string_view bytes) {
    // The whole chunk is appended before the size is tested, so a block can be longer than kBlock,
    // by less than one chunk. False means that a write failed.
    pending_.append(bytes);
    return pending_.size() < kBlock || flush();
  }
  bool flush() {
    if (pending_.empty()) return true;
    // Written before the block is handed over, because the move below takes the bytes out of
    // pending_.
    if (!util::write_all(fd_, pending_)) return false;
    if (sha_) {
      std::unique_lock lock(mu_);
      // Holds the download back while eight blocks wait, which is what bounds memory when hashing
      // is slower than the network. It needs a live hasher to make room, so no block may be
      // flushed after wait().
      room_.wait(lock, [this] { return queue_.size() < kQueued; });
      queue_.push_back(std::move(pending_));
      ready_.notify_one();
      // A block the hasher is done with is reused: no fresh pages per block.
      if (!spare_.empty()) {
        pending_ = std::move(spare_.back());
        spare_.pop_back();
      } else {
        pending_ = std::string();
        pending_.reserve(kBlock);
      }
    }
    // Without a digest the block was not moved away, and its bytes would be written again with the
    // next flush if they stayed.
    pending_.clear();
    return true;
  }
  // Waits until every block handed over is in the digest.
  void wait() {
    // Makes a second call harmless: fetch_part calls wait() itself and the destructor calls it
    // again. It also covers the case where no thread was started.
    if (!hasher_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so the hasher cannot test its condition, miss the change and then
      // sleep through the notification.
      closed_ = true;
    }
    ready_.notify_one();
    hasher_.join();
  }

 private:
  void hash_loop() {
    for (;;) {
      std::string block;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        // An empty queue after waking means closed_ is set. Blocks still queued at closing are
        // hashed first, so the digest covers everything handed over.
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      // Done without the lock, so the download can queue further blocks while this one is hashed.
      sha_->update(block);
      block.clear();
      {
        std::lock_guard lock(mu_);
        spare_.push_back(std::move(block));
      }
      room_.notify_one();
    }
  }

  int fd_;
  Sha256* sha_;
  std::string pending_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool closed_ = false;
  std::thread hasher_;
};

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  // from_chars would stop quietly at the first other character, so "12x" is turned away here. A
  // number too large for 64 bits, such as 18446744073709551616, fails in from_chars and also gives
  // nothing.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Where a .part file of `dest` is kept.
fs::path part_path(const fs::path& dest) {
  fs::path part = dest;
  part += ".part";
  return part;
}

// The start of a "bytes START-END/TOTAL" Content-Range.
std::optional<std::uint64_t> range_start(std::string_view range) {
  auto dash = range.find('-');
  if (!range.starts_with("bytes ") || dash == std::string_view::npos) return std::nullopt;
  return parse_u64(range.substr(6, dash - 6));
}

// Downloads one file into `dest` by way of `dest.part`, never keeping more
// than `limit` bytes of it.
Result<void> fetch_part(const http::ClientHandle& client, const std::string& repo, const HubFile& file,
                        const fs::path& dest, FileProgress& progress) {
  const std::string url = fmt::format("{}/{}/resolve/main/{}", hub_url(), url_path(repo), url_path(file.name));
  const fs::path part = part_path(dest);
  const std::string what = fmt::format("download {}", visible(file.name));
  const std::uint64_t limit = file.size ? *file.size : kUnlistedCap;
  // Opened without O_TRUNC so that bytes from an earlier run survive, and for reading too because
  // hash_existing reads them back. O_NOFOLLOW makes the open fail if a symbolic link stands at
  // that name.
  PartFile f{::open(part.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (f.fd < 0) return Unexpected(Error::cli(fmt::format("create {}: {}", shown(part), std::strerror(errno))));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Unexpected(Error::cli(fmt::format("create {}: not a regular file", shown(part))));
  }
  auto drop_part = [&] { ::unlink(part.c_str()); };
  auto too_long = [&] {
    drop_part();
    return Unexpected(Error::cli(
        file.size ? fmt::format("{}: the answer is longer than the listed {} bytes", what, *file.size)
                  : fmt::format("{}: the answer is longer than {}, the most accepted for a file listed without a size",
                                what, size_text(kUnlistedCap))));
  };
  std::uint64_t have = static_cast<std::uint64_t>(st.st_size);
  // From here on have <= limit holds, which the subtractions limit - have and limit - done below
  // depend on.
  if (have > limit) have = 0;  // longer than the file: start over

  http::Headers headers;
  if (have > 0) headers.push_back({"Range", fmt::format("bytes={}-", have)});
  auto resp = get(client, url, headers, what);
  if (!resp) return Unexpected(resp.error());
  // A server that cannot serve the range, or resumes somewhere else than
  // where the .part file ends: the .part file is discarded and the file is
  // asked for whole, once.
  auto start_over = [&]() -> Result<void> {
    have = 0;
    if (::ftruncate(f.fd, 0) != 0) {
      return Unexpected(Error::cli(fmt::format("write {}: {}", visible(file.name), std::strerror(errno))));
    }
    resp = get(client, url, {}, what);
    if (!resp) return Unexpected(resp.error());
    return {};
  };
  // A .part file that is already complete ends up here as well: with 1000 of 1000 bytes held, the
  // request asks for "bytes=1000-", which lies past the end, and the file is then fetched whole.
  if (resp->status() == 416 && have > 0) {
    if (auto ok = start_over(); !ok) return ok;
  }
  if (resp->status() >= 400) {
    return Unexpected(Error::cli(fmt::format("{}: HTTP status {}", what, http::status_display(resp->status()))));
  }
  if (resp->status() == 206) {
    auto start = range_start(resp->header("content-range").value_or(""));
    // With 300 bytes held, only an answer starting at 300 may be appended; any other start would
    // leave a gap or an overlap in the file.
    if (have > 0 && (!start || *start != have)) {
      if (auto ok = start_over(); !ok) return ok;
      if (resp->status() >= 400) {
        return Unexpected(Error::cli(fmt::format("{}: HTTP status {}", what, http::status_display(resp->status()))));
      }
    }
    // Asked for the whole file, a partial answer cannot be used.
    if (resp->status() == 206 && have == 0) {
      drop_part();
      return Unexpected(Error::cli(fmt::format("{}: the server answered part of the file when asked for all of it",
                                               what)));
    }
  } else {
    have = 0;  // a whole answer (200): the download starts over
  }
  // Cuts off whatever will not be reused and places the offset where the first new block goes.
  // With have at 0 this empties the file.
  if (::ftruncate(f.fd, static_cast<off_t>(have)) != 0 || ::lseek(f.fd, static_cast<off_t>(have), SEEK_SET) < 0) {
    return Unexpected(Error::cli(fmt::format("write {}: {}", visible(file.name), std::strerror(errno))));
  }

  std::uint64_t expected = 0;
  if (auto len = resp->header("content-length")) {
    // For a resumed file Content-Length counts only the rest. With limit 1000 and 300 held, 700
    // gives 1000, while 701 gives limit + 1 and is refused below. Comparing before adding keeps a
    // huge header value from wrapping around. Without a usable header expected stays 0, meaning
    // unknown.
    if (auto n = parse_u64(*len)) expected = *n > limit - have ? limit + 1 : have + *n;
  }
  if (expected > limit) return too_long();
  // A size only the answer gives must fit on the disk as well.
  if (!file.size && expected > have) {
    auto free = stage::statvfs_free(part.parent_path());
    if (free && *free < expected - have + kSpareSpace) {
      drop_part();
      return Unexpected(Error::cli(fmt::format("{}: {} would not fit: {} free on the disk of {}", what,
                                               size_text(expected - have), size_text(*free),
                                               shown(part.parent_path()))));
    }
  }

  std::optional<Sha256> sha;
  if (file.sha256) {
    auto s = Sha256::create();
    if (!s) return Unexpected(s.error());
    sha = std::move(*s);
    // The listed digest covers the whole file, so the kept bytes must go in first, before
    // BlockWriter's thread takes over the digest.
    if (have > 0 && !hash_existing(f.fd, have, *sha)) {
      return Unexpected(Error::cli(fmt::format("read {}: {}", shown(part), std::strerror(errno))));
    }
  }
  const std::uint64_t total = file.size ? *file.size : expected;
  std::uint64_t done = have;
  // Declared after sha, so it is destroyed first: on an early return its destructor joins the
  // hashing thread while the digest still exists.
  BlockWriter writer(f.fd, sha ? &*sha : nullptr);
  for (;;) {
    auto chunk = resp->read_chunk();
    if (chunk && *chunk) {
      const std::string& bytes = **chunk;
      // Tested before the chunk is added, since Content-Length may be absent or wrong. As done
      // never passes limit, the subtraction cannot wrap.
      if (bytes.size() > limit - done) return too_long();
      if (!writer.add(bytes)) {
        return Unexpected(Error::cli(fmt::format("write {}: {}", visible(file.name), std::strerror(errno))));
      }
      done += bytes.size();
      auto now = Clock::now();
      // Limits repainting to ten times a second. run_update sets last_painted 100 ms in the past,
      // so the first chunk paints at once.
      if (now - progress.last_painted >= std::chrono::milliseconds(100)) {
        progress.last_painted = now;
        progress.open = true;
        util::print_err(progress.line(done, total));
      }
    }
    if (!chunk || interrupted()) {
      // What arrived stays in the .part file for the next run to resume.
      const bool kept = writer.flush();
      writer.wait();
      (void)::fsync(f.fd);
      util::print_err("\n");
      progress.open = false;
      if (interrupted()) {
        return Unexpected(Error::cli(fmt::format(
            "crucible update: interrupted; {} of {} kept in {}. Run `vek crucible update {}` again to resume.",
            kept ? size_text(done) : std::string("nothing"), visible(file.name), shown(part), visible(repo))));
      }
      return Unexpected(Error::cli(fmt::format("read {}: {}", visible(file.name), chunk.error().message)));
    }
    // A chunk without a value is the regular end of the body; an error has already returned above.
    if (!*chunk) break;
  }
  if (!writer.flush()) {
    return Unexpected(Error::cli(fmt::format("write {}: {}", visible(file.name), std::strerror(errno))));
  }
  // The last blocks may still be queued; reading the digest before the thread has joined would
  // give a wrong or torn result.
  writer.wait();
  // When the size was unknown total is 0, and taking done instead lets the final line show a full
  // bar and 100%.
  util::print_err(progress.line(done, std::max(total, done)) + "\n");
  progress.open = false;
  const std::uint64_t want = file.size ? *file.size : expected;
  if (want > 0 && done < want) {
    // Kept: the next run resumes from here.
    return Unexpected(Error::cli(fmt::format("{}: the answer ended after {} of {} bytes; run the update again to resume",
                                             what, done, want)));
  }
  if (sha) {
    std::string got = sha->hex();
    if (got != *file.sha256) {
      // Removed, unlike after a cut transfer: a resume would build on the wrong bytes and fail the
      // same check again.
      drop_part();
      return Unexpected(Error::cli(fmt::format("{}: sha256 mismatch (listed {}, received {})", what, *file.sha256, got)));
    }
  }
  ::close(f.fd);
  f.fd = -1;
  // The final name appears only here, after the checks, and an existing file of that name is
  // replaced in one step.
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    return Unexpected(Error::cli(fmt::format("write {}: {}", shown(dest), std::strerror(errno))));
  }
  return {};
}

// fetch_part, and on a failure: the progress line is ended before the
// error is printed, and a .part file that holds nothing (the first answer
// failed) is removed, so a failed update leaves no empty file behind.
Result<void> fetch(const http::ClientHandle& client, const std::string& repo, const HubFile& file,
                   const fs::path& dest, FileProgress& progress) {
  auto ok = fetch_part(client, repo, file, dest, progress);
  if (ok) return ok;
  if (progress.open) {
    util::print_err("\n");
    progress.open = false;
  }
  struct stat st{};
  const fs::path part = part_path(dest);
  // fetch_part has closed its descriptor by now. lstat looks at the name itself, so a link or any
  // other non-regular file there is left alone, as is a .part file with bytes to resume.
  if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(part.c_str());
  return ok;
}

// The bytes still to download for the listed sizes, given what finished
// files and .part files already hold.
std::uint64_t bytes_to_come(const fs::path& target, const std::vector<HubFile>& files) {
  std::uint64_t need = 0;
  for (const auto& file : files) {
    // A file without a listed size adds nothing to the sum; fetch_part checks the disk for it once
    // the answer gives a length.
    if (!file.size) continue;
    std::uint64_t have = 0;
    struct stat st{};
    const fs::path dest = target / file.name;
    // Only .part files lower the sum, because run_update fetches each listed file again even if a
    // finished copy exists. Listed at 1000 bytes, a .part file of 300 leaves 700; one of 1200
    // counts as nothing, since fetch_part would start over.
    if (::lstat(part_path(dest).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= *file.size) {
      have = static_cast<std::uint64_t>(st.st_size);
    }
    const std::uint64_t rest = *file.size - have;
    // Stops at the largest value instead of wrapping, as absurd listed sizes could otherwise add
    // up to a small number and pass the space check.
    need = rest > UINT64_MAX - need ? UINT64_MAX : need + rest;
  }
  return need;
}

// The nearest folder of `path` (itself or an ancestor) that exists.
fs::path existing_ancestor(fs::path path) {
  std::error_code ec;
  while (!path.empty() && !fs::is_directory(path, ec)) {
    // The root is its own parent, and without this test the loop would not end. A relative path
    // can shrink to empty, which becomes ".".
    if (path == path.parent_path()) break;
    path = path.parent_path();
  }
  return path.empty() ? fs::path(".") : path;
}

// Removes a folder this update made when it holds no file at all (only
// empty sub-folders): a refused or failed update leaves nothing behind.
void remove_if_empty(const fs::path& folder) {
  std::error_code ec;
  size_t seen = 0;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Any file, link or entry that cannot be examined means the folder stays. The link test is
    // separate because is_directory follows links and would accept one that points to a folder.
    if (++seen > kMaxFiles || !it->is_directory(ec) || it->is_symlink(ec)) return;
  }
  if (ec) return;
  fs::remove_all(folder, ec);
}

}  // namespace

std::string hub_url() {
  std::string url = util::env::get("VEK_MODEL_HUB_URL").value_or("");
  if (url.empty()) url = "https://huggingface.co";
  while (url.ends_with('/')) url.pop_back();
  return url;
}

bool valid_repo_id(std::string_view repo) {
  if (repo.empty() || repo.size() > 200) return false;
  size_t parts = 0;
  size_t start = 0;
  while (true) {
    size_t end = repo.find('/', start);
    std::string_view part = repo.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // "org/" and "/repo" fail here through their empty part, and "." or ".." would change the
    // folder run_update derives from the id.
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part)
      if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    ++parts;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts <= 2;
}

std::optional<std::string> file_name_problem(std::string_view name) {
  if (name.empty() || name.size() > 1024) return "an empty or overlong name";
  if (name.front() == '/') return "an absolute name";
  if (!util::utf8::valid(name)) return "a name that is not UTF-8";
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return "a control character or backslash in the name";
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Catches "a//b", "a/" and "a/../b", so a name that passes can only go down from the target
    // folder as far as its text goes. Links on disk are checked separately in run_update.
    if (part.empty() || part == "." || part == "..") return "an empty, \".\" or \"..\" part in the name";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

Result<std::vector<HubFile>> parse_listing(std::string_view repo, std::string_view body) {
  // Nesting is measured before parsing, so that a deeply nested body is refused before a tree is
  // built from it.
  if (auto deep = util::json_nesting_fault(body)) return Unexpected(Error::cli(fmt::format("HF api {}: bad json: {}", repo, *deep)));
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Unexpected(Error::cli(fmt::format("HF api {}: bad json: not a JSON document", repo)));
  if (!j.is_object() || !j.contains("siblings") || !j["siblings"].is_array()) {
    return Unexpected(Error::cli(fmt::format("HF api {}: no siblings list", repo)));
  }
  std::vector<HubFile> files;
  for (const auto& s : j["siblings"]) {
    if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string()) continue;
    std::string name = s["rfilename"].get<std::string>();
    bool wanted = name.ends_with(".safetensors") || name.ends_with(".json") ||
                  name.find("tokenizer") != std::string::npos || name.ends_with("merges.txt");
    // The filter comes before the name check: a bad name on a file nobody would download is
    // ignored, while on a wanted file it fails the whole listing.
    if (!wanted) continue;
    if (auto problem = file_name_problem(name)) {
      return Unexpected(Error::cli(fmt::format("HF api {}: refusing the listed file {}: {}", repo, visible(name), *problem)));
    }
    HubFile f{std::move(name), std::nullopt, std::nullopt};
    const nlohmann::json* lfs = s.contains("lfs") && s["lfs"].is_object() ? &s["lfs"] : nullptr;
    // The LFS size is preferred and the entry's own size is the fallback. A negative, fractional
    // or missing number leaves size unset, so kUnlistedCap applies to the download.
    if (lfs && lfs->contains("size") && (*lfs)["size"].is_number_unsigned()) f.size = (*lfs)["size"].get<std::uint64_t>();
    else if (s.contains("size") && s["size"].is_number_unsigned()) f.size = s["size"].get<std::uint64_t>();
    if (lfs && lfs->contains("sha256") && (*lfs)["sha256"].is_string()) {
      std::string sha = (*lfs)["sha256"].get<std::string>();
      if (!is_hex64(sha)) return Unexpected(Error::cli(fmt::format("HF api {}: bad sha256 for {}", repo, visible(f.name))));
      f.sha256 = sha;
    }
    files.push_back(std::move(f));
    if (files.size() > kMaxFiles) return Unexpected(Error::cli(fmt::format("HF api {}: too many files", repo)));
  }
  if (files.empty()) return Unexpected(Error::cli(fmt::format("{}: no model files found", repo)));
  // Small files come first, so a problem with them shows before the long weight downloads begin.
  // The stable sort keeps the listed order within both groups.
  std::stable_sort(files.begin(), files.end(), [](const HubFile& a, const HubFile& b) {
    return !a.name.ends_with(".safetensors") && b.name.ends_with(".safetensors");
  });
  return files;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view scheme = base.substr(0, scheme_end);
  auto path_start = base.find('/', scheme_end + 3);
  std::string_view origin = base.substr(0, path_start);
  std::string out;
  if (location.starts_with("http://") || location.starts_with("https://")) out = location;
  else if (location.find("://") != std::string_view::npos) return std::nullopt;
  else if (location.starts_with("//")) out = fmt::format("{}:{}", scheme, location);
  else if (location.starts_with("/")) out = fmt::format("{}{}", origin, location);
  else {
    std::string_view path = path_start == std::string_view::npos ? "/" : base.substr(path_start);
    path = path.substr(0, path.find('?'));
    out = fmt::format("{}{}{}", origin, path.substr(0, path.rfind('/') + 1), location);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> vet_hop(std::string_view url, std::string_view hub) {
  auto parsed = http::parse_url(url);
  if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected(fmt::format("unsupported scheme '{}'", parsed->scheme));
  if (!parsed->user.empty() || !parsed->password.empty())
    return std::unexpected(std::string("a URL with credentials in it"));
  const uint16_t port = parsed->effective_port();
  // The hub the user named in VEK_MODEL_HUB_URL (a mirror on this machine,
  // say) is reached as named; every other host, the public hub and every
  // host a redirect leads to, must resolve to public addresses only.
  if (util::env::get("VEK_MODEL_HUB_URL").value_or("") != "") {
    // Scheme, host and port must all match, so another port on the same machine does not count as
    // the named hub. The empty list returned here means no pins, not a refusal.
    if (auto named = http::parse_url(hub); named && named->scheme == parsed->scheme &&
                                           named->host == parsed->host && named->effective_port() == port)
      return std::vector<std::string>{};
  }
  auto addresses = sandbox::egress::resolve_public(parsed->bare_host(), port);
  if (!addresses) return std::unexpected(addresses.error());
  return std::vector<std::string>{sandbox::egress::pin_for(parsed->host, port, *addresses)};
}

std::string FileProgress::line(std::uint64_t done, std::uint64_t total) const {
  constexpr double kMB = 1048576.0;
  // The floor of one millisecond avoids dividing by zero when the first chunk arrives at once.
  double secs = std::max(0.001, std::chrono::duration<double>(Clock::now() - started).count());
  double pct = total ? static_cast<double>(done) / total * 100.0 : 0.0;
  // The leading carriage return paints over the previous line, and the trailing spaces cover what
  // a longer one left behind.
  return fmt::format("\r  [{}/{}] {}  {}  {:5.1f}%  {:.1f}/{:.1f} MB  {:.1f} MB/s   ", index, count, visible(name),
                     paint_bar(done, total), pct, done / kMB, total / kMB, done / kMB / secs);
}

Result<void> run_update(const CrucibleConfig& config, std::string_view repo) {
  if (!valid_repo_id(repo)) {
    return Unexpected(Error::cli(fmt::format("update: '{}' is not a repository id of the form org/repo", visible(repo))));
  }
  auto slash = repo.rfind('/');
  // Only the part after the slash names the folder: "org/repo" goes to "repo" in the test lane.
  const fs::path target = config.lanes.test / std::string(slash == std::string_view::npos ? repo : repo.substr(slash + 1));
  if (lanes::is_under_base(target, config.lanes.base)) return Unexpected(lanes::base_refusal(config.lanes.base));
  InterruptScope ctrl_c;

  // The listing comes first: nothing is made on disk for a repository
  // that cannot be fetched or would not fit.
  auto list_client = make_client(std::chrono::seconds(60));
  auto file_client = make_client(std::chrono::hours(6));
  if (!list_client || !file_client) return Unexpected(Error::cli("update: the HTTP client could not be made"));
  const std::string what = fmt::format("HF api {}", repo);
  auto resp = get(list_client, fmt::format("{}/api/models/{}?blobs=true", hub_url(), url_path(repo)), {}, what);
  if (!resp) return Unexpected(resp.error());
  if (resp->status() >= 400) {
    return Unexpected(Error::cli(fmt::format("{}: HTTP status {}", what, http::status_display(resp->status()))));
  }
  std::string body;
  for (;;) {
    auto chunk = resp->read_chunk();
    if (interrupted()) return Unexpected(Error::cli(fmt::format("{}: interrupted", what)));
    if (!chunk) return Unexpected(Error::cli(fmt::format("{}: {}", what, chunk.error().message)));
    if (!*chunk) break;
    body += **chunk;
    if (body.size() > kMaxListing) return Unexpected(Error::cli(fmt::format("{}: the listing is too large", what)));
  }
  auto files = parse_listing(repo, body);
  if (!files) return Unexpected(files.error());

  const std::uint64_t need = bytes_to_come(target, *files);
  const fs::path disk = existing_ancestor(target);
  // The first test keeps the subtraction from wrapping on a nearly full disk. With 2 GiB free, up
  // to 1.5 GiB may be needed. If the free space cannot be read, the check is skipped.
  if (auto free = stage::statvfs_free(disk); free && (*free < kSpareSpace || need > *free - kSpareSpace)) {
    return Unexpected(Error::cli(fmt::format(
        "update: {} lists {} still to download, but only {} is free on the disk of {} (keeping {} spare); nothing "
        "was written",
        repo, size_text(need), size_text(*free), shown(disk), size_text(kSpareSpace))));
  }

  std::error_code ec;
  // symlink_status does not follow links, so a link standing at the target counts as already there
  // and is not removed by Tidy.
  const bool made = !fs::exists(fs::symlink_status(target, ec));
  fs::create_directories(target, ec);
  if (ec) return Unexpected(Error::cli(fmt::format("mkdir {}: {}", shown(target), ec.message())));
  // A folder this run made and left without any file goes again.
  struct Tidy {
    fs::path folder;
    bool armed;
    ~Tidy() {
      if (armed) remove_if_empty(folder);
    }
  } tidy{target, made};
  // Every file must land inside the folder as it really is (links resolved).
  const fs::path real_target = fs::canonical(target, ec);
  if (ec) return Unexpected(Error::cli(fmt::format("mkdir {}: {}", shown(target), ec.message())));

  util::print_err(fmt::format("crucible update: {}\n  → {} ({} files)\n", repo, shown(target), files->size()));
  toast::note("Crucible — update started", fmt::format("{} → 2_test ({} files)", repo, files->size()));
  std::uint64_t index = 0;
  for (const auto& file : *files) {
    ++index;
    const fs::path dest = target / file.name;
    if (lanes::is_under_base(dest, config.lanes.base)) return Unexpected(lanes::base_refusal(config.lanes.base));
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return Unexpected(Error::cli(fmt::format("mkdir: {}", ec.message())));
    // A sub-folder that is a link leading out of the target is refused.
    auto real_parent = fs::canonical(dest.parent_path(), ec);
    // A file directly in the target gives "." and one in a sub-folder gives its name; a first part
    // of ".." means the resolved folder lies outside.
    auto rel = real_parent.lexically_relative(real_target);
    if (ec || (!rel.empty() && *rel.begin() == "..")) {
      return Unexpected(Error::cli(fmt::format("update: {} leads out of {}", visible(file.name), shown(target))));
    }
    FileProgress progress{file.name, Clock::now(), Clock::now() - std::chrono::milliseconds(100), index,
                          files->size()};
    // Passes the resolved parent, so the file is written to the folder that was just checked. The
    // first failure ends the update; files finished before it stay in place.
    if (auto ok = fetch(file_client, std::string(repo), file, real_parent / dest.filename(), progress); !ok) return ok;
  }
  tidy.armed = false;
  util::print_err(fmt::format("crucible update: done — {} files in {}\n", files->size(), shown(target)));
  toast::note("Crucible — update complete", fmt::format("{}: {} files in 2_test", repo, files->size()));
  return {};
}

}  // namespace vek::crucible::update
