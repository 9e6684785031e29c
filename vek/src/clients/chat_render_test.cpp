/*
 * Checks how conversations are rendered and how the choice to leave images out is made, each with
 * a table of cases run through one loop. The rendering cases build their input with msg and png
 * and compare the dumped JSON with a literal string. The vision cases set VEK_VISION_INPUT before
 * each call and compare the returned flag.
 */
#include "clients/chat_render.hpp"

#include <gtest/gtest.h>

#include "clients/test_util.hpp"

namespace vek::clients {
namespace {

using nlohmann::json;
using provider::ApiMessage;
using provider::ContentBlock;

// The role is passed on as given, which lets one case tell "developer" from "Developer".
ApiMessage msg(std::string role, std::vector<ContentBlock> blocks) { return {std::move(role), std::move(blocks)}; }
// The renderer copies the data without decoding it, so "AAAA" reappears unchanged after
// "data:image/png;base64," in the expected strings.
ContentBlock png() { return ContentBlock::image({"base64", "image/png", "AAAA"}); }

// The cases with both images and calls or results pin the order as well as the shape: the calls or
// results come first, then a user message with the pictures.
TEST(RenderMessages, TranslatesEachKindOfMessage) {
  struct Case {
    const char* what;
    std::string system;
    std::vector<ApiMessage> messages;
    // This matters just to cases with an image block. The image carried inside a tool result is
    // expected even though its case passes true.
    bool leave_images_out;
    // The expected text must list object keys alphabetically and without spaces, because the JSON
    // library keeps keys sorted and dump() without arguments writes compactly. "content" therefore
    // comes before "role", although the renderer names the role first.
    const char* rendered;
  } cases[] = {
      {"blank system prompt, trimmed text", " \n ", {msg("user", {ContentBlock::text("a"), ContentBlock::text(""), ContentBlock::text("b")})}, true,
       R"([{"content":"a\nb","role":"user"}])"},
      {"system prompt trimmed", "  be brief \n", {}, true, R"([{"content":"be brief","role":"system"}])"},
      {"tool calls with text",
       "",
       {msg("assistant", {ContentBlock::text("let me"), ContentBlock::tool_use("c1", "read", json{{"p", "a"}}),
                          ContentBlock::tool_use("c2", "ls", json::object())})},
       true,
       R"([{"content":"let me","role":"assistant","tool_calls":[{"function":{"arguments":"{\"p\":\"a\"}","name":"read"},"id":"c1","type":"function"},{"function":{"arguments":"{}","name":"ls"},"id":"c2","type":"function"}]}])"},
      {"tool calls alone have empty content", "", {msg("assistant", {ContentBlock::tool_use("c1", "ls", json::object())})}, true,
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"ls"},"id":"c1","type":"function"}]}])"},
      {"tool results with status lines, text dropped",
       "",
       {msg("user", {ContentBlock::text("note"), ContentBlock::tool_result("c1", "fine"), ContentBlock::tool_result("c2", "bad", true)})},
       true,
       R"([{"content":"[status=ok]\nfine","role":"tool","tool_call_id":"c1"},{"content":"[status=error]\nbad","role":"tool","tool_call_id":"c2"}])"},
      {"a tool result carrying an image gets a follow-up, also with images left out",
       "",
       {msg("user", {ContentBlock::tool_result("c1", R"({"image_url":"data:image/png;base64,QQ==","path":"a.png"})")})},
       true,
       R"([{"content":"[status=ok]\n{\"path\":\"a.png\"}","role":"tool","tool_call_id":"c1"},{"content":[{"text":"[image loaded — analyze the attached image]","type":"text"},{"image_url":{"detail":"high","url":"data:image/png;base64,QQ=="},"type":"image_url"}],"role":"user"}])"},
      {"a JSON string beginning with data: is plain text", "", {msg("user", {ContentBlock::tool_result("c1", R"("data:x")")})}, true,
       R"([{"content":"[status=ok]\n\"data:x\"","role":"tool","tool_call_id":"c1"}])"},
      {"developer becomes system, Developer stays", "",
       {msg("developer", {ContentBlock::text("x")}), msg("Developer", {ContentBlock::text("y")})}, true,
       R"([{"content":"x","role":"system"},{"content":"y","role":"Developer"}])"},
      {"images sent as parts", "", {msg("user", {ContentBlock::text("see"), png()})}, false,
       R"([{"content":[{"text":"see","type":"text"},{"image_url":{"detail":"high","url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"}])"},
      {"images left out vanish", "", {msg("user", {png()})}, true, "[]"},
      {"a message with images keeps its tool calls first", "",
       {msg("assistant", {png(), ContentBlock::tool_use("c1", "ls", json::object())})}, false,
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"ls"},"id":"c1","type":"function"}]},{"content":[{"image_url":{"detail":"high","url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"}])"},
      {"a message with images keeps its tool results first", "",
       {msg("user", {ContentBlock::tool_result("c1", "ok"), ContentBlock::text("look"), png()})}, false,
       R"([{"content":"[status=ok]\nok","role":"tool","tool_call_id":"c1"},{"content":[{"text":"look","type":"text"},{"image_url":{"detail":"high","url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"}])"},
  };
  for (const auto& c : cases) {
    // Comparing whole strings makes a change in message order, an extra key or a missing one fail
    // the case; the label tells which case it was.
    EXPECT_EQ(render_messages(c.system, c.messages, c.leave_images_out).dump(), c.rendered) << c.what;
  }
}

// The lower-case "on" rows give the same answers as the unset rows, which shows that the setting
// is matched exactly. The "On" and "Off" rows each contradict the catalog flag, so they fail if
// the setting stops taking precedence.
TEST(RenderMessages, VisionDecisionFollowsTheSettingThenTheCatalog) {
  testing::Settings s;
  struct Case {
    // An empty optional stands for the variable being unset, as the failure message prints it.
    std::optional<std::string> setting;
    bool supports, leave_out;
  } cases[] = {{"On", false, false}, {"Off", true, true}, {"on", true, false}, {"on", false, true},
               {std::nullopt, true, false}, {std::nullopt, false, true}};
  for (const auto& c : cases) {
    // The variable has to be set before the call, since resolve_vision_decision reads it anew each
    // time.
    s.env("VEK_VISION_INPUT", c.setting);
    EXPECT_EQ(resolve_vision_decision(c.supports), c.leave_out) << c.setting.value_or("<unset>") << c.supports;
  }
}

}  // namespace
}  // namespace vek::clients
