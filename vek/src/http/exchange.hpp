#pragma once

// The part of an answer every carrier shares (libcurl's and the built-in
// HTTP/1.1 one): status, header lines, the cancel check and the body reader.
// Internal to the HTTP module.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace vek::http::detail {

class Exchange {
 public:
  virtual ~Exchange() = default;

  // The next piece of the body; nothing at its end.
  virtual Outcome<std::optional<std::string>> read_chunk() = 0;

  bool is_cancelled() {
    if (!cancel_seen_ && cancelled && cancelled()) cancel_seen_ = true;
    return cancel_seen_;
  }
  bool cancel_seen() const { return cancel_seen_; }

  int status = 0;
  // The final answer's header lines, without the status line.
  std::vector<std::string> head_lines;
  std::function<bool()> cancelled;

 private:
  bool cancel_seen_ = false;
};

// The value of the first of `lines` ("Name: value") with that name
// (compared without regard to case), surrounding blanks removed.
std::optional<std::string> header_value(const std::vector<std::string>& lines, std::string_view name);

// At most this many header lines of an answer are kept.
inline constexpr size_t kMaxHeaderLines = 1000;

}  // namespace vek::http::detail
