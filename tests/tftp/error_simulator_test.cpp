/*
 * These tests cover the TFTP error simulator. error_simulator_parse turns a rule text into a
 * SimulatorConfig, and build_drop_list turns that config and a block count into the blocks to
 * drop. error_simulator_drop uses the config and a caller-held DropList to decide, block by block,
 * whether to drop it. A RandomFn can be injected, so the random mode is predictable in tests.
 */
#include <gtest/gtest.h>

#include "tftp/error_simulator.h"

namespace quilo::tftp {
namespace {

// The rows show what is accepted. fix takes 1 to 10 nonzero block numbers that fit in 32 bits, and
// random and even take a count of 1 to 10. A delay must be positive, names are lower case only,
// and trailing blanks or newlines are refused.
TEST(ErrorSimulator, ParseTable) {
  struct Case {
    const char* text;
    int valid;
    int mode;
    uint32_t count, delay;
  };
  std::vector<Case> cases = {
      {"fix|3,5 delay=200", 1, kSimFix, 2, 200},
      {"fix|7", 1, kSimFix, 1, 0},
      {"fix|1,2,3,4,5,6,7,8,9,10", 1, kSimFix, 10, 0},
      {"fix|1,2,3,4,5,6,7,8,9,10,11", 0, kSimOff, 0, 0},
      {"fix|0", 0, kSimOff, 0, 0},
      {"fix|3,0", 0, kSimOff, 0, 0},
      {"fix|4294967295", 1, kSimFix, 1, 0},
      {"fix|4294967296", 0, kSimOff, 0, 0},
      {"fix|3 delay=0", 0, kSimOff, 0, 0},
      {"random|4", 1, kSimRandom, 4, 0},
      {"random|10 delay=5", 1, kSimRandom, 10, 5},
      {"random|11", 0, kSimOff, 0, 0},
      {"random|0", 0, kSimOff, 0, 0},
      {"even|3", 1, kSimEven, 3, 0},
      {"even|123", 0, kSimOff, 0, 0},
      {"EVEN|3", 0, kSimOff, 0, 0},
      {"even|3 ", 0, kSimOff, 0, 0},
      {"fix|3\n", 0, kSimOff, 0, 0},
      {"", 0, kSimOff, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SimulatorConfig cfg;
    // mode starts at 99 so the test shows that a failed parse resets mode, count and delay to
    // kSimOff and zero.
    cfg.mode = 99;
    EXPECT_EQ(error_simulator_parse(c.text, &cfg), c.valid);
    EXPECT_EQ(cfg.mode, c.mode);
    EXPECT_EQ(cfg.count, c.count);
    EXPECT_EQ(cfg.delay_ms, c.delay);
  }
}

// Parses the rule, which must succeed, and returns the first l.size entries of the fixed-size
// block array.
std::vector<uint32_t> list_of(const char* rule, uint32_t n, RandomFn rnd = {}) {
  SimulatorConfig cfg;
  EXPECT_EQ(error_simulator_parse(rule, &cfg), 1);
  DropList l = build_drop_list(cfg, n, rnd);
  return {l.blocks.begin(), l.blocks.begin() + l.size};
}

TEST(ErrorSimulator, DropLists) {
  using V = std::vector<uint32_t>;
  // Even mode spaces the drops from block 1 to block n: 101 blocks with 3 drops gives 1, 51 and
  // 101.
  EXPECT_EQ(list_of("even|3", 101), (V{1, 51, 101}));
  EXPECT_EQ(list_of("even|1", 101), (V{1}));
  EXPECT_EQ(list_of("even|3", 1), (V{1}));
  EXPECT_EQ(list_of("even|4", 3), (V{1, 3}));    // steps 0 and 1 are too small
  EXPECT_EQ(list_of("even|5", 2), (V{1}));       // no count gives a step of 2
  // 1000 blocks with 10 drops steps by 111: 1, 112, ... 1000.
  EXPECT_EQ(list_of("even|10", 1000), (V{1, 112, 223, 334, 445, 556, 667, 778, 889, 1000}));
  EXPECT_EQ(list_of("fix|3,5", 2), (V{3, 5}));
  std::vector<uint32_t> seq = {0, 4294967295u, 2147483648u};
  size_t i = 0;
  RandomFn fake = [&](uint32_t* r) { *r = seq[i++ % seq.size()]; return true; };
  // The fake draws cycle through minimum, maximum and midpoint, which land on blocks 1, 101 and
  // 51.
  EXPECT_EQ(list_of("random|3", 100, fake), (V{1, 101, 51}));
  RandomFn none = [](uint32_t*) { return false; };
  // If the random source fails, there is no list.
  EXPECT_EQ(list_of("random|3", 100, none), V{});
}

TEST(ErrorSimulator, EachEntryDropsOnce) {
  SimulatorConfig cfg;
  ASSERT_EQ(error_simulator_parse("fix|3,5 delay=200", &cfg), 1);
  DropList l;
  std::vector<uint32_t> dropped;
  for (int round = 0; round < 2; ++round)
    for (uint32_t b = 1; b <= 6; ++b)
      if (error_simulator_drop(cfg, b, 6, l)) dropped.push_back(b);
  EXPECT_EQ(dropped, (std::vector<uint32_t>{3, 5}));
  SimulatorConfig off;
  DropList l2;
  EXPECT_EQ(error_simulator_drop(off, 1, 6, l2), 0);
}

}  // namespace
}  // namespace quilo::tftp
