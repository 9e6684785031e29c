#include "tool/unified_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace vek::tool::edit::diff {

namespace {

constexpr size_t kContext = 3;

// Lines keep their line end; a last line without one is a line too.
std::vector<std::string_view> split_keep_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

enum class Kind : uint8_t { Equal, Delete, Insert };

struct Step {
  Kind kind;
  size_t old_index;  // the line's index in the old text (Equal, Delete)
  size_t new_index;  // the line's index in the new text (Equal, Insert)
};

// Myers' O((N+M)D) diff in linear space: each range is split at the middle
// snake of its shortest edit script and both halves are solved in turn.
// Lines are compared as small integers (equal lines share an id).
class Myers {
 public:
  Myers(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, std::vector<Step>& out)
      : a_(a), b_(b), out_(out) {
    size_t d_max = (a.size() + b.size() + 1) / 2 + 1;
    offset_ = static_cast<ptrdiff_t>(d_max) + 1;
    vf_.assign(2 * d_max + 3, 0);
    vb_.assign(2 * d_max + 3, 0);
  }

  void run() { conquer(0, a_.size(), 0, b_.size()); }

 private:
  ptrdiff_t& vf(ptrdiff_t k) { return vf_[static_cast<size_t>(k + offset_)]; }
  ptrdiff_t& vb(ptrdiff_t k) { return vb_[static_cast<size_t>(k + offset_)]; }

  void equal(size_t a0, size_t b0, size_t n) {
    for (size_t i = 0; i < n; ++i) out_.push_back({Kind::Equal, a0 + i, b0 + i});
  }
  void remove(size_t a0, size_t a1) {
    for (size_t i = a0; i < a1; ++i) out_.push_back({Kind::Delete, i, 0});
  }
  void insert(size_t b0, size_t b1) {
    for (size_t j = b0; j < b1; ++j) out_.push_back({Kind::Insert, 0, j});
  }

  void conquer(size_t a0, size_t a1, size_t b0, size_t b1) {
    size_t prefix = 0;
    while (a0 + prefix < a1 && b0 + prefix < b1 && a_[a0 + prefix] == b_[b0 + prefix]) ++prefix;
    equal(a0, b0, prefix);
    a0 += prefix;
    b0 += prefix;
    size_t suffix = 0;
    while (a1 - suffix > a0 && b1 - suffix > b0 && a_[a1 - suffix - 1] == b_[b1 - suffix - 1])
      ++suffix;
    a1 -= suffix;
    b1 -= suffix;

    if (a0 == a1) {
      insert(b0, b1);
    } else if (b0 == b1) {
      remove(a0, a1);
    } else {
      auto [x, y] = middle_snake(a0, a1, b0, b1);
      if ((x == a0 && y == b0) || (x == a1 && y == b1)) {
        // Cannot happen for a true middle snake; never recurse without progress.
        remove(a0, a1);
        insert(b0, b1);
      } else {
        conquer(a0, x, b0, y);
        conquer(x, a1, y, b1);
      }
    }
    equal(a1, b1, suffix);
  }

  // A point on a shortest edit script of the two ranges that splits its
  // edits in half. The ranges are non-empty and differ in their first and in
  // their last line, so both halves are strictly smaller than the whole.
  std::pair<size_t, size_t> middle_snake(size_t a0, size_t a1, size_t b0, size_t b1) {
    const auto n = static_cast<ptrdiff_t>(a1 - a0);
    const auto m = static_cast<ptrdiff_t>(b1 - b0);
    const ptrdiff_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    const ptrdiff_t d_max = (n + m + 1) / 2;
    vf(1) = 0;
    vb(1) = 0;
    auto same = [&](ptrdiff_t x, ptrdiff_t y) {
      return a_[a0 + static_cast<size_t>(x)] == b_[b0 + static_cast<size_t>(y)];
    };
    for (ptrdiff_t d = 0; d <= d_max; ++d) {
      // Forward: the furthest x reached on each diagonal k = x - y.
      for (ptrdiff_t k = d; k >= -d; k -= 2) {
        ptrdiff_t x = (k == -d || (k != d && vf(k - 1) < vf(k + 1))) ? vf(k + 1) : vf(k - 1) + 1;
        ptrdiff_t y = x - k;
        const ptrdiff_t x0 = x, y0 = y;
        while (x < n && y < m && same(x, y)) ++x, ++y;
        vf(k) = x;
        if (odd && std::abs(k - delta) <= d - 1 && vf(k) + vb(delta - k) >= n)
          return {a0 + static_cast<size_t>(x0), b0 + static_cast<size_t>(y0)};
      }
      // Backward, counted from the ends of both ranges.
      for (ptrdiff_t k = d; k >= -d; k -= 2) {
        ptrdiff_t x = (k == -d || (k != d && vb(k - 1) < vb(k + 1))) ? vb(k + 1) : vb(k - 1) + 1;
        ptrdiff_t y = x - k;
        while (x < n && y < m && same(n - x - 1, m - y - 1)) ++x, ++y;
        vb(k) = x;
        if (!odd && std::abs(k - delta) <= d && vb(k) + vf(delta - k) >= n)
          return {a0 + static_cast<size_t>(n - x), b0 + static_cast<size_t>(m - y)};
      }
    }
    // Unreachable: a path of at most n + m edits always exists.
    return {a1, b0};
  }

  const std::vector<uint32_t>& a_;
  const std::vector<uint32_t>& b_;
  std::vector<Step>& out_;
  std::vector<ptrdiff_t> vf_, vb_;
  ptrdiff_t offset_ = 0;
};

// The line diff, with each run of changes shown as its removals before its
// additions.
std::vector<Step> line_diff(const std::vector<std::string_view>& old_lines,
                            const std::vector<std::string_view>& new_lines) {
  std::unordered_map<std::string_view, uint32_t> ids;
  auto to_ids = [&](const std::vector<std::string_view>& lines) {
    std::vector<uint32_t> out;
    out.reserve(lines.size());
    for (auto line : lines)
      out.push_back(ids.try_emplace(line, static_cast<uint32_t>(ids.size())).first->second);
    return out;
  };
  auto a = to_ids(old_lines);
  auto b = to_ids(new_lines);

  // A line found in only one of the texts can never be matched. Leaving such
  // lines out of the search keeps the script minimal and makes a wholesale
  // rewrite cost little; they return as removals and additions in place.
  std::vector<uint8_t> in_a(ids.size()), in_b(ids.size());
  for (auto id : a) in_a[id] = 1;
  for (auto id : b) in_b[id] = 1;
  std::vector<uint32_t> kept_a, kept_b;
  std::vector<size_t> where_a, where_b;
  for (size_t i = 0; i < a.size(); ++i)
    if (in_b[a[i]]) kept_a.push_back(a[i]), where_a.push_back(i);
  for (size_t j = 0; j < b.size(); ++j)
    if (in_a[b[j]]) kept_b.push_back(b[j]), where_b.push_back(j);
  std::vector<Step> kept;
  kept.reserve(kept_a.size() + kept_b.size());
  Myers(kept_a, kept_b, kept).run();

  std::vector<Step> steps;
  steps.reserve(a.size() + b.size());
  size_t old_pos = 0, new_pos = 0;
  auto remove_to = [&](size_t end) {
    for (; old_pos < end; ++old_pos) steps.push_back({Kind::Delete, old_pos, 0});
  };
  auto insert_to = [&](size_t end) {
    for (; new_pos < end; ++new_pos) steps.push_back({Kind::Insert, 0, new_pos});
  };
  for (const Step& step : kept) {
    if (step.kind != Kind::Insert) remove_to(where_a[step.old_index]);
    if (step.kind != Kind::Delete) insert_to(where_b[step.new_index]);
    switch (step.kind) {
      case Kind::Equal: steps.push_back({Kind::Equal, old_pos++, new_pos++}); break;
      case Kind::Delete: steps.push_back({Kind::Delete, old_pos++, 0}); break;
      case Kind::Insert: steps.push_back({Kind::Insert, 0, new_pos++}); break;
    }
  }
  remove_to(a.size());
  insert_to(b.size());

  for (size_t i = 0; i < steps.size();) {
    if (steps[i].kind == Kind::Equal) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < steps.size() && steps[j].kind != Kind::Equal) ++j;
    std::stable_partition(steps.begin() + static_cast<ptrdiff_t>(i),
                          steps.begin() + static_cast<ptrdiff_t>(j),
                          [](const Step& s) { return s.kind == Kind::Delete; });
    i = j;
  }
  return steps;
}

// "start" for a range of one line, "start,count" otherwise; an empty range
// names the line before it.
std::string range_text(size_t before, size_t count) {
  if (count == 1) return fmt::format("{}", before + 1);
  return fmt::format("{},{}", count == 0 ? before : before + 1, count);
}

void append_line(std::string& out, char tag, std::string_view line) {
  out.push_back(tag);
  out.append(line);
  if (!line.ends_with('\n')) out.append("\n\\ No newline at end of file\n");
}

}  // namespace

std::string unified_diff(std::string_view shown_path, std::string_view old_text,
                         std::string_view new_text) {
  if (old_text == new_text) return {};
  auto old_lines = split_keep_ends(old_text);
  auto new_lines = split_keep_ends(new_text);
  auto steps = line_diff(old_lines, new_lines);

  std::string out = fmt::format("--- a/{}\n+++ b/{}\n", shown_path, shown_path);
  // Lines of each text before step i, for the hunk headers.
  size_t old_before = 0, new_before = 0;
  size_t i = 0;
  const size_t n = steps.size();
  while (i < n) {
    // Find the next change; a hunk opens up to kContext lines before it.
    size_t first = i;
    while (first < n && steps[first].kind == Kind::Equal) ++first;
    if (first == n) break;
    size_t start = first - std::min(kContext, first - i);
    old_before += start - i;
    new_before += start - i;
    // Extend over changes separated by at most 2 * kContext equal lines.
    size_t end = first;
    for (;;) {
      while (end < n && steps[end].kind != Kind::Equal) ++end;
      size_t gap = end;
      while (gap < n && steps[gap].kind == Kind::Equal) ++gap;
      if (gap == n || gap - end > 2 * kContext) {
        end = std::min(end + kContext, gap);
        break;
      }
      end = gap;
    }
    size_t old_count = 0, new_count = 0;
    for (size_t s = start; s < end; ++s) {
      if (steps[s].kind != Kind::Insert) ++old_count;
      if (steps[s].kind != Kind::Delete) ++new_count;
    }
    out += fmt::format("@@ -{} +{} @@\n", range_text(old_before, old_count),
                       range_text(new_before, new_count));
    for (size_t s = start; s < end; ++s) {
      const Step& step = steps[s];
      switch (step.kind) {
        case Kind::Equal: append_line(out, ' ', old_lines[step.old_index]); break;
        case Kind::Delete: append_line(out, '-', old_lines[step.old_index]); break;
        case Kind::Insert: append_line(out, '+', new_lines[step.new_index]); break;
      }
    }
    old_before += old_count;
    new_before += new_count;
    i = end;
  }
  return out;
}

}  // namespace vek::tool::edit::diff
