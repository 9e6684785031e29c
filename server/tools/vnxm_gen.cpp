// vnxm-gen: runs one generation on a model folder from the command line and
// prints the generated token ids. A developer's check of the model families
// and the generation engine without the HTTP front end.
//
//   vnxm-gen --model DIR (--ids 5,9,2 | --prompt TEXT) [--max-tokens N]
//            [--temperature T] [--top-k K] [--seed S]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/arch/registry.h"
#include "server/generate/generate.h"
#include "server/json/json.h"
#include "server/tokenizer/tokenizer.h"
#include "server/weights/model_config.h"
#include "server/weights/weights.h"

namespace {

constexpr const char* kUsage =
    "usage: vnxm-gen --model DIR (--ids 5,9,2 | --prompt TEXT) [--max-tokens N] [--temperature T] [--top-k K] "
    "[--seed S]\n";

struct Options {
  std::string model;
  std::vector<int32_t> ids;
  std::string prompt;
  bool have_ids = false;
  bool have_prompt = false;
  vnxp::GenerateRequest req;
};

long long to_integer(const std::string& flag, const std::string& text) {
  size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) throw std::invalid_argument(fmt::format("{}: not an integer: '{}'", flag, text));
  return v;
}

std::vector<int32_t> parse_ids(const std::string& text) {
  std::vector<int32_t> ids;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const long long v = to_integer("--ids", part);
    if (v < 0 || v > INT32_MAX) throw std::invalid_argument(fmt::format("--ids: id out of range: {}", v));
    ids.push_back(static_cast<int32_t>(v));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return ids;
}

Options parse_args(int argc, char** argv) {
  Options o;
  o.req.max_tokens = 16;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(fmt::format("{} needs a value", flag));
    const std::string value = argv[++i];
    if (flag == "--model") {
      o.model = value;
    } else if (flag == "--ids") {
      o.ids = parse_ids(value);
      o.have_ids = true;
    } else if (flag == "--prompt") {
      o.prompt = value;
      o.have_prompt = true;
    } else if (flag == "--max-tokens") {
      o.req.max_tokens = static_cast<int32_t>(to_integer(flag, value));
    } else if (flag == "--temperature") {
      try {
        o.req.temperature = std::stof(value);
      } catch (const std::exception&) {
        throw std::invalid_argument(fmt::format("--temperature: not a number: '{}'", value));
      }
    } else if (flag == "--top-k") {
      o.req.top_k = static_cast<int32_t>(to_integer(flag, value));
    } else if (flag == "--seed") {
      o.req.seed = to_integer(flag, value);
      o.req.has_seed = true;
    } else {
      throw std::invalid_argument(fmt::format("unknown option {}", flag));
    }
  }
  if (o.model.empty()) throw std::invalid_argument("--model is required");
  if (o.have_ids == o.have_prompt) throw std::invalid_argument("give exactly one of --ids and --prompt");
  return o;
}

// A tokenizer without a vocabulary: every id decodes to no text.
vnxp::Tokenizer ids_only_tokenizer() {
  return vnxp::Tokenizer::from_json(vnxp::json::parse(R"({"model":{"type":"BPE","vocab":{},"merges":[]}})"));
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  try {
    opt = parse_args(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vnxm-gen: %s\n%s", e.what(), kUsage);
    return 2;
  }
  try {
    // This thread plays the inference worker: it owns every array operation.
    vnxp::claim_stream_owner();
    const std::string dir = vnxp::resolve_model_dir(opt.model);
    const vnxp::ModelConfig config = vnxp::load_config(dir);
    vnxp::arch_check_config(config);
    const vnxp::WeightMap weights = vnxp::load_weights(dir);
    // The checks the server makes at load: a configuration and weights of
    // different models never run together.
    vnxp::arch_check_weights(config, weights);
    // Ids need no tokenizer: a model folder without tokenizer.json runs too.
    const std::string tokenizer_path = (std::filesystem::path(dir) / "tokenizer.json").string();
    const vnxp::Tokenizer tok = opt.have_ids ? ids_only_tokenizer() : vnxp::Tokenizer::from_file(tokenizer_path);
    const std::vector<int32_t> prompt = opt.have_ids ? opt.ids : tok.encode(opt.prompt);
    for (const int32_t id : prompt)
      if (id >= config.vocab_size)
        throw std::invalid_argument(
            fmt::format("--ids: id {} is outside the model's vocabulary of {} ids", id, config.vocab_size));

    std::string text;
    const std::vector<int32_t> ids = vnxp::generate_ids(
        opt.req, prompt, weights, config, tok,
        [&](const std::string& piece) {
          text += piece;
          return true;
        },
        nullptr, nullptr);
    std::string line;
    for (size_t i = 0; i < ids.size(); ++i) line += (i ? "," : "") + std::to_string(ids[i]);
    std::printf("%s\n", line.c_str());
    if (opt.have_prompt) std::printf("%s\n", text.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vnxm-gen: %s\n", e.what());
    return 1;
  }
}
