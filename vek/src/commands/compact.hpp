#pragma once

#include <optional>
#include <vector>

#include "provider/message.hpp"

namespace vek::commands {

// The messages /compact keeps: the first one and the last ten, the tail
// reaching further back while it would begin with a tool result, so that no
// result is parted from its call. Nothing when there are ten or fewer.
std::optional<std::vector<provider::ApiMessage>> compacted(const std::vector<provider::ApiMessage>& messages);

}  // namespace vek::commands
