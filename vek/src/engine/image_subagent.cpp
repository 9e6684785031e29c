#include "engine/image_subagent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tool/image_view.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"

namespace vek::engine::image {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

bool is_image_tool(std::string_view name) { return name == "read" || name == "image_view" || name == "view_image"; }

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Set: present with a value that is valid UTF-8 (any value, empty included).
bool env_present(const std::string& name) {
  auto v = util::env::get(name);
  return v && util::utf8::valid(*v);
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return "vek";
  return p;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct ChildOutcome {
  int status = 0;
  bool timed_out = false;
  std::string out, err;
};

// Starts the child in its own process group with standard input from
// /dev/null, drains both pipes while it runs, and on time-out ends the group
// (SIGTERM, then SIGKILL) and reaps the child.
std::expected<ChildOutcome, std::string> run_child(const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& env,
                                                   const ChildRunner& runner) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_fd(out[0]);
    close_fd(out[1]);
    return std::unexpected(os_error_text(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    return std::unexpected(os_error_text(rc));
  }

  ChildOutcome result;
  const auto deadline = Clock::now() + runner.limit;
  std::optional<Clock::time_point> exited_at;
  bool exited = false;
  char buf[65536];
  while (out[0] >= 0 || err[0] >= 0 || !exited) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    int idx_out = -1, idx_err = -1;
    if (out[0] >= 0) { idx_out = static_cast<int>(n); fds[n++] = {out[0], POLLIN, 0}; }
    if (err[0] >= 0) { idx_err = static_cast<int>(n); fds[n++] = {err[0], POLLIN, 0}; }
    if (n > 0) ::poll(fds.data(), n, 20);
    else ::usleep(20000);
    auto drain = [&](int idx, int& fd, std::string& dst) {
      if (idx < 0 || !(fds[static_cast<size_t>(idx)].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) dst.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(fd);
    };
    drain(idx_out, out[0], result.out);
    drain(idx_err, err[0], result.err);
    if (!exited && ::waitpid(pid, &result.status, WNOHANG) == pid) {
      exited = true;
      exited_at = Clock::now();
    }
    auto now = Clock::now();
    if (exited && now - *exited_at > std::chrono::milliseconds(200)) {
      // A grandchild still holds the pipes: stop reading.
      ::kill(-pid, SIGKILL);
      break;
    }
    if (!exited && now >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGTERM);
      auto grace_end = Clock::now() + runner.term_grace;
      while (Clock::now() < grace_end && ::waitpid(pid, &result.status, WNOHANG) != pid) ::usleep(10000);
      ::kill(-pid, SIGKILL);
      break;
    }
  }
  close_fd(out[0]);
  close_fd(err[0]);
  if (!exited) {
    // Reaps the child (killed above when it overran); waits out EINTR.
    while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
  }
  return result;
}

}  // namespace

bool tool_involves_image(std::string_view tool_name, const json& input) {
  auto path = extract_image_path(tool_name, input);
  return path && image_src::is_image_path(*path);
}

std::optional<std::string> extract_image_path(std::string_view tool_name, const json& input) {
  if (!is_image_tool(tool_name) || !input.is_object()) return std::nullopt;
  auto it = input.find("path");
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string extract_image_prompt(const json& input) {
  if (input.is_object()) {
    auto it = input.find("prompt");
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(kDefaultPrompt);
}

bool in_image_subagent() { return env_present("VEK_IMAGE_SUBAGENT"); }

bool multitask_enabled() {
  auto v = util::env::get("VEK_MULTITASK");
  if (!v || !util::utf8::valid(*v)) return false;
  if (*v == "1") return true;
  if (v->size() != 4) return false;
  std::string lower;
  for (char c : *v) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "true";
}

std::optional<provider::ImageSource> image_source_from_path(const std::filesystem::path& path) {
  auto bytes = tool::read_whole_file(path);
  if (!bytes) return std::nullopt;
  return provider::ImageSource{"base64", image_src::mime_from_path(path), image_src::base64_encode(*bytes)};
}

std::optional<ImageModelChoice> choose_image_model(const std::vector<CatalogEntry>& entries) {
  const CatalogEntry* first = nullptr;
  for (const auto& e : entries) {
    if (!e.available || !e.supports_images) continue;
    if (e.local) return ImageModelChoice{e.provider_id, e.model_id};
    if (!first) first = &e;
  }
  if (!first) return std::nullopt;
  return ImageModelChoice{first->provider_id, first->model_id};
}

std::string parse_json_text(std::string_view output) {
  std::string out;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    json v = json::parse(line, nullptr, false);
    if (v.is_object()) {
      auto type = v.find("type");
      auto content = v.find("content");
      if (type != v.end() && type->is_string() && type->get<std::string>() == "text" && content != v.end() &&
          content->is_string())
        out += content->get<std::string>();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::expected<std::string, std::string> spawn_image_subagent(std::string_view path, std::string_view prompt,
                                                             const std::optional<ImageModelChoice>& model,
                                                             const ChildRunner& runner) {
  if (!model)
    return std::unexpected(std::string(
        "No image-capable model available. Please configure a model with vision support (e.g., "
        "claude-3-5-sonnet, gpt-4o)."));
  std::string task = fmt::format("{}\n\nPlease analyze this image file: {}", prompt, path);
  std::filesystem::path program = runner.program.empty() ? own_executable() : runner.program;
  std::vector<std::string> args{program.string(), "-p", model->provider_id, "-m", model->model_id, "--json", task};
  auto env = util::env::snapshot();
  const std::string flag = "VEK_IMAGE_SUBAGENT";
  env.insert_or_assign(flag, std::string(1, '1'));

  auto ran = run_child(args, env, runner);
  if (!ran) return std::unexpected(fmt::format("Failed to spawn image subagent: {}", ran.error()));
  if (ran->timed_out) return std::unexpected(fmt::format("Image subagent timed out after {}s", runner.limit.count()));
  int st = ran->status;
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::string code = WIFEXITED(st) ? fmt::format("Some({})", WEXITSTATUS(st)) : std::string("None");
    std::string err = util::utf8::lossy(ran->err);
    return std::unexpected(fmt::format("Image subagent failed (exit {}): {}", code, trim(err)));
  }
  std::string analysis = parse_json_text(util::utf8::lossy(ran->out));
  if (trim(analysis).empty())
    return std::unexpected(fmt::format("Image subagent ({} via {}) returned no analysis for {}", model->model_id,
                                       model->provider_id, path));
  return analysis;
}

}  // namespace vek::engine::image
