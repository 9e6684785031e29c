/*
 * Sends one prompt to every entry of a list in parallel and draws the answers as a boxed text
 * report. Each parsed pair gets its own thread, which streams the answer into a candidate and adds
 * it to the shared result under a mutex. A failed request becomes a candidate with an error text,
 * so one bad provider does not stop the others. The report makes control characters visible before
 * it measures and cuts, so widths refer to what is shown.
 */
#include "arena/arena.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "provider/registry.hpp"
#include "provider/text_util.hpp"
#include "tui/text.hpp"
#include "util/utf8.hpp"

namespace vek::arena {

namespace {

// Width is counted in characters, not bytes, so accented text still lines up. Text already wider
// than `width` comes back whole.
std::string pad_right(std::string s, size_t width) {
  size_t n = util::utf8::count(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_list(std::string_view list) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    // Blanks are trimmed around the whole item only, not around the slash: "a / m" gives "a " and
    // " m". Without a further comma, npos as the count takes the rest of the list.
    std::string_view item = provider::text::trim(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    size_t slash = item.find('/');
    if (slash == std::string_view::npos) {
      out.emplace_back(std::string(item), "");
    } else {
      std::string_view rest = item.substr(slash + 1);
      // Two parts only: with a second slash the model is dropped.
      out.emplace_back(std::string(item.substr(0, slash)),
                       rest.find('/') == std::string_view::npos ? std::string(rest) : std::string());
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

ArenaCandidate run_single(const std::string& prompt, const std::string& provider_name, const std::string& model) {
  auto start = std::chrono::steady_clock::now();
  ArenaCandidate c{provider_name, model, "", 0, 0, 0};
  // Partial text and token counts are thrown away, so an answer that breaks off midway shows only
  // its error.
  auto fail = [&](const Error& e) {
    c.text = "ERROR: " + e.display();
    c.input_tokens = c.output_tokens = 0;
  };
  // The request sits in a lambda called on the spot so that each early return still reaches the
  // timing below; failed candidates get an elapsed time too.
  [&] {
    auto built = provider::factory::build_provider(provider_name, model);
    if (!built) return fail(built.error());
    // The factory can succeed and still hand back a null pointer, which is treated as an unknown
    // name.
    if (!*built) return fail(Error::provider(fmt::format("Provider '{}' not found in registry.", provider_name)));
    provider::ProviderPtr p = std::move(*built);
    if (!model.empty()) p->set_model(model);
    auto rx = p->stream("", {provider::ApiMessage::user_text(prompt)}, {}, std::nullopt, std::nullopt);
    if (!rx) return fail(rx.error());
    while (auto item = rx->recv()) {
      if (!*item) return fail(item->error());
      const provider::Event& ev = **item;
      if (auto* t = ev.as<provider::Event::TextDelta>()) c.text += t->text;
      else if (auto* u = ev.as<provider::Event::Usage>()) {
        // Counts are overwritten, not added, so the last usage event decides.
        c.input_tokens = u->input_tokens;
        c.output_tokens = u->output_tokens;
      } else if (ev.as<provider::Event::Done>()) break;
    }
  }();
  c.elapsed_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return c;
}

ArenaResult run(const std::string& prompt, std::string_view list) {
  ArenaResult result{prompt, {}};
  std::mutex m;
  std::vector<std::thread> tasks;
  // The two names are copied into each thread because the loop variables move on. The prompt,
  // mutex and result are captured by reference.
  for (auto& [prov, model] : parse_list(list))
    tasks.emplace_back([&, prov, model] {
      ArenaCandidate c = run_single(prompt, prov, model);
      // The lock covers the push alone; the requests themselves run side by side.
      std::lock_guard l(m);
      result.candidates.push_back(std::move(c));
    });
  // The threads refer to locals of this function, so all of them must end before it returns.
  for (auto& t : tasks) t.join();
  return result;
}

std::string truncate(std::string_view s, size_t max) {
  if (util::utf8::count(s) <= max) return std::string(s);
  // Without this, `max - 1` would wrap round to the largest size_t and nothing would be cut.
  if (max == 0) return std::string();
  return std::string(util::utf8::first(s, max - 1)) + "\u2026";
}

std::string format_report(const ArenaResult& result) {
  // 71 is the inner width of the box. The title row fills it as 25 + 14 + 32, the prompt row as 9
  // + 61 + 1.
  const std::string heavy = repeat("\u2550", 71), light = repeat("\u2500", 71);
  std::string out = "\n";
  out += "\u2554" + heavy + "\u2557\n";
  out += "\u2551" + std::string(25, ' ') + "ARENA  RESULTS" + std::string(32, ' ') + "\u2551\n";
  out += "\u2560" + heavy + "\u2563\n";
  // The prompt, the labels and the answers are shown, never interpreted
  // by the terminal: their controls are made visible first.
  out += "\u2551 Prompt: " + pad_right(truncate(tui::visible(result.prompt), 61), 61) + " \u2551\n";
  out += "\u2560" + heavy + "\u2563\n";
  for (const auto& c : result.candidates) {
    std::string label = tui::visible(fmt::format("{} / {}", c.provider, c.model.empty() ? "default" : c.model));
    out += fmt::format("\u2551 {} in:{:>4} out:{:>4}  {:>6} ms\n", pad_right(label, 20), c.input_tokens,
                       c.output_tokens, c.elapsed_ms);
    std::string_view rest = c.text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view one = rest.substr(0, nl);
      if (nl != std::string_view::npos && one.ends_with('\r')) one.remove_suffix(1);
      const std::string safe = tui::visible(one);
      // An answer line of 65 characters is shown whole; one of 66 keeps 64 and gets the ellipsis.
      // A row therefore never holds more than 65 characters of text.
      std::string shown = util::utf8::count(safe) >= 66 ? std::string(util::utf8::first(safe, 64)) + "\u2026" : safe;
      out += "\u2551   " + shown + "\n";
      if (nl == std::string_view::npos) break;
      // When the answer ends in a line feed, nothing is left here and the loop stops, so no empty
      // row is added. Blank lines inside the answer keep their rows.
      rest.remove_prefix(nl + 1);
    }
    out += "\u2560" + light + "\u2563\n";
  }
  out += "\u255a" + heavy + "\u255d\n\n";
  return out;
}

}  // namespace vek::arena
