#pragma once

#include "tool/decision.hpp"

namespace vek::permissions {

// A tool's own answer comes from the tool layer; the gate weighs it.
using tool::PermissionDecision;

// The gate's answer for one call.
enum class CheckOutcome { Allow, Deny, Ask };

}  // namespace vek::permissions
