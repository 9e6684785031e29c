/*
 * Checks the status line's building blocks with literal expected strings: the number formats, the
 * context chip and report, the segment list, the one-string classic line, and the pid file
 * liveness check. Since wording, spacing and glyphs are compared exactly, a change of text in a
 * renderer needs the same change here. The two shortening tests instead sweep over widths and
 * check properties of the result: the cut falls after a whole word, an ellipsis follows, and the
 * width is kept. Expected colours are looked up in the process palette, so these assertions hold
 * for whatever theme is loaded.
 */
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/context_stat.hpp"
#include "render/status_bar.hpp"
#include "render/theme.hpp"
#include "testing/test_support.hpp"
#include "tui/text.hpp"

namespace vek::render {
namespace {

// Below 1000 the short form is the plain number; from 1000 on it is thousands with one decimal.
// 1049 rounds down to 1.0k, and 1950, an exact half, must round up to 2.0k. There is no unit above
// k, so 1234567 gives 1234.6k.
TEST(ContextStat, NumberFormats) {
  struct Case {
    uint64_t n;
    std::string num, k;
  } cases[] = {{0, "0", "0"},           {999, "999", "999"},           {1000, "1,000", "1.0k"},
               {1049, "1,049", "1.0k"}, {1500, "1,500", "1.5k"},       {1234567, "1,234,567", "1234.6k"},
               {200000, "200,000", "200.0k"}, {12345, "12,345", "12.3k"}, {1950, "1,950", "2.0k"}};
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_num(c.n), c.num) << c.n;
    EXPECT_EQ(fmt_k(c.n), c.k) << c.n;
  }
}

TEST(ContextStat, Chip) {
  // The values are tokens in, tokens out, window, cache read, cache write and reasoning. With no
  // input tokens the chip is empty, whatever the other counts are.
  EXPECT_EQ(context_chip({0, 5, 100, 1, 1, 1}), "");
  EXPECT_EQ(context_chip({12345, 0, 200000, 10000, 0, 0}), "[12.3k/200.0k cr:10.0k]");
  // A window of 0 drops the "/window" part, and each counter that is 0 drops its own label.
  EXPECT_EQ(context_chip({2000, 0, 0, 0, 0, 2500}), "[2.0k rt:2.5k]");
  EXPECT_EQ(context_chip({5, 0, 0, 1, 2, 3}), "[5 cr:1 cw:2 rt:3]");
}

TEST(ContextStat, Report) {
  EXPECT_EQ(context_report({0, 9, 9, 9, 9, 9}, std::chrono::seconds(3), "p", "m", 300),
            "No usage data yet — complete a turn first.");
  // 12345 of 200000 is 6.17%, shown as 6.2%. 75 seconds become whole minutes, so 1m, and a cache
  // write of 0 still gets its line here, unlike in the chip.
  std::string r = context_report({12345, 678, 200000, 10000, 0, 0}, std::chrono::seconds(75), "anthropic", "m1", 300);
  EXPECT_EQ(r,
            "Context usage (last turn)\n"
            "—————————————————————————\n"
            "Provider:       anthropic\n"
            "Model:          m1\n"
            "Tokens in:      12,345\n"
            "Tokens out:     678\n"
            "Context window: 200,000 (6.2%)\n"
            "Cache read:     10,000\n"
            "Cache write:    0\n"
            "Cache TTL:      300s (~5m)\n"
            "Last updated:   1m ago\n"
            "Status chip:    [12.3k/200.0k cr:10.0k]");
  // Values just below a minute: an age of 59s stays in seconds, while a TTL of 59s divides down to
  // ~0m. The unknown window loses its line instead of showing a percentage of 0.
  std::string no_window = context_report({100, 0, 0, 0, 0, 2500}, std::chrono::seconds(59), "p", "m", 59);
  EXPECT_EQ(no_window.find("Context window"), std::string::npos);
  EXPECT_NE(no_window.find("Cache TTL:      59s (~0m)"), std::string::npos);
  EXPECT_NE(no_window.find("Reasoning:      2,500"), std::string::npos);
  EXPECT_NE(no_window.find("Last updated:   59s ago"), std::string::npos);
  EXPECT_EQ(context_report({1, 0, 0, 0, 0, 0}, std::nullopt, "p", "m", 0).find("Last updated"), std::string::npos);
}

// Drops the kinds so that a long segment list can be compared as plain strings.
std::vector<std::string> texts(const std::vector<SbSegment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) out.push_back(s.text);
  return out;
}

TEST(StatusBar, Segments) {
  StatusRecord auto_only;
  auto_only.mode_label = "AUTO";
  auto_only.effort = "medium";
  auto segs = status_segments(auto_only);
  EXPECT_EQ(segs, (std::vector<SbSegment>{{"⏵⏵ AUTO permissions on", 0},
                                          {"  (shift+tab to cycle) · ◐ medium · /reasoning", 1}}));
  EXPECT_EQ(segment_style(0, "AUTO"), role_style("success"));
  EXPECT_EQ(segment_style(0, "ASK"), role_style("warn"));
  EXPECT_EQ(segment_style(0, "FULL"), role_style("error"));
  // Mode labels are matched with their exact case, so a lower-case one falls back to the dim
  // style.
  EXPECT_EQ(segment_style(0, "ask"), role_style("dim"));
  EXPECT_EQ(segment_style(1, ""), role_style("dim").with(tui::kDim));
  EXPECT_EQ(segment_style(7, ""), role_style("accent"));

  // The effort shown is the one in force.
  StatusRecord high = auto_only;
  high.effort = "high";
  EXPECT_EQ(status_segments(high)[1].text, "  (shift+tab to cycle) · ◐ high · /reasoning");
  // An empty effort takes its glyph and one separator with it, leaving no doubled dot.
  high.effort.clear();
  EXPECT_EQ(status_segments(high)[1].text, "  (shift+tab to cycle) · /reasoning");

  // The optional segments keep a fixed order. Notice and steering share one place: while both are
  // set the notice is shown, and the steering text appears once the notice is reset.
  StatusRecord full;
  full.mode_label = "ASK";
  full.queued = 2;
  full.monitors = 1;
  full.notice = "render: raw";
  full.steering = true;
  full.relay_active = true;
  full.context = {1500, 0, 0, 0, 0, 0};
  full.info = "p/m · proj";
  EXPECT_EQ(texts(status_segments(full)),
            (std::vector<std::string>{"⏵⏵ ASK permissions on", "  ⏵⏵ 2 queued", "  ⏳ 1 monitor", "  render: raw",
                                      "  Remote Vek active", "  [1.5k]", "  p/m · proj"}));
  EXPECT_EQ(status_segments(full)[3].kind, 2);
  // Two monitors switch the word to the plural, and an empty info string adds no segment.
  full.monitors = 2;
  full.notice.reset();
  full.info = "";
  EXPECT_EQ(texts(status_segments(full)),
            (std::vector<std::string>{"⏵⏵ ASK permissions on", "  ⏵⏵ 2 queued", "  ⏳ 2 monitors",
                                      "  steering mode — enter to redirect", "  Remote Vek active", "  [1.5k]"}));
}

TEST(StatusBar, Info) {
  // The folder is shown by its last path component. A provider without a model is left out, and a
  // path ending in a slash has no last component, so its separator goes too.
  EXPECT_EQ(status_info("", "m", "/a/b", ""), "m · b");
  EXPECT_EQ(status_info("p", "", "/a/b", ""), "b");
  EXPECT_EQ(status_info("p", "m", "rel", "x"), "p/m · rel · x");
  EXPECT_EQ(status_info("p", "m", "/a/", ""), "p/m");
}

// Counts code points outside escape sequences, where a sequence runs from ESC to the next "m".
// That covers the colour and style codes used here, not other terminal sequences. next_char moves
// i forward, so the loop has no step of its own.
size_t visible_width(const std::string& s) {
  size_t n = 0;
  bool esc = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = tui::next_char(s, i);
    if (esc) esc = c != U'm';
    else if (c == 0x1b) esc = true;
    else ++n;
  }
  return n;
}

TEST(StatusBar, ClassicLine) {
  Rgb err = role_rgb(palette(), "error");
  std::string colour = fmt::format("\x1b[38;2;{};{};{}m", err.r, err.g, err.b);
  EXPECT_EQ(classic_status_text("ASK", 200, false, "low", false),
            colour + "  ⏵⏵ ASK permissions on\x1b[0m\x1b[2m (shift+tab to cycle)             ◐ low · /reasoning\x1b[0m");
  EXPECT_EQ(classic_status_text("ASK", 200, true, "low", false),
            colour + "  ⏵⏵ ASK permissions on\x1b[0m\x1b[2m steering mode             enter to redirect\x1b[0m");
  // With the last flag set, the line starts in the verb colour instead of the colour of its mode.
  Rgb verb = role_rgb(palette(), "verb");
  EXPECT_TRUE(classic_status_text("ASK", 200, false, "", true)
                  .starts_with(fmt::format("\x1b[38;2;{};{};{}m", verb.r, verb.g, verb.b)));
  // Even at width 0 the line must show something and end with a reset, or its style would leak
  // into later output. From width 30 on it leaves the last column free.
  for (size_t w = 0; w < 90; ++w) {
    std::string s = classic_status_text("AUTO", w, false, "medium", false);
    EXPECT_TRUE(s.ends_with("\x1b[0m")) << w;
    EXPECT_TRUE(tui::display_width(tui::visible(s)) > 0);
    if (w >= 30) {
      EXPECT_LE(visible_width(s), w - 1) << w << ": " << s;
    }
    if (w < 79 && w >= 30) {
      EXPECT_TRUE(s.ends_with("...\x1b[0m")) << w;
    }
  }
  // A shortened hint ends after a whole word of the hint, never inside one
  // and never on a separator.
  const std::string hint = " (shift+tab to cycle)             ◐ medium · /reasoning";
  // The reset and dim codes are part of the search text, so what follows the match is exactly the
  // hint.
  const std::string head = "  ⏵⏵ AUTO permissions on\x1b[0m\x1b[2m";
  for (size_t w = 30; w < 79; ++w) {
    std::string s = classic_status_text("AUTO", w, false, "medium", false);
    const size_t at = s.find(head);
    ASSERT_NE(at, std::string::npos) << w;
    std::string kept = s.substr(at + head.size());
    ASSERT_TRUE(kept.ends_with("...\x1b[0m")) << w;
    kept.resize(kept.size() - std::string("...\x1b[0m").size());
    if (kept.empty()) continue;
    EXPECT_TRUE(hint.starts_with(kept)) << w << ": " << kept;
    // The byte after the kept part must be a space in the full hint; otherwise the cut fell inside
    // a word.
    EXPECT_EQ(hint[kept.size()], ' ') << w << ": " << kept;
    EXPECT_FALSE(kept.ends_with(" ") || kept.ends_with("·") || kept.ends_with("◐")) << w << ": " << kept;
  }
}

TEST(StatusBar, FullScreenHintIsCutAfterAWord) {
  StatusRecord r;
  r.mode_label = "BUILD";
  r.effort = "medium";
  r.info = "lmstudio/tiny · work";
  const auto whole = status_segments(r);
  const std::string hint = whole[1].text;
  const size_t mode = tui::display_width(whole[0].text);
  for (size_t width = 20; width < 120; ++width) {
    auto fitted = fit_status_segments(whole, width);
    // Segments that do not fit are emptied, not removed, so the indexes used below stay valid.
    ASSERT_EQ(fitted.size(), whole.size());
    std::string kept = fitted[1].text;
    // While the hint fits after the mode it stays whole (the command it
    // names shows); the segments after it are cut at the edge.
    if (mode + tui::display_width(hint) <= width) {
      EXPECT_EQ(fitted, whole) << width;
      continue;
    }
    // Once the hint is shortened, nothing after it may be shown.
    EXPECT_EQ(fitted[2].text, "") << width;
    if (kept.empty()) continue;
    ASSERT_TRUE(kept.ends_with("...")) << width << ": " << kept;
    kept.resize(kept.size() - 3);
    EXPECT_TRUE(hint.starts_with(kept)) << width << ": " << kept;
    EXPECT_EQ(hint[kept.size()], ' ') << width << ": " << kept;
    EXPECT_FALSE(kept.ends_with("·") || kept.ends_with(" ")) << width << ": " << kept;
    size_t total = 0;
    for (const auto& seg : fitted) total += tui::display_width(seg.text);
    EXPECT_LE(total, width) << width;
  }
  // Everything fits: nothing changes.
  EXPECT_EQ(fit_status_segments(whole, 300), whole);
}

TEST(StatusBar, RelayLivenessIsCachedAndNeverStartsAProgram) {
  testing::TempDir dir;
  auto pid_file = dir.path() / "relay.pid";
  // The clock is passed in by the caller, so the test can step through the one-second cache
  // without sleeping.
  ProcessLiveness live(std::chrono::seconds(1));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(live.alive(pid_file, t0));  // no file
  testing::write_file(pid_file, std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(live.alive(pid_file, t0 + std::chrono::milliseconds(500)));  // cached answer
  // The cached "no" expires at exactly one second; the file is then read again and names this
  // running process.
  EXPECT_TRUE(live.alive(pid_file, t0 + std::chrono::milliseconds(1000)));

  struct Case {
    std::string text;
    // Only parsing is checked here, so 42 need not be a running process. Surrounding white space
    // is accepted; zero, a sign, letters, trailing letters and an empty file are refused.
    bool ok;
  } cases[] = {{"0", false}, {"-1", false}, {"abc", false}, {"", false}, {" 42 \n", true}, {"12x", false}};
  for (const auto& c : cases) {
    testing::write_file(pid_file, c.text);
    EXPECT_EQ(read_pid_file(pid_file).has_value(), c.ok) << c.text;
  }
  // To kill(2), 0 and -1 stand for groups of processes, so neither may count as one live process.
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));
  EXPECT_TRUE(process_alive(::getpid()));
}

}  // namespace
}  // namespace vek::render
