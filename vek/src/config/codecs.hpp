#pragma once

// The record descriptions of the configuration: the whole AppConfig (every
// section required or defaulted as a complete file needs) and the
// all-optional overlay record.

#include "config/app_config.hpp"
#include "config/partials.hpp"
#include "record/record.hpp"

namespace vek::config {

const record::Codec<AppConfig>& app_config_codec();
const record::Codec<PartialAppConfig>& partial_app_config_codec();

// Reads a whole configuration (every required section present) from YAML
// text (JSON is read as YAML) or TOML text; the error is the reader's text.
std::expected<AppConfig, std::string> read_app_config(std::string_view text, record::Source source);

}  // namespace vek::config
