/*
 * Runs bytes through libvterm and reads the resulting screen back for tests. Input goes into the
 * terminal held by Impl; mode changes come back through a callback that sets fields of the owning
 * VtermScreen, while cells and the cursor are queried on demand. Rows and lines are assembled from
 * single cell reads.
 */
#include "tui/vterm_screen.hpp"

#include <vterm.h>

#include "util/utf8.hpp"

namespace vek::tui::testing {

namespace {

// The default test comes first because a default colour in libvterm also carries an indexed or RGB
// value, which would otherwise be reported as a chosen colour.
std::optional<Color> color_of(const VTermColor& c, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return std::nullopt;
  if (VTERM_COLOR_IS_INDEXED(&c)) return Color::indexed(c.indexed.idx);
  return Color::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

}  // namespace

// libvterm keeps pointers to `callbacks` and to this struct, so both must stay at one address for
// as long as `vt` lives; the heap allocation ensures that.
struct VtermScreen::Impl {
  VtermScreen* self = nullptr;
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermScreenCallbacks callbacks{};

  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* impl = static_cast<Impl*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) impl->self->cursor_visible_ = val->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN) impl->self->alt_screen_ = val->boolean != 0;
    return 1;
  }
};

VtermScreen::VtermScreen(int columns, int rows) : impl_(std::make_unique<Impl>()), columns_(columns), rows_(rows) {
  impl_->self = this;
  impl_->vt = vterm_new(rows, columns);
  vterm_set_utf8(impl_->vt, 1);
  impl_->screen = vterm_obtain_screen(impl_->vt);
  impl_->callbacks.settermprop = &Impl::settermprop;
  vterm_screen_set_callbacks(impl_->screen, &impl_->callbacks, impl_.get());
  // Without this libvterm refuses the switch to the alternate screen, and `alt_screen_` would stay
  // false.
  vterm_screen_enable_altscreen(impl_->screen, 1);
  vterm_screen_reset(impl_->screen, 1);
}

// The screen belongs to `vt` and is freed with it.
VtermScreen::~VtermScreen() { vterm_free(impl_->vt); }

void VtermScreen::feed(std::string_view bytes) {
  vterm_input_write(impl_->vt, bytes.data(), bytes.size());
  vterm_screen_flush_damage(impl_->screen);
}

void VtermScreen::resize(int columns, int rows) {
  columns_ = columns;
  rows_ = rows;
  vterm_set_size(impl_->vt, rows, columns);
  vterm_screen_flush_damage(impl_->screen);
}

// A position outside the screen yields the default cell: empty text, width 1, no colours.
VtermCell VtermScreen::cell(int x, int y) const {
  VTermScreenCell c{};
  VtermCell out;
  if (!vterm_screen_get_cell(impl_->screen, VTermPos{y, x}, &c)) return out;
  // The second column of a wide character holds no character of its own.
  if (c.chars[0] == uint32_t(-1)) {
    out.width = 0;
  } else {
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) util::utf8::append(out.text, static_cast<char32_t>(c.chars[i]));
    // A cell never written holds no characters; a space stands in so that later text in the row
    // keeps its column.
    if (out.text.empty()) out.text.push_back(' ');
    out.width = c.width;
  }
  out.bold = c.attrs.bold;
  out.italic = c.attrs.italic;
  out.underline = c.attrs.underline != 0;
  out.blink = c.attrs.blink;
  out.reverse = c.attrs.reverse;
  out.strike = c.attrs.strike;
  out.fg = color_of(c.fg, true);
  out.bg = color_of(c.bg, false);
  if (out.width == 0) out.text.clear();
  return out;
}

// The second column of a wide character adds nothing, so "日本" fills four columns but appears as
// two characters. Trimming also removes trailing spaces that were really printed.
std::string VtermScreen::row(int y, bool keep_trailing) const {
  std::string s;
  for (int x = 0; x < columns_; ++x) s += cell(x, y).text;
  if (!keep_trailing) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
  }
  return s;
}

std::vector<std::string> VtermScreen::lines() const {
  std::vector<std::string> out;
  for (int y = 0; y < rows_; ++y) out.push_back(row(y));
  return out;
}

std::pair<int, int> VtermScreen::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &pos);
  // libvterm positions are row first; the pair returned is column first.
  return {pos.col, pos.row};
}

}  // namespace vek::tui::testing
