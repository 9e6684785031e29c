/*
 * Loads command skills (a folder whose command.toml names a program inside it), runs them, and
 * keeps a record of which ones the user trusts. Loading yields a CommandSkill; run then either
 * lends it the terminal or captures its output. Trust is a digest of the whole folder, stored in a
 * JSON file in the home directory under the folder's canonical path. A trusted run copies the
 * folder to a private place, digests the copy and starts the program from there, so the files that
 * were checked are the files that run. The copy and the digest walk therefore have to agree on
 * names, modes, links and bounds.
 */
#include "skills/command_skill.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hooks/run.hpp"
#include "record/record.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "skills/registry.hpp"
#include "util/path.hpp"
#include "util/process.hpp"
#include "util/shared_library.hpp"
#include "util/stdio_stream.hpp"
#include "util/utf8.hpp"

namespace vek::command_skill {

namespace fs = std::filesystem;

namespace {

// 1 MiB (1 << 20 = 1048576 bytes), the bound for reading both command.toml and the trust file.
constexpr uint64_t kMaxFileBytes = uint64_t{1} << 20;
// A captured run still ends some time: a program that hangs without a
// terminal to interrupt it must not hold the agent for ever.
constexpr std::chrono::minutes kCapturedLimit{30};

// The optional fields let load_from_skill_dir tell an absent entry from an empty one: without run
// there is no command skill, while name and description have fallbacks.
struct CommandToml {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> run;
  bool interactive = true;
  bool args_passthrough = true;
};

// Built on the first call and shared afterwards. The two true defaults repeat those of the struct,
// so change them together.
const record::Codec<CommandToml>& codec() {
  static const auto c = record::Record<CommandToml>("CommandToml")
                            .field("name", &CommandToml::name, record::optional(record::string()))
                            .field("description", &CommandToml::description, record::optional(record::string()))
                            .field("run", &CommandToml::run, record::optional(record::string()))
                            .field("interactive", &CommandToml::interactive, record::boolean(), true)
                            .field("args_passthrough", &CommandToml::args_passthrough, record::boolean(), true)
                            .codec();
  return c;
}

// Takes the raw status from waitpid, not an exit code: on Linux a program that exits with 3 leaves
// 768 (3 << 8), which reads "exit status: 3".
std::string status_text(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status: {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st))
    return fmt::format("signal: {} ({}){}", WTERMSIG(st), util::signal_name(WTERMSIG(st)),
                       WCOREDUMP(st) ? " (core dumped)" : "");
  return "exit status: unknown";
}

// err is an errno value.
Error launch_error(const CommandSkill& s, int err) {
  return Error::cli(fmt::format("command-skill '{}' failed to launch {}: {}", s.name, s.program.string(),
                                os_error_text(err)));
}

Result<void> run_interactive(const CommandSkill& skill, const std::vector<std::string>& words) {
  // The program shares the terminal, so it stays in the agent's process
  // group (a group of its own could not read the terminal).
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only the child changes directory; the agent's own working directory stays as it is.
  posix_spawn_file_actions_addchdir_np(&fa, skill.dir.c_str());
  // The first word is both what the program sees as argv[0] and the path that is started, as the
  // PATH search is off.
  std::vector<std::string> argv{skill.program.string()};
  argv.insert(argv.end(), words.begin(), words.end());
  auto spawned = util::spawn_child(argv, fa, util::ChildGroup::Shared, nullptr, /*search_path=*/false);
  // Destroyed before the result is looked at, so that the failure path frees it as well.
  posix_spawn_file_actions_destroy(&fa);
  const pid_t pid = spawned ? *spawned : -1;
  const int rc = spawned ? 0 : spawned.error();
  if (rc != 0) return std::unexpected(launch_error(skill, rc));
  int st = 0;
  // A signal handled by the agent can interrupt the wait. Without the retry the child would be
  // left unreaped and st would still be 0, which reads as success.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0))
    return std::unexpected(Error::cli(fmt::format("command-skill '{}' exited with {}", skill.name, status_text(st))));
  return {};
}

Result<void> run_captured(const CommandSkill& skill, const std::vector<std::string>& words, std::string* sink) {
  // Started directly, never looked up on PATH: argv[0] holds a slash.
  util::ProcessSpec spec;
  // Made absolute against the agent's working directory, because the program is started with
  // skill.dir as its own.
  spec.argv = {fs::absolute(skill.program).string()};
  spec.argv.insert(spec.argv.end(), words.begin(), words.end());
  spec.cwd = skill.dir;
  spec.timeout = kCapturedLimit;
  // 16 MiB.
  spec.max_output = size_t{16} << 20;
  auto ran = util::run_process(spec);
  if (!ran) {
    // An error without a code would give the value 0, whose text describes success, so ENOENT
    // stands in for it.
    int code = ran.error().code() ? ran.error().code().value() : ENOENT;
    return std::unexpected(launch_error(skill, code));
  }
  // Output can be any bytes; it is made valid UTF-8 before it is joined or passed on.
  std::string text = util::utf8::lossy(ran->out);
  std::string err = util::utf8::lossy(ran->err);
  if (!err.empty()) {
    // Standard error follows all of standard output, on a line of its own: "a" and "b" give
    // "a\nb". How the two were interleaved is not kept.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += err;
  }
  // Delivered before the exit status is checked, so the caller also gets the text of a program
  // that failed. A sink is appended to, not replaced.
  if (!text.empty()) {
    if (sink) *sink += text;
    else util::print_out(text);
  }
  if (!ran->success())
    return std::unexpected(
        Error::cli(fmt::format("command-skill '{}' exited with {}", skill.name, ran->status_text())));
  return {};
}

// Empty when there is no home directory: read_trust then finds nothing trusted, and trust reports
// an error.
std::optional<fs::path> trust_file() {
  auto home = util::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vek" / "trusted-skills.json";
}

// SHA-256 from the system's libcrypto, loaded the first time a digest is
// needed (most runs never trust a skill).
struct Sha256 {
  // Ctx and Md are never defined; they only give the library's opaque pointers distinct types.
  struct Ctx;
  struct Md;
  Ctx* (*ctx_new)() = nullptr;
  void (*ctx_free)(Ctx*) = nullptr;
  const Md* (*sha256)() = nullptr;
  int (*init)(Ctx*, const Md*, void*) = nullptr;
  int (*update)(Ctx*, const void*, size_t) = nullptr;
  int (*final)(Ctx*, unsigned char*, unsigned int*) = nullptr;
  // Stays false when the library or one of its functions is missing. folder_digest then returns
  // nothing, so no skill counts as trusted.
  bool ok = false;

  static const Sha256& get() {
    static const Sha256 s = [] {
      Sha256 out;
      // Static so that the library object lives on after this lambda returns, as the function
      // pointers bound from it are used for the rest of the run.
      static util::SharedLibrary lib("libcrypto.so.3");
      if (!lib.ok()) return out;
      lib.bind(out.ctx_new, "EVP_MD_CTX_new");
      lib.bind(out.ctx_free, "EVP_MD_CTX_free");
      lib.bind(out.sha256, "EVP_sha256");
      lib.bind(out.init, "EVP_DigestInit_ex");
      lib.bind(out.update, "EVP_DigestUpdate");
      lib.bind(out.final, "EVP_DigestFinal_ex");
      out.ok = lib.ok() && out.ctx_new && out.ctx_free && out.sha256 && out.init && out.update && out.final;
      return out;
    }();
    return s;
  }
};

// The walk's bounds: a skill folder is small; one that is not is not
// trusted rather than read without end.
constexpr int kDigestDepth = 8;
// Entries and bytes are counted over the whole tree, not per folder. copy_tree uses the same three
// bounds, so a folder that could be digested is not refused by the copy for its size.
constexpr size_t kDigestEntries = 4096;
constexpr uint64_t kDigestBytes = uint64_t{64} << 20;

// One object serves one digest: entries and bytes keep growing through the recursion and are not
// reset.
struct DigestWalk {
  const Sha256& sha;
  Sha256::Ctx* ctx;
  size_t entries = 0;
  uint64_t bytes = 0;

  void feed(std::string_view text) {
    // Each piece with its length, so that no two walks feed the same bytes.
    uint64_t n = text.size();
    // The length goes in as eight raw bytes in the machine's byte order. Thus "ab" then "c"
    // (lengths 2, 1) differs from "a" then "bc" (1, 2).
    sha.update(ctx, &n, sizeof n);
    sha.update(ctx, text.data(), text.size());
  }

  // Walks the folder held open by `dirfd` (closed here); false when a
  // bound is passed or something cannot be read.
  bool walk(int dirfd, const std::string& rel, int depth) {
    // On success the stream owns dirfd, and closedir closes it; only when this fails must it be
    // closed by hand.
    DIR* dir = ::fdopendir(dirfd);
    if (!dir) {
      ::close(dirfd);
      return false;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // Checked before the name is kept, so the list cannot outgrow the bound: entry 4096 passes,
      // entry 4097 ends the walk.
      if (++entries > kDigestEntries) {
        ::closedir(dir);
        return false;
      }
      names.push_back(std::move(n));
    }
    // readdir promises no order. Without sorting, the same files could give another digest, and a
    // staged copy would not match its source.
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const auto& n : names) {
      if (!ok) break;
      // Relative to the top folder, so the digest does not depend on where the folder lies and a
      // copy elsewhere gives the same one.
      std::string path = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      if (::fstatat(::dirfd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = false;
        break;
      }
      feed(path);
      // A link adds its target text and is not followed: pointing it elsewhere changes the digest,
      // a change in the file it names does not by itself.
      if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t len = ::readlinkat(::dirfd(dir), n.c_str(), target, sizeof target);
        if (len < 0) ok = false;
        else feed(fmt::format("link:{}", std::string_view(target, static_cast<size_t>(len))));
      } else if (S_ISDIR(st.st_mode)) {
        // The low twelve mode bits count too, so making a file executable asks for trust again. A
        // folder with mode 0755 feeds "dir:755".
        feed(fmt::format("dir:{:o}", st.st_mode & 07777));
        // O_NOFOLLOW makes the open fail if the entry was replaced by a link since fstatat.
        int sub = ::openat(::dirfd(dir), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          ok = false;
        } else if (depth >= kDigestDepth) {
          ::close(sub);
          ok = false;
        } else {
          // The top folder has depth 0, so folders are read at depths 0 to 8, and a folder found
          // inside one at depth 8 fails the walk. The call takes over sub and closes it.
          ok = walk(sub, path, depth + 1);
        }
      } else if (S_ISREG(st.st_mode)) {
        feed(fmt::format("file:{:o}", st.st_mode & 07777));
        // O_NONBLOCK keeps the open from hanging if the entry has become a FIFO since fstatat.
        int fd = ::openat(::dirfd(dir), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
          ok = false;
          break;
        }
        char buf[65536];
        uint64_t size = 0;
        while (true) {
          ssize_t r = ::read(fd, buf, sizeof buf);
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) ok = false;
          if (r <= 0) break;
          size += static_cast<uint64_t>(r);
          bytes += static_cast<uint64_t>(r);
          // Tested before the piece is hashed; the sum runs over all files so far, while size is
          // for this file alone.
          if (bytes > kDigestBytes) {
            ok = false;
            break;
          }
          sha.update(ctx, buf, static_cast<size_t>(r));
        }
        ::close(fd);
        // The contents go in without a length in front, as it is not known until the end, so the
        // size is fed after them. A 120-byte run.sh with mode 0755 feeds "run.sh", "file:755", the
        // contents and "size:120".
        feed(fmt::format("size:{}", size));
      } else {
        // A FIFO, socket or device has no place in a skill folder.
        ok = false;
      }
    }
    ::closedir(dir);
    return ok;
  }
};

// What trust is given to: the digest of the whole folder, so an edit to any
// file of it (the program, command.toml, a script the program sources) or a
// pulled change asks again.
std::optional<std::string> fingerprint(const CommandSkill& skill) { return folder_digest(skill.dir); }
// The canonical path makes a folder reached through a link or a relative path share one entry. If
// it cannot be worked out, the path is used as given.
std::string trust_key(const CommandSkill& skill) {
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(skill.dir, ec);
  return (ec ? skill.dir : canon).string();
}

// Copies the folder held open by `dirfd` (closed here) into `to`, within
// the digest's bounds: files with their modes, folders, and links whose
// target stays inside the folder (`rel` is where this folder lies in it).
// The reason when something cannot be copied so.
std::optional<std::string> copy_tree(int dirfd, const fs::path& to, const fs::path& rel, int depth, size_t& entries,
                                     uint64_t& bytes) {
  DIR* dir = ::fdopendir(dirfd);
  if (!dir) {
    ::close(dirfd);
    return std::string("its folder cannot be read");
  }
  std::optional<std::string> why;
  while (dirent* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // entries and bytes are references shared by the whole recursion, so the bounds hold for the
    // tree as in the digest.
    if (++entries > kDigestEntries) {
      why = "it holds too many files";
      break;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      why = fmt::format("{} cannot be read", (rel / n).string());
      break;
    }
    const fs::path target = to / n;
    if (S_ISLNK(st.st_mode)) {
      char text[4096];
      const ssize_t len = ::readlinkat(::dirfd(dir), n.c_str(), text, sizeof text);
      // A result that fills the buffer may have been cut short, so it is refused rather than
      // copied as a different link.
      if (len < 0 || static_cast<size_t>(len) >= sizeof text) {
        why = fmt::format("{} cannot be read", (rel / n).string());
        break;
      }
      const std::string link(text, static_cast<size_t>(len));
      // Worked out on the text alone. In folder "bin", "../lib/x" becomes "lib/x" and is kept,
      // while "../../x" becomes "../x" and is refused.
      const fs::path inside = (rel / link).lexically_normal();
      // An absolute target needs its own test: joining it to rel discards rel, and the result
      // begins with "/" instead of "..".
      if (link.empty() || link.front() == '/' || inside.empty() || *inside.begin() == "..") {
        why = fmt::format("the link {} leads out of the folder", (rel / n).string());
        break;
      }
      if (::symlink(link.c_str(), target.c_str()) != 0) {
        why = std::strerror(errno);
        break;
      }
    } else if (S_ISDIR(st.st_mode)) {
      if (depth >= kDigestDepth) {
        why = "it nests too deeply";
        break;
      }
      const int sub = ::openat(::dirfd(dir), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Created with 0700 so that it can be filled whatever the source's mode; a read-only folder
      // would refuse its own files. The real mode is set once the contents are in.
      if (sub < 0 || ::mkdir(target.c_str(), 0700) != 0) {
        if (sub >= 0) ::close(sub);
        why = fmt::format("{} cannot be copied", (rel / n).string());
        break;
      }
      why = copy_tree(sub, target, rel / n, depth + 1, entries, bytes);
      if (why) break;
      ::chmod(target.c_str(), st.st_mode & 07777);
    } else if (S_ISREG(st.st_mode)) {
      const int in = ::openat(::dirfd(dir), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      // O_EXCL insists on a new file. The first mode is only provisional, and fchmod sets the
      // final one after the last write.
      const int outfd = in < 0 ? -1 : ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      bool ok = in >= 0 && outfd >= 0;
      char buf[65536];
      while (ok) {
        const ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          // Zero is the end of the file, anything below is a read error.
          ok = r == 0;
          break;
        }
        // The copy holds no more than the digest reads.
        bytes += static_cast<uint64_t>(r);
        if (bytes > kDigestBytes) {
          ok = false;
          break;
        }
        ok = util::write_all(outfd, std::string_view(buf, static_cast<size_t>(r)));
      }
      // Set explicitly because the umask can strip bits from the mode given to open, and a
      // differing mode would change the digest of the copy.
      if (ok) ok = ::fchmod(outfd, st.st_mode & 07777) == 0;
      if (in >= 0) ::close(in);
      if (outfd >= 0) ::close(outfd);
      if (!ok) {
        why = fmt::format("{} cannot be copied", (rel / n).string());
        break;
      }
    } else {
      why = fmt::format("{} is not a file, folder or link", (rel / n).string());
      break;
    }
  }
  ::closedir(dir);
  // Empty means the whole folder was copied.
  return why;
}

// No home, an unreadable file, broken JSON and JSON that is no object all come out as an empty
// object, so in doubt nothing is trusted. The false argument makes parse return a discarded value
// instead of throwing.
nlohmann::json read_trust() {
  auto path = trust_file();
  if (!path) return nlohmann::json::object();
  auto text = util::read_file_bounded(*path, kMaxFileBytes);
  if (!text) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

// Returns "sha256:" and 64 hex digits, or nothing when the library is missing, the folder cannot
// be read whole or a bound is passed. Callers must treat nothing as not trusted.
std::optional<std::string> folder_digest(const fs::path& folder) {
  const Sha256& sha = Sha256::get();
  if (!sha.ok) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  auto opened = util::safe::open_folder(real, false);
  if (!opened) return std::nullopt;
  // walk closes the descriptor it is given, so it gets one of its own and opened keeps the other.
  int fd = ::openat(opened->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Sha256::Ctx* ctx = sha.ctx_new();
  if (!ctx) {
    ::close(fd);
    return std::nullopt;
  }
  DigestWalk w{sha, ctx};
  bool ok = sha.init(ctx, sha.sha256(), nullptr) == 1 && w.walk(fd, "", 0);
  unsigned char md[64];
  unsigned int len = 0;
  ok = ok && sha.final(ctx, md, &len) == 1;
  // Freed before ok is tested, so a failed walk releases it too.
  sha.ctx_free(ctx);
  if (!ok) return std::nullopt;
  std::string hex = "sha256:";
  // SHA-256 sets len to 32, and each byte becomes two digits.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Returns nothing for every kind of failure, without a reason: no command.toml, one that does not
// parse, no run entry, or a program that is missing or lies outside the folder.
std::optional<CommandSkill> load_from_skill_dir(const fs::path& folder, const std::string& fallback_description) {
  auto text = skills::read_skill_file(folder, "command.toml", kMaxFileBytes);
  if (!text) return std::nullopt;
  auto toml = record::read_text(codec(), *text, record::Source::Toml);
  if (!toml || !toml->run) return std::nullopt;
  const std::string& run = *toml->run;
  if (run.empty() || run.front() == '/') return std::nullopt;
  size_t start = 0;
  while (true) {
    // A backslash separates pieces as well. "bin/run.sh" passes as "bin" and "run.sh";
    // "bin//run.sh" and "bin/" are refused for an empty piece, "../run.sh" for its "..".
    size_t sep = run.find_first_of("/\\", start);
    std::string_view piece = std::string_view(run).substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (piece.empty() || piece == "..") return std::nullopt;
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  fs::path program = folder / run;
  std::error_code ec;
  // This follows links, so a link to a regular file passes here and is judged by its canonical
  // path below.
  if (!fs::is_regular_file(program, ec)) return std::nullopt;
  // The program is the folder's own: a link leading out of it is refused.
  fs::path real_program = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  fs::path real_folder = fs::canonical(folder, ec);
  if (ec || !util::path::is_within(real_program, real_folder)) return std::nullopt;
  CommandSkill s;
  // The folder's own name serves when command.toml gives none.
  s.name = toml->name.value_or(folder.has_filename() ? util::utf8::lossy(folder.filename().string()) : "");
  s.description = toml->description.value_or(fallback_description);
  s.program = program;
  s.dir = folder;
  s.interactive = toml->interactive;
  s.args_passthrough = toml->args_passthrough;
  return s;
}

std::vector<std::string> split_args(std::string_view text) {
  if (auto words = hooks::run::split_command(text)) return *words;
  // Reached when split_command returns no words: the text is then cut at white space only, and
  // quotes stay in the words. Runs of spaces yield no empty words, so " a  b " gives "a" and "b".
  // The cast to unsigned char is needed because isspace is undefined for negative values.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t b = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > b) out.emplace_back(text.substr(b, i - b));
  }
  return out;
}

// A non-null out forces a captured run even for an interactive skill, since the terminal and a
// sink cannot both have the output. Without it, a skill that is not interactive is captured and
// then printed. Arguments are dropped silently when the skill does not take them.
Result<void> run(const CommandSkill& skill, std::optional<std::string_view> args, std::string* out) {
  std::vector<std::string> words;
  if (args && skill.args_passthrough) words = split_args(*args);
  if (skill.interactive && !out) return run_interactive(skill, words);
  return run_captured(skill, words, out);
}

// Refuses unless a digest is stored for the folder and the fresh copy still matches it. The order
// matters: copy first, then digest the copy, then run the copy, so a later edit of the original
// cannot reach the program that runs.
Result<void> run_as_trusted(const CommandSkill& skill, std::optional<std::string_view> args, std::string* out) {
  auto refused = [&](std::string_view why) {
    return std::unexpected(Error::cli(fmt::format("the command skill '{}' does not run as trusted: {}", skill.name, why)));
  };
  auto j = read_trust();
  auto it = j.find(trust_key(skill));
  if (it == j.end() || !it->is_string()) return refused("it has not been trusted yet");
  const std::string trusted = it->get<std::string>();
  std::error_code ec;
  const fs::path real_dir = fs::canonical(skill.dir, ec);
  if (ec) return refused("its folder cannot be found");
  // Links are resolved first, so this is the real file's place in the folder: /s/a/bin/x under
  // /s/a gives "bin/x", which is then looked up in the stage.
  const fs::path program_rel = fs::canonical(skill.program, ec).lexically_relative(real_dir);
  if (ec || program_rel.empty() || *program_rel.begin() == "..") return refused("its program lies outside its folder");
  auto opened = util::safe::open_folder(real_dir, false);
  if (!opened) return refused("its folder cannot be opened");
  const int fd = ::openat(opened->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return refused("its folder cannot be opened");
  // A private folder of its own, not one the environment names.
  std::string stage_text = "/tmp/vek-skill-XXXXXX";
  // mkdtemp writes the chosen name over the X's, hence the mutable string, and creates the folder
  // with mode 0700.
  if (::mkdtemp(stage_text.data()) == nullptr) {
    ::close(fd);
    return refused(fmt::format("no private folder to run it from: {}", std::strerror(errno)));
  }
  const fs::path stage = stage_text;
  // Set up before the copying starts, so each return from here on removes the stage. That is after
  // run has finished, so files the program leaves in its working directory go with it.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{stage};
  size_t entries = 0;
  uint64_t bytes = 0;
  // copy_tree closes fd, whether or not it succeeds.
  if (auto why = copy_tree(fd, stage, fs::path(), 0, entries, bytes)) return refused(*why);
  // An empty digest also compares unequal to the stored text, so a copy that cannot be digested is
  // refused.
  if (folder_digest(stage) != trusted) return refused("a file of its folder changed since it was trusted");
  CommandSkill copy = skill;
  copy.dir = stage;
  // Both paths must move to the stage; with either one left as it was, the run would still use the
  // original folder.
  copy.program = stage / program_rel;
  return run(copy, args, out);
}

// Digests the whole folder again on each call. False covers a skill never trusted, one that
// changed since, and one that cannot be digested.
bool is_trusted(const CommandSkill& skill) {
  auto print = fingerprint(skill);
  if (!print) return false;
  auto j = read_trust();
  auto it = j.find(trust_key(skill));
  return it != j.end() && it->is_string() && it->get<std::string>() == *print;
}

Result<void> trust(const CommandSkill& skill) {
  auto path = trust_file();
  if (!path) return std::unexpected(Error::cli("cannot determine home directory"));
  // Taken before the trust file is touched, so a folder that cannot be digested leaves the file as
  // it was.
  auto print = fingerprint(skill);
  if (!print)
    return std::unexpected(Error::cli(fmt::format(
        "the folder of '{}' cannot be trusted: it could not be read whole (at most {} entries, {} levels, {} MiB, "
        "no devices or pipes)",
        skill.name, kDigestEntries, kDigestDepth, kDigestBytes >> 20)));
  // The whole file is read and written back, which keeps the entries of other skills; an older
  // digest of this one is replaced.
  auto j = read_trust();
  j[trust_key(skill)] = *print;
  std::error_code ec;
  // The error is not looked at here: without the folder, the write below fails and reports it.
  fs::create_directories(path->parent_path(), ec);
  // By default dump throws on text that is not valid UTF-8, which a folder path can hold; replace
  // substitutes those bytes instead.
  return util::atomic::atomic_write(*path, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace vek::command_skill
