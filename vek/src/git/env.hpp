#pragma once

#include <map>
#include <span>
#include <string>
#include <utility>

namespace vek::git {

// The environment every git run of ours gets: `base` without the variables
// that would point git at another repository, index or configuration, plus
// no terminal prompt, no pager, no editor, literal pathspecs, the C locale,
// and `config` passed as command-line configuration (it wins over every
// configuration file).
std::map<std::string, std::string> hardened_env(std::map<std::string, std::string> base,
                                                std::span<const std::pair<const char*, const char*>> config);

}  // namespace vek::git
