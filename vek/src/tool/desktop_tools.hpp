#pragma once

#include <string>
#include <string_view>

#include "tool/tool.hpp"

namespace vek::tool {

// The requests the model can make of the desktop reverse-engineering app.
// Each tool only acknowledges what was asked in one line; the app picks the
// request up from the transcript, so nothing is opened, started or touched.
class DesktopViewToolBase : public Tool {
 public:
  struct Spec;
  explicit DesktopViewToolBase(const Spec& spec) : spec_(spec) {}
  std::string name() const override;
  std::string description() const override;
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;

 private:
  const Spec& spec_;
};

class DesktopOpenBinaryTool : public DesktopViewToolBase {
 public:
  DesktopOpenBinaryTool();
};
class DesktopViewTool : public DesktopViewToolBase {
 public:
  DesktopViewTool();
};
class DesktopGotoAddressTool : public DesktopViewToolBase {
 public:
  DesktopGotoAddressTool();
};
class DesktopShowXrefsTool : public DesktopViewToolBase {
 public:
  DesktopShowXrefsTool();
};
class DesktopDecompileFunctionTool : public DesktopViewToolBase {
 public:
  DesktopDecompileFunctionTool();
};

}  // namespace vek::tool
