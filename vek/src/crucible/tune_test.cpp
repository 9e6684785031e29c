#include "crucible/tune.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace vek::crucible::tune {
namespace {

using K = LoraLine::Kind;

TEST(CrucibleTune, ClassifiesTrainerLines) {
  struct Case {
    const char* line;
    LoraLine expected;
  };
  const Case cases[] = {
      {"Iter 10: Train loss 2.345, rate 0.5", {K::TrainLoss, 10, 2.345f}},
      {"Iter 1: Val loss 2.500, took 1.5s", {K::ValLoss, 1, 2.5f}},
      {"Iter 20: Saved adapter weights to a.safetensors and b.safetensors.", {K::Checkpoint, 20, 0}},
      {"Iter 7: Val loss n/a, Train loss 1.5", {K::TrainLoss, 7, 1.5f}},
      {"Iter 9: Saved adapter weights ... Train loss 1.0", {K::Checkpoint, 9, 0}},
      {"Iter 12 : Train loss 0.9", {K::TrainLoss, 12, 0.9f}},
      {"Iter +3: Train loss 1e-3", {K::TrainLoss, 3, 1e-3f}},
      {"Iter 3:", {}},
      {"Iter x: Train loss 2.0", {}},
      {"iter 3: Train loss 2.0", {}},
      {"Iter -3: Train loss 2.0", {}},
      {"Iter 4294967296: Train loss 2.0", {}},
      {"Iter", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.line), c.expected) << c.line;
}

TEST(CrucibleTune, NarratesEachLineAndCountsCheckpoints) {
  std::ostringstream err;
  Narrator n("tiny", 40, err);
  n.line("Iter 5: Train loss 1.23456, It/sec 3");
  n.line("Iter 10: Saved adapter weights to x.");
  n.line("Iter 10: Val loss 2.0");
  n.line("loading \x1b[31mmodel");
  EXPECT_EQ(err.str(),
            "  iter    5/40  train loss 1.235\n"
            "  iter   10/40  ✦ safetensors checkpoint written\n"
            "  iter   10/40  VAL loss 2.000\n"
            "  loading \\x1b[31mmodel\n");
  EXPECT_EQ(n.checkpoints(), 1u);
}

}  // namespace
}  // namespace vek::crucible::tune
