#pragma once

// Changing values inside a TOML file the user writes by hand. A save must not
// lose the file's comments, blank lines or layout, which rendering the whole
// record again would: the changed values are edited where they stand.

#include <optional>
#include <string>
#include <string_view>

#include "record/record.hpp"

namespace vek::config {

// `text` is a TOML document whose values read as `before`; returns the text
// edited to read as `after`, every byte outside a changed value kept. A value
// that exists is replaced where it is written; a new value becomes one line
// at the end of its table's values (a new table is added at the end of the
// file). nullopt when that cannot be done by such edits: a value is removed,
// or it lies inside an inline table or an array of tables, or the text is not
// understood. The caller reads the result back before trusting it.
std::optional<std::string> edit_toml(std::string_view text, const record::Value& before,
                                     const record::Value& after);

}  // namespace vek::config
