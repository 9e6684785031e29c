/*
 * Tests the settings that shape a request: tool choice, output format, sampling, reasoning, weight
 * streaming and presets, and also the loader of provider spec files. Several settings live twice,
 * as a process-wide value and as a file under .vek in the home folder, and many tests compare both
 * after one call. The recurring rule is that a refused or failed change leaves the file and the
 * value as they were. The fixture resets the process values around each of its tests and supplies
 * a temporary home. The spec tests use no fixture; they change the working folder instead and have
 * to change it back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "provider/preset.hpp"
#include "provider/provider_specs.hpp"
#include "provider/reasoning.hpp"
#include "provider/request_controls.hpp"
#include "provider/sampling.hpp"
#include "provider/weight_stream.hpp"
#include "testing/test_support.hpp"

namespace vek::provider {
namespace {

using nlohmann::json;
using vek::testing::read_file;
using vek::testing::TempDir;
using vek::testing::TempHome;
using vek::testing::write_file;

// Puts the process-wide request values back to their start-up state.
void reset_request_values() {
  // These values outlive a test, so a new process-wide control that tests change has to be reset
  // here too, or the result of a test would depend on those run before it.
  tool_choice::set(ToolChoice::auto_choice());
  output_format::set(OutputFormat::text());
  sampling::flags::set(sampling::SamplingConfig{});
  // The empty effort is the state before a configuration is applied. It is not the default of the
  // file: load_config() gives "medium" when there is none.
  reasoning::flags::set_effort("");
  reasoning::flags::set_display(reasoning::flags::kSummary);
}

// Resets on both sides of a test: before, in case other code has changed the values, and after, so
// that a test that stops at a failed ASSERT leaves nothing behind.
class RequestSettings : public ::testing::Test {
 protected:
  void SetUp() override { reset_request_values(); }
  void TearDown() override { reset_request_values(); }
  TempHome home_;
};

// Parses a text once and then checks both JSON forms of the result, so the two cannot drift apart
// unnoticed.
TEST_F(RequestSettings, ToolChoiceParsesAndSpeaksBothWires) {
  struct Case {
    std::string text;
    std::optional<ToolChoice> want;  // nothing: refused
    // Left empty, the JSON forms are not compared and the row checks the parsing alone.
    std::string openai = "";
    std::string anthropic = "";
  };
  // "any" and "required" give the same value, which is written "required" for one API and "any"
  // for the other. "Auto" and " auto" become tool names because neither case nor blanks are
  // smoothed out. The expected objects have their keys in alphabetical order, as nlohmann::json
  // stores them, so "function" comes before "type".
  const Case cases[] = {
      {"none", ToolChoice::none(), R"("none")", R"({"type":"none"})"},
      {"auto", ToolChoice::auto_choice(), R"("auto")", R"({"type":"auto"})"},
      {"required", ToolChoice::required(), R"("required")", R"({"type":"any"})"},
      {"any", ToolChoice::required(), R"("required")", R"({"type":"any"})"},
      {"Auto", ToolChoice::named("Auto"), R"({"function":{"name":"Auto"},"type":"function"})",
       R"({"name":"Auto","type":"tool"})"},
      {" auto", ToolChoice::named(" auto")},
      {"read_file", ToolChoice::named("read_file"), R"({"function":{"name":"read_file"},"type":"function"})",
       R"({"name":"read_file","type":"tool"})"},
      {"", std::nullopt},
      {"/bash", std::nullopt},
      {"-x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = tool_choice::parse(c.text);
    if (!c.want) {
      ASSERT_FALSE(got) << c.text;
      // The message ends with the refused text as it was typed; for the empty text it ends right
      // after "got ".
      EXPECT_EQ(got.error(), "tool choice must be none|auto|required|<tool-name>, got " + c.text);
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, *c.want);
    if (!c.openai.empty()) {
      EXPECT_EQ(got->openai_value().dump(), c.openai);
      EXPECT_EQ(got->anthropic_value().dump(), c.anthropic);
    }
  }
}

// Follows an override through its scope: in force on this thread, unseen by the stored value and
// by another thread, and gone when the block ends.
TEST_F(RequestSettings, FirstRoundOverrideBelongsToItsRequest) {
  EXPECT_EQ(tool_choice::for_request(), ToolChoice::auto_choice());
  {
    tool_choice::RequestOverride first_round(ToolChoice::required());
    EXPECT_EQ(tool_choice::for_request(), ToolChoice::required());
    // The process-wide value and requests built on other threads (other
    // engines) keep the user's choice.
    EXPECT_EQ(tool_choice::get(), ToolChoice::auto_choice());
    ToolChoice elsewhere;
    // Joining before the comparison makes the other thread's write to `elsewhere` visible here and
    // avoids a data race.
    std::thread([&] { elsewhere = tool_choice::for_request(); }).join();
    EXPECT_EQ(elsewhere, ToolChoice::auto_choice());
  }
  // The destructor has put back the earlier state, which was no override at all, so the
  // process-wide value counts again.
  EXPECT_EQ(tool_choice::for_request(), ToolChoice::auto_choice());
  // A choice the user made is never replaced.
  tool_choice::set(ToolChoice::none());
  {
    // The stored choice is none, not auto, so this object stays inactive and its destructor has
    // nothing to restore.
    tool_choice::RequestOverride first_round(ToolChoice::required());
    EXPECT_EQ(tool_choice::for_request(), ToolChoice::none());
  }
  EXPECT_EQ(tool_choice::get(), ToolChoice::none());
}

// Goes from the typed text to the "response_format" JSON in one pass, through
// output_format::parse() and openai_response_format().
TEST_F(RequestSettings, OutputFormatParsesAndBuildsResponseFormat) {
  struct Case {
    std::string text;
    std::string want;  // response_format dump, "-" for none, or the error's start
    bool ok = true;
  };
  // "schema{...}" works without a blank, and an array such as [1, 2] passes too: the text must be
  // valid JSON but is not checked to be a sensible schema. " schema " is trimmed to the bare word
  // and gets the general message. "schema {} x" fails in the JSON parser, because text follows the
  // complete document.
  const Case cases[] = {
      {"text", "-"},
      {"  json ", R"({"type":"json_object"})"},
      {"json_object", R"({"type":"json_object"})"},
      {"schema{\"type\":\"object\"}",
       R"({"json_schema":{"name":"response","schema":{"type":"object"},"strict":true},"type":"json_schema"})"},
      {"  schema  [1, 2] ", R"({"json_schema":{"name":"response","schema":[1,2],"strict":true},"type":"json_schema"})"},
      {"JSON", "output format must be text|json|schema <json>, got JSON", false},
      {"schema", "output format must be text|json|schema <json>, got schema", false},
      {" schema ", "output format must be text|json|schema <json>, got schema", false},
      {"schema {nope}", "schema must be valid JSON: ", false},
      {"schema {} x", "schema must be valid JSON: ", false},
  };
  for (const auto& c : cases) {
    auto got = output_format::parse(c.text);
    if (!c.ok) {
      ASSERT_FALSE(got) << c.text;
      // Compares the beginning only, since the JSON library's own wording follows the prefix.
      EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    auto rf = got->openai_response_format();
    // For "text" there is no value at all, shown as "-", so that a request can leave the member
    // out.
    EXPECT_EQ(rf ? rf->dump() : "-", c.want) << c.text;
  }
}

// Pins the exact bytes of the saved file: which keys appear, in what order, and how the numbers
// are written.
TEST_F(RequestSettings, SamplingFileIsExactlyTheRecordAfterASet) {
  ASSERT_TRUE(sampling::keys::set_config_key("top_p", "0.9"));
  auto path = home_.path() / ".vek/sampling.toml";
  // Setting top_p alone also writes temperature, with its default. The long digits come from
  // widening a float to a double: 0.7f is 0.699999988079071 and 0.9f is 0.8999999761581421.
  EXPECT_EQ(read_file(path), "[sampling]\ntemperature = 0.699999988079071\ntop_p = 0.8999999761581421\n");
  EXPECT_EQ(sampling::flags::snapshot().top_p, 0.9f);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A leading plus sign is accepted for top_k and does not reach the file, which says 40.
  ASSERT_TRUE(sampling::keys::set_config_key("top_k", "+40"));
  // The lower bound itself is allowed. It is written as -2.0, which keeps it a float in TOML,
  // where -2 would be an integer.
  ASSERT_TRUE(sampling::keys::set_config_key("presence_penalty", "-2"));
  EXPECT_EQ(read_file(path),
            "[sampling]\ntemperature = 0.699999988079071\ntop_p = 0.8999999761581421\ntop_k = 40\n"
            "presence_penalty = -2.0\n");
  // The three words mean the same. They remove the optional keys from the file, while temperature
  // has no unset state and is written with its default.
  for (const char* word : {"off", "unset", "default"}) {
    ASSERT_TRUE(sampling::keys::set_config_key("top_p", word));
    ASSERT_TRUE(sampling::keys::set_config_key("top_k", word));
    ASSERT_TRUE(sampling::keys::set_config_key("presence_penalty", word));
    ASSERT_TRUE(sampling::keys::set_config_key("temperature", word));
    EXPECT_EQ(read_file(path), "[sampling]\ntemperature = 0.699999988079071\n") << word;
  }
}

// Every refusal is checked for three things: the exact message, no file created, and the values in
// the process unchanged.
TEST_F(RequestSettings, SamplingRefusalsChangeNothing) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  };
  // "NaN" and "inf" are read as numbers and then fail the range, while "abc", " 1" and "Off" are
  // no numbers at all; the clearing word is lower case. For top_k, 0 is read and found too small,
  // but "-1" and "4.5" are not accepted as whole numbers in the first place. 4294967296 is 2 to
  // the power of 32, one more than 32 bits can hold.
  const Case cases[] = {
      {"top_p", "1.0001", "top_p must be in 0..=1, got 1.0001"},
      {"temperature", "NaN", "temperature must be in 0..=2, got NaN"},
      {"temperature", "inf", "temperature must be in 0..=2, got inf"},
      {"temperature", "abc", "temperature must be a number, got abc"},
      {"temperature", " 1", "temperature must be a number, got  1"},
      {"temperature", "Off", "temperature must be a number, got Off"},
      {"temperature", "2.5", "temperature must be in 0..=2, got 2.5"},
      {"presence_penalty", "-2.5", "presence_penalty must be in -2..=2, got -2.5"},
      {"top_k", "0", "top_k must be >= 1"},
      {"top_k", "-1", "top_k must be an integer >= 1, got -1"},
      {"top_k", "4.5", "top_k must be an integer >= 1, got 4.5"},
      {"top_k", "+", "top_k must be an integer >= 1, got +"},
      {"top_k", "4294967296", "top_k must be an integer >= 1, got 4294967296"},
      {"Temperature", "1", "sampling key must be temperature|top_p|top_k|presence_penalty, got Temperature"},
      {"top-p", "1", "sampling key must be temperature|top_p|top_k|presence_penalty, got top-p"},
  };
  for (const auto& c : cases) {
    auto got = sampling::keys::set_config_key(c.key, c.value);
    ASSERT_FALSE(got) << c.key << "=" << c.value;
    EXPECT_EQ(got.error(), c.error);
    // Checked after each row, so that the row that wrongly wrote a file is the one reported.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".vek/sampling.toml"));
    EXPECT_EQ(sampling::flags::snapshot(), sampling::SamplingConfig{});
  }
  // The counterpart to the refusals: the limits themselves are valid, 0 and 1 for top_p, -2 for
  // the penalty and 4294967295, the largest 32-bit value, for top_k.
  for (auto [key, value] : {std::pair{"top_p", "1"}, {"presence_penalty", "-2"}, {"top_p", "0"}, {"top_k", "4294967295"}})
    EXPECT_TRUE(sampling::keys::set_config_key(key, value)) << key << "=" << value;
}

// Reading a file is more tolerant than setting a key: nothing here is reported, and what cannot be
// used falls back to the default.
TEST_F(RequestSettings, SamplingFileReadsLeniently) {
  struct Case {
    const char* text;
    sampling::SamplingConfig want;
  };
  // Ranges are not applied to a file: temperature 5 and top_k 0 come through, although
  // set_config_key() refuses both. The unknown key is ignored, and the integer 1 is accepted for
  // top_p. A negative or fractional top_k gives the defaults, as does a file that is not valid
  // TOML.
  const Case cases[] = {
      {"", {}},
      {"[other]\nx = 1\n", {}},
      {"[sampling]\ntemperature = 5\ntop_k = 0\nextra = \"x\"\n", {5.0f, std::nullopt, 0u, std::nullopt}},
      {"[sampling]\ntop_p = 1\n", {0.7f, 1.0f, std::nullopt, std::nullopt}},
      {"[sampling]\ntop_k = -3\n", {}},
      {"[sampling]\ntop_k = 2.5\n", {}},
      {"[sampling\n", {}},
  };
  for (const auto& c : cases) {
    write_file(home_.path() / ".vek/sampling.toml", c.text);
    EXPECT_EQ(sampling::store::load_config(), c.want) << c.text;
  }
}

// The tolerant reader sees such files as defaults. A setter that saved on that basis would replace
// the user's text with a nearly empty record, so it has to refuse instead.
TEST_F(RequestSettings, SettingsFilesThatDoNotParseAreNeverOverwritten) {
  struct Case {
    const char* file;
    const char* text;
    std::function<std::expected<void, std::string>()> set;
  };
  // Covers both ways a file can fail: text that is not TOML, and valid TOML with a value of the
  // wrong type, such as a word for top_k or a number for effort. In two of the rows the fault is
  // in another key than the one being set.
  const Case cases[] = {
      {"sampling.toml", "[sampling\ntemperature = 1.2\n", [] { return sampling::keys::set_config_key("top_p", "0.5"); }},
      {"sampling.toml", "[sampling]\ntop_k = \"many\"\n", [] { return sampling::keys::set_config_key("temperature", "1"); }},
      {"reasoning.toml", "[reasoning]\neffort = 3\n", [] { return reasoning::keys::set_effort("high"); }},
      {"reasoning.toml", "reasoning = \n", [] { return reasoning::keys::set_display("full"); }},
  };
  for (const auto& c : cases) {
    auto path = home_.path() / ".vek" / c.file;
    write_file(path, c.text);
    auto got = c.set();
    ASSERT_FALSE(got) << c.text;
    // The message has to name the file, because the user must repair it by hand before the setting
    // can be changed.
    EXPECT_NE(got.error().find(path.string()), std::string::npos) << got.error();
    // The text must be the same byte for byte, including the broken part.
    EXPECT_EQ(read_file(path), c.text);
    EXPECT_EQ(sampling::flags::snapshot(), sampling::SamplingConfig{});
    EXPECT_EQ(reasoning::flags::effort(), "");
  }
}

// Makes saving fail at two different steps, first creating the folder and then writing the file.
// In both cases the process must not take over a value that was not saved.
TEST_F(RequestSettings, FailedSaveLeavesValuesAsTheyWere) {
  auto vek_dir = home_.path() / ".vek";
  // A plain file where the settings folder belongs: the folder cannot be made.
  write_file(vek_dir, "");
  auto effort = reasoning::keys::set_effort("high");
  ASSERT_FALSE(effort);
  EXPECT_TRUE(effort.error().starts_with("create " + vek_dir.string() + ": ")) << effort.error();
  auto top_p = sampling::keys::set_config_key("top_p", "0.5");
  ASSERT_FALSE(top_p);
  EXPECT_TRUE(top_p.error().starts_with("create " + vek_dir.string() + ": ")) << top_p.error();
  EXPECT_EQ(reasoning::flags::effort(), "");
  EXPECT_EQ(sampling::flags::snapshot(), sampling::SamplingConfig{});
  // Clears the plain file away so that the second half can create a real folder at the same path.
  std::filesystem::remove(vek_dir);

  if (::geteuid() == 0) return;  // permissions do not bind root
  std::filesystem::create_directories(vek_dir);
  // Without the write permission the folder can be entered but no file can be created in it. The
  // failure thus moves from the "create" step to the "write" step.
  std::filesystem::permissions(vek_dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto got = reasoning::keys::set_effort("high");
  // Comes before the checks because a failing ASSERT leaves the function at once, and the folder
  // would stay write-protected.
  std::filesystem::permissions(vek_dir, std::filesystem::perms::owner_all);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("write " + (vek_dir / "reasoning.toml").string() + ": ")) << got.error();
  EXPECT_EQ(reasoning::flags::effort(), "");
}

// Walks through one file's life: defaults without a file, two saves, refused words, and finally
// words that a user typed into the file.
TEST_F(RequestSettings, ReasoningKeysSaveAndApply) {
  auto path = home_.path() / ".vek/reasoning.toml";
  // No file exists yet, so these are the built-in defaults, display first and effort second.
  EXPECT_EQ(reasoning::store::load_config(), (reasoning::ReasoningConfig{"summary", "medium"}));
  ASSERT_TRUE(reasoning::keys::set_effort("max"));
  EXPECT_EQ(read_file(path), "[reasoning]\ndisplay = \"summary\"\neffort = \"max\"\n");
  EXPECT_EQ(reasoning::flags::effort(), "max");
  // A preset overrides the effort in the process; set_display brings the
  // file's effort back.
  reasoning::flags::set_effort("low");
  // Only the display is set, yet the whole record is read, saved and applied. That is why the
  // effort goes from "low" back to "max".
  ASSERT_TRUE(reasoning::keys::set_display("off"));
  EXPECT_EQ(read_file(path), "[reasoning]\ndisplay = \"off\"\neffort = \"max\"\n");
  EXPECT_EQ(reasoning::flags::effort(), "max");
  EXPECT_EQ(reasoning::flags::display(), reasoning::flags::kOff);

  // The words must match exactly; neither a capital nor a leading blank is forgiven.
  const std::pair<const char*, const char*> refused[] = {
      {"High", "reasoning effort must be none|low|medium|high|max|xhigh, got High"},
      {" high", "reasoning effort must be none|low|medium|high|max|xhigh, got  high"},
  };
  for (auto [value, error] : refused) {
    auto got = reasoning::keys::set_effort(value);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error);
  }
  auto bad_display = reasoning::keys::set_display("verbose");
  ASSERT_FALSE(bad_display);
  EXPECT_EQ(bad_display.error(), "reasoning display must be off|summary|full, got verbose");

  // Unknown words in the file are accepted as they are.
  write_file(path, "[reasoning]\neffort = \"turbo\"\ndisplay = \"verbose\"\n");
  auto config = reasoning::store::load_config();
  // The reader passes "turbo" and "verbose" on as they are, although the setters would refuse
  // them. Dealing with unknown words is left to the code that uses them.
  EXPECT_EQ(config, (reasoning::ReasoningConfig{"verbose", "turbo"}));
  reasoning::flags::apply(config);
  // An unknown display falls back to the summary. An unknown effort is harmless in another way:
  // neither API gets a thinking setting for it.
  EXPECT_EQ(reasoning::flags::display(), reasoning::flags::kSummary);
  EXPECT_EQ(reasoning::anthropic_thinking(reasoning::flags::effort()), std::nullopt);
  EXPECT_EQ(reasoning::openai_reasoning_effort("turbo"), std::nullopt);
}

// Checks how a thinking budget is fitted under the limits of a model, where 0 means that a limit
// is not given.
TEST_F(RequestSettings, ThinkingBudgetStaysBelowMaxTokens) {
  struct Case {
    const char* effort;
    uint32_t max_output, context;
    std::optional<reasoning::ThinkingPlan> want;
  };
  // Without a limit the total is the budget plus 8192: low gives 2000 + 8192 = 10192. Under a
  // limit of 32000, max shrinks to 32000 - 8192 = 23808. Under 16000 that sum would leave 7808,
  // and the row expects half the limit, 8000; a context of 8192 likewise gives 4096. For 2000 half
  // would be 1000, less than the 1024 tokens the Anthropic API asks for, and no plan is expected.
  const Case cases[] = {
      {"low", 0, 0, reasoning::ThinkingPlan{2000, 10192}},
      {"medium", 0, 0, reasoning::ThinkingPlan{8000, 16192}},
      {"high", 0, 0, reasoning::ThinkingPlan{16000, 24192}},
      {"max", 0, 0, reasoning::ThinkingPlan{32000, 40192}},
      {"xhigh", 64000, 200000, reasoning::ThinkingPlan{32000, 40192}},
      {"max", 32000, 0, reasoning::ThinkingPlan{23808, 32000}},
      {"high", 16000, 0, reasoning::ThinkingPlan{8000, 16000}},
      {"max", 0, 8192, reasoning::ThinkingPlan{4096, 8192}},
      {"medium", 2000, 0, std::nullopt},
      {"none", 0, 0, std::nullopt},
      {"", 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = reasoning::anthropic_thinking(c.effort, c.max_output, c.context);
    EXPECT_EQ(got, c.want) << c.effort << " " << c.max_output << " " << c.context;
    if (got) {
      // Strictly less, as the Anthropic API demands; an equal budget would leave no tokens for the
      // answer.
      EXPECT_LT(got->budget_tokens, got->max_tokens);
    }
  }
  // "xhigh" is sent as "high" here, while "low" keeps its name.
  EXPECT_EQ(reasoning::openai_reasoning_effort("xhigh"), "high");
  EXPECT_EQ(reasoning::openai_reasoning_effort("low"), "low");
}

// Checks the JSON built from the toggles, and which toggle wins when a model has its own.
TEST_F(RequestSettings, WeightStreamMemberFollowsTheToggles) {
  struct Case {
    const char* label;
    config::ToggleMap global;
    config::ToggleMap per_model;
    std::string want;
  };
  // A model's own toggle beats the global one: 32 GB, or 32 * 1073741824 = 34359738368 bytes,
  // replaces 16 GB. An invalid one is passed over, so "sometimes" gives way to the global "Auto".
  // Words are read without regard to case and written in lower case. Without a budget the member
  // is left out rather than sent as zero or null.
  const Case cases[] = {
      {"defaults", {}, {},
       R"({"compress":"none","mode":"off","prefetch":false,"resident_embeddings":true,"tier":"ssd"})"},
      {"global budget", {{"weight_stream_budget", "16 GB"}}, {},
       R"({"budget_bytes":17179869184,"compress":"none","mode":"off","prefetch":false,"resident_embeddings":true,"tier":"ssd"})"},
      {"per-model budget", {{"weight_stream_budget", "16 GB"}}, {{"weight_stream_budget", "32 GB"}},
       R"({"budget_bytes":34359738368,"compress":"none","mode":"off","prefetch":false,"resident_embeddings":true,"tier":"ssd"})"},
      {"invalid per-model state", {{"weight_streaming", "Auto"}}, {{"weight_streaming", "sometimes"}},
       R"({"compress":"none","mode":"auto","prefetch":false,"resident_embeddings":true,"tier":"ssd"})"},
      {"capitals", {{"weight_streaming", "ON"}, {"weight_stream_prefetch", "ON"}, {"weight_stream_tier", "RAM"},
                    {"weight_stream_resident_embeddings", "off"}, {"weight_stream_compress", "NF4"}}, {},
       R"({"compress":"nf4","mode":"on","prefetch":true,"resident_embeddings":false,"tier":"ram"})"},
  };
  for (const auto& c : cases) {
    auto config = config::AppConfig::builtin();
    // Replaces the whole map, so a row starts from exactly the toggles it lists.
    config.toggles = c.global;
    // The key is the provider and the model joined by a slash; it has to fit the pair passed to
    // wire_value_for() below.
    config.toggles_by_model["mlx/m1"] = c.per_model;
    auto got = weight_stream::wire::wire_value_for(config, {"mlx", "m1"});
    ASSERT_TRUE(got) << c.label;
    EXPECT_EQ(got->dump(), c.want) << c.label;
  }
  // Another model does not see the per-model state.
  auto config = config::AppConfig::builtin();
  config.toggles_by_model["mlx/m1"] = {{"weight_stream_budget", "32 GB"}};
  // The budget belongs to m1, so for m2 the member must be missing altogether.
  EXPECT_FALSE(weight_stream::wire::wire_value_for(config, {"mlx", "m2"})->get().contains("budget_bytes"));
}

// A holder of a snapshot must keep seeing one unchanging configuration while another is put in the
// slot.
TEST_F(RequestSettings, WeightStreamSlotHoldsASharedCopy) {
  auto config = config::AppConfig::builtin();
  config.toggles["weight_streaming"] = "On";
  weight_stream::flags::seed(config);
  auto held = weight_stream::flags::snapshot();
  ASSERT_TRUE(held);
  // Changes the local object after seeding. If the slot referred to it instead of holding a copy,
  // `held` would change as well.
  config.toggles["weight_streaming"] = "Off";
  weight_stream::flags::seed(config);
  // The second seed() put a new object in the slot and left the old one intact for those who still
  // hold it.
  EXPECT_EQ(held->toggles.at("weight_streaming"), "On");
  EXPECT_EQ(weight_stream::flags::snapshot()->toggles.at("weight_streaming"), "Off");
}

// A missing or broken presets file is no error; it simply yields no presets.
TEST_F(RequestSettings, PresetsLoadOnlyTablesOfStrings) {
  auto path = home_.path() / ".vek/presets.toml";
  EXPECT_TRUE(preset::load().empty());
  // A preset is a table whose values are strings, so the unquoted 0.5 rules out its table and a
  // string at the top level is no preset. In the last row both tables qualify.
  const std::pair<const char*, size_t> cases[] = {
      {"", 0},
      {"[fast\n", 0},
      {"[fast]\ntemperature = 0.5\n", 0},
      {"top = \"x\"\n", 0},
      {"[fast]\ntemperature = \"0.5\"\n[deep]\neffort = \"max\"\n", 2},
  };
  for (auto [text, count] : cases) {
    write_file(path, text);
    EXPECT_EQ(preset::load().size(), count) << text;
  }
  // The file lists "fast" first, but the presets are ordered by name.
  EXPECT_EQ(preset::load().begin()->first, "deep");
}

// A preset is not all or nothing: one bad control is reported and the others still take effect.
TEST_F(RequestSettings, PresetApplyHandsEachControlToItsSetter) {
  // The odd values show that each control keeps its own parser. " auto" is not trimmed and names a
  // tool, whereas the output format is trimmed. The effort "turbo" is taken as it is, unlike in
  // reasoning::keys::set_effort(), and temperature 5 fails the range check of the sampling keys.
  auto result = preset::apply({{"tool_choice", " auto"},
                               {"effort", "turbo"},
                               {"display", "full"},
                               {"output_format", "  schema {\"type\":\"object\"}"},
                               {"temperature", "5"},
                               {"top_p", "0.5"},
                               {"Temperature", "1"}});
  // Both lists follow the order of the names, not the order written above. The capital in
  // "Temperature" sorts before the small letters.
  EXPECT_EQ(result.applied,
            (std::vector<std::string>{"display", "effort", "output_format", "tool_choice", "top_p"}));
  EXPECT_EQ(result.rejected, (std::vector<std::string>{"Temperature (unknown control)", "temperature=5 (rejected)"}));
  EXPECT_EQ(tool_choice::get(), ToolChoice::named(" auto"));
  EXPECT_EQ(reasoning::flags::effort(), "turbo");
  EXPECT_EQ(reasoning::flags::display(), reasoning::flags::kFull);
  EXPECT_EQ(output_format::get().kind, OutputFormat::Kind::Schema);
  EXPECT_EQ(sampling::flags::snapshot().top_p, 0.5f);
  // Sampling values from a preset are saved too. 0.5 is exact in binary and therefore keeps its
  // short form; the refused temperature stays at its default.
  EXPECT_EQ(read_file(home_.path() / ".vek/sampling.toml"),
            "[sampling]\ntemperature = 0.699999988079071\ntop_p = 0.5\n");
  // Both controls fail, so nothing is applied and the tool choice set by the first preset must
  // survive.
  auto bad = preset::apply({{"tool_choice", "/x"}, {"output_format", "yaml"}});
  EXPECT_TRUE(bad.applied.empty());
  EXPECT_EQ(bad.rejected, (std::vector<std::string>{"output_format=yaml (rejected)", "tool_choice=/x (rejected)"}));
  EXPECT_EQ(tool_choice::get(), ToolChoice::named(" auto"));
}

TEST(ProviderSpecs, ReadsSpecFilesOfTheWorkingFolder) {
  TempDir dir;
  // The working folder belongs to the whole process, so it is remembered here and put back before
  // the temporary folder is removed.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_TRUE(config_loader::load_provider_specs().empty());
  // Outside the source tree the list shows the built-in providers.
  auto builtin = config_loader::provider_list();
  auto has = [&](std::string_view id) {
    return std::any_of(builtin.begin(), builtin.end(), [&](const auto& s) { return s.id == id; });
  };
  EXPECT_TRUE(has("anthropic"));
  EXPECT_TRUE(has("mlx"));
  auto configs = dir.path() / "src/provider/configs";
  // Of these ten files three give a spec. Unknown keys such as models are ignored, and plain
  // values like 42 and true are read as text. A second file with the id "openai" is kept beside
  // the first. Skipped are the upper-case extension, the .txt file, a missing transport, two
  // documents in one file, a list at the top, an empty file and an id that is itself a list.
  write_file(configs / "a.yaml", "id: openai\ndisplay_name: OpenAI\ntransport: http\nmodels: [x]\n");
  write_file(configs / "b.yml", "id: 42\ndisplay_name: true\ntransport: sse\n");
  write_file(configs / "c.YAML", "id: upper\ndisplay_name: U\ntransport: t\n");
  write_file(configs / "d.yaml", "id: x\ndisplay_name: X\n");
  write_file(configs / "e.yaml", "id: a\ndisplay_name: A\ntransport: t\n---\nid: b\n");
  write_file(configs / "f.yaml", "- id\n");
  write_file(configs / "g.yaml", "id: openai\ndisplay_name: Second\ntransport: t\n");
  write_file(configs / "h.yaml", "");
  write_file(configs / "i.txt", "id: t\ndisplay_name: T\ntransport: t\n");
  write_file(configs / "j.yaml", "id: [1]\ndisplay_name: T\ntransport: t\n");
  auto specs = config_loader::load_provider_specs();
  // Once spec files are found, the list consists of them alone; the built-in providers are no
  // longer added.
  EXPECT_EQ(config_loader::provider_list().size(), specs.size());
  std::filesystem::current_path(old);
  // A folder is read in no fixed order, so the result is sorted before the comparison. Capitals
  // sort first, which puts "true" at the end.
  std::sort(specs.begin(), specs.end(),
            [](const auto& a, const auto& b) { return a.display_name < b.display_name; });
  std::vector<ProviderSpec> want = {{"openai", "OpenAI", "http"}, {"openai", "Second", "t"}, {"42", "true", "sse"}};
  EXPECT_EQ(specs, want);
}

// A cloned project decides what sits at a spec file's name: nothing but a
// regular file of a settings file's size is read, the rest is named as
// skipped, and the list never waits on a FIFO.
TEST(ProviderSpecs, WhatIsNotASmallRegularFileIsSkippedAndNamed) {
  TempDir dir;
  auto configs = dir.path() / "src/provider/configs";
  std::filesystem::create_directories(configs);
  // A valid neighbour, to show that the skipped entries do not stop the rest from being read.
  write_file(configs / "ok.yaml", "id: fine\ndisplay_name: Fine\ntransport: t\n");
  struct Case {
    std::string name;
    std::string reason;
  };
  const Case cases[] = {{"fifo.yaml", "not a regular file"},
                        {"link-to-fifo.yml", "not a regular file"},
                        {"folder.yaml", "Is a directory"},
                        {"huge.yaml", "larger than"}};
  ASSERT_EQ(::mkfifo((configs / "fifo.yaml").c_str(), 0600), 0);
  // The link has to be judged by what it points to; looking at the link itself would miss the FIFO
  // behind it.
  std::filesystem::create_symlink(configs / "fifo.yaml", configs / "link-to-fifo.yml");
  std::filesystem::create_directories(configs / "folder.yaml");
  // One byte more than 4 MiB, 4194305 in all. The content is a single YAML comment, so nothing but
  // the size can be the reason for refusing it.
  write_file(configs / "huge.yaml", std::string((4u << 20) + 1, '#'));
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::vector<std::string> skipped;
  // Runs on a thread of its own, so that this one can notice when the list gets stuck on the FIFO.
  // `skipped` is written over there and may be read here only after listing.get().
  auto listing = std::async(std::launch::async, [&] { return config_loader::provider_list(&skipped); });
  const bool answered = listing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Unblocks a reader waiting on the FIFO (each open of it), so the test
  // ends and reports.
  for (int i = 0; !answered && i < 100 && listing.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
       ++i) {
    // Opening a FIFO for writing without blocking fails at once when nobody reads it, so this loop
    // cannot get stuck itself. If a reader is waiting, the open releases it and the close gives it
    // an end of file.
    int fd = ::open((configs / "fifo.yaml").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  // Waits for the thread to finish; the destructor of an std::async future would wait as well,
  // which is why a stuck reader must be released first.
  auto specs = listing.get();
  // Put back before the first ASSERT, which would otherwise leave the process in a folder that is
  // about to be deleted.
  std::filesystem::current_path(old);
  ASSERT_TRUE(answered) << "the list waited on a FIFO";
  EXPECT_EQ(specs, (std::vector<ProviderSpec>{{"fine", "Fine", "t"}}));
  // The exact count shows that the valid file is not reported as skipped and that no entry is
  // named twice.
  ASSERT_EQ(skipped.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = std::find_if(skipped.begin(), skipped.end(), [&](const std::string& why) {
      // The path is relative, as the loader searches below the working folder. Searching by name
      // leaves the order of the messages open.
      return why.starts_with("src/provider/configs/" + c.name + ": ");
    });
    ASSERT_NE(it, skipped.end());
    EXPECT_NE(it->find(c.reason), std::string::npos) << *it;
  }
}

}  // namespace
}  // namespace vek::provider
