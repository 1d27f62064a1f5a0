// The error simulator: drops chosen DATA packets so that clients' recovery can be tested.
// Rules: "fix|3,5 delay=200", "random|4", "even|3".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace quilo::tftp {

enum SimulatorMode : int { kSimOff = 0, kSimFix = 1, kSimRandom = 2, kSimEven = 3 };

struct SimulatorConfig {
  int mode = kSimOff;
  uint32_t count = 0;                  // number of entries (fix) or the rule's count
  std::array<uint32_t, 10> blocks{};   // fix: the configured block numbers
  uint32_t delay_ms = 0;
};

// Returns 1 when text is a valid rule (out filled), 0 otherwise (out, when given, is off).
int error_simulator_parse(const std::string& text, SimulatorConfig* out);

// A transfer's own drop list, built at its first check.
struct DropList {
  bool built = false;
  int size = 0;
  std::array<uint32_t, 10> blocks{};
};

// Source of 32-bit random numbers; returns false when none is available.
using RandomFn = std::function<bool(uint32_t*)>;
bool system_random(uint32_t* out);  // getrandom(2)

// Builds the list when needed, then answers whether block counter `block` must be dropped
// (each entry drops once). The caller sleeps cfg.delay_ms after a drop.
int error_simulator_drop(const SimulatorConfig& cfg, uint32_t block, uint32_t block_count,
                         DropList& list, const RandomFn& random = system_random);

// The list a rule gives for a transfer of block_count blocks (for tests and the first check).
DropList build_drop_list(const SimulatorConfig& cfg, uint32_t block_count, const RandomFn& random);

}  // namespace quilo::tftp
