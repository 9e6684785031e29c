/*
 * Spots arithmetic and dates in a text, works out one operation on two unsigned integers and wraps
 * the answer as a stream body or a JSON object. The parsers share one technique: helpers shorten a
 * string_view from the front, so what remains of the view is the parse position. Both arithmetic
 * checks ask is_date first, which keeps 2020-12 from being answered as 2008.
 */
#include "server/front/arithmetic.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "server/front/chunk_writers.h"
#include "server/json/json.h"

namespace vnxp {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts the leading digits off the caller's view and returns them; with no digit in front the
// result is empty and the view is unchanged. The run points into the original text and must not
// outlive it.
std::string_view take_digits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  std::string_view run = s.substr(0, n);
  s.remove_prefix(n);
  return run;
}

std::size_t skip_spaces(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_space(s[n])) ++n;
  s.remove_prefix(n);
  return n;
}

// from_chars reports an error for an empty run and for a value past 9223372036854775807; both
// become nullopt. Leading zeros are fine: 007 gives 7.
std::optional<int64_t> to_int64(std::string_view digits) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Has no overflow check, so callers bound the length first, as is_year and is_small do by testing
// size() before the value.
int value_of(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

bool is_year(std::string_view digits) {
  return digits.size() == 4 && value_of(digits) >= 1900 && value_of(digits) <= 2099;
}

// A month or a day: one or two digits from 1 up to `most`.
bool is_small(std::string_view digits, int most) {
  return !digits.empty() && digits.size() <= 2 && value_of(digits) >= 1 && value_of(digits) <= most;
}

}  // namespace

bool is_date(const std::string& text) {
  std::string_view s = trimmed(text);
  std::vector<std::string_view> runs;
  char sep = 0;
  for (;;) {
    const std::string_view run = take_digits(s);
    if (run.empty()) return false;
    runs.push_back(run);
    if (s.empty()) break;
    // sep is 0 until the first separator, and later ones must match it: 2020-12/01 stops at the
    // slash. A space is no separator, so 2020 - 12 is no date.
    if ((s.front() != '-' && s.front() != '/') || (sep && s.front() != sep) || runs.size() == 3) return false;
    sep = s.front();
    s.remove_prefix(1);
  }
  if (runs.size() < 2) return false;
  if (is_year(runs.front())) {
    // 2020-12, 2020-12-01, and a span of years: 1999-2005.
    if (runs.size() == 2 && sep == '-' && is_year(runs[1])) return true;
    return is_small(runs[1], 12) && (runs.size() == 2 || is_small(runs[2], 31));
  }
  // 12/2020, 12/05/2024, 05-12-2024: day and month in either order.
  if (!is_year(runs.back())) return false;
  if (runs.size() == 2) return is_small(runs[0], 12);
  // One of the two must be able to be the month, so 13/14/2020 is refused.
  return is_small(runs[0], 31) && is_small(runs[1], 31) && (is_small(runs[0], 12) || is_small(runs[1], 12));
}

namespace {

}  // namespace

bool looks_like_arithmetic(const std::string& text) {
  if (text.empty() || is_date(text)) return false;
  bool digit = false, op = false, letter = false;
  for (char c : text) {
    if (is_digit(c)) digit = true;
    // An x counts here and again as a letter below, so 1x has digit and operator but still needs
    // the word "what".
    if (c == '*' || c == '+' || c == '-' || c == '/' || c == '=' || c == 'x' || c == 'X') op = true;
    if (std::isalpha(static_cast<unsigned char>(c))) letter = true;
  }
  if (!digit || !op) return false;
  if (text.size() >= 80) return false;
  return !letter || text.find("what") != std::string::npos;
}

std::optional<std::string> arithmetic_answer(const std::string& text) {
  if (is_date(text)) return std::nullopt;
  std::string_view s = trimmed(text);
  std::string_view left = take_digits(s);
  if (left.empty()) return std::nullopt;
  const std::size_t space_before = skip_spaces(s);
  if (s.empty()) return std::nullopt;
  const char op = s.front();
  s.remove_prefix(1);
  const std::size_t space_after = skip_spaces(s);
  std::string_view right = take_digits(s);
  // Trailing white space is already trimmed, so anything left after the second number, as in
  // 1+2+3, refuses the text.
  if (right.empty() || !s.empty()) return std::nullopt;
  // "800x600" is a size, not a product: the letter counts as an operator
  // only when it stands apart from both numbers.
  if ((op == 'x' || op == 'X') && (space_before == 0 || space_after == 0)) return std::nullopt;

  // Only digits reach the operands, so neither is negative: a difference always fits and a
  // quotient cannot overflow.
  std::optional<int64_t> a = to_int64(left), b = to_int64(right);
  if (!a || !b) return std::nullopt;
  int64_t r = 0;
  switch (op) {
    case '+':
      if (__builtin_add_overflow(*a, *b, &r)) return std::nullopt;
      return std::to_string(r);
    case '-':
      if (__builtin_sub_overflow(*a, *b, &r)) return std::nullopt;
      return std::to_string(r);
    case '*':
    case 'x':
    case 'X':
      if (__builtin_mul_overflow(*a, *b, &r)) return std::nullopt;
      return std::to_string(r);
    case '/': {
      if (*b == 0) return std::nullopt;
      // A whole quotient stays in integers and keeps all its digits; others get six significant
      // digits, so 10/3 gives 3.33333.
      if (*a % *b == 0) return std::to_string(*a / *b);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(*a) / static_cast<double>(*b));
      return std::string(buf);
    }
    default:
      return std::nullopt;
  }
}

std::string arithmetic_stream_body(const std::string& answer) {
  return sse_role_chunk() + sse_content_chunk(answer, "") + sse_done("stop");
}

std::string arithmetic_complete_json(const std::string& answer, int32_t prompt_tokens) {
  // Adding in 64 bits keeps the sum itself from overflowing before it is narrowed.
  const auto total = static_cast<int32_t>(static_cast<int64_t>(prompt_tokens) + 1);
  std::string out = "{\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"";
  out += json_escape(scrub_utf8(answer));
  out += "\"},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":";
  out += std::to_string(prompt_tokens);
  out += ",\"completion_tokens\":1,\"total_tokens\":";
  out += std::to_string(total);
  out += "}}";
  return out;
}

}  // namespace vnxp
