#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/buffer.hpp"

// The banner at the top of the transcript: the block-letter logo, the
// product name with the build's revision, the model, the working folder and
// a hint. The brand words and the letter art come from two text files
// compiled into the program (render/brand).
namespace vek::render {

namespace brand {
std::string_view brand_file();
std::string_view glyph_file();
}  // namespace brand

// The value of a brand-file key ("name", "word"): the text after "=" on the
// first line starting with the key, cut at "#", trimmed, quotes stripped;
// empty when absent.
std::string brand_val(std::string_view key, std::string_view brand_text = brand::brand_file());

// A row padded with blanks to 6 characters.
std::string pad6(std::string_view row);

// The 5 logo rows of the brand word: "  " + the letters' rows joined by "  ".
std::vector<std::string> logo_rows(std::string_view brand_text = brand::brand_file(),
                                   std::string_view glyph_text = brand::glyph_file());

// "~" for the home folder itself, "~/rest" below it; any other path (a
// sibling that only shares the text prefix, such as /home/bob next to
// /home/b) unchanged.
std::string abbreviate_home(std::string_view folder, std::optional<std::string_view> home);

struct BannerInput {
  std::string_view model;
  std::string_view folder;
  std::optional<std::string_view> home;  // HOME, when set
  bool dev_build = false;
  std::string_view revision;  // the source revision; its first 8 characters are shown
};

// The banner's lines (centred, bold logo and title).
std::vector<tui::Line> banner_lines(const BannerInput& in);
// The banner as one line of plain text, for a terminal that shows lines
// only: "{name} · {revision} · {model} · {folder} · {hint}" (an empty model
// or folder left out), made visible.
std::string banner_text(const BannerInput& in);
void draw_banner(tui::Buffer& buf, tui::Rect area, const BannerInput& in);

}  // namespace vek::render
