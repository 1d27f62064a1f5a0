/*
 * Parses error-simulator rules into a SimulatorConfig and turns a config into a transfer's list of
 * block counters to drop. error_simulator_drop builds the DropList lazily at its first call from
 * the transfer's block count, then consumes one entry per matching block.
 */
#include "tftp/error_simulator.h"

#include <sys/random.h>

#include <cstdlib>
#include <string_view>

#include "platform/regex.h"

namespace quilo::tftp {

namespace {

// A number of the rule: 1 to 4294967295.
bool number_in_range(std::string_view digits, uint32_t* out) {
  // Ten digits at most keep the accumulator from overflowing before the range test. Zero is
  // rejected, so no block, count or delay can be 0.
  if (digits.empty() || digits.size() > 10) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < 1 || v > 4294967295ULL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int error_simulator_parse(const std::string& text, SimulatorConfig* out) {
  SimulatorConfig c;
  if (out) *out = SimulatorConfig{};
  if (regex_match_full("^fix\\|\\d{1,10}(,\\d{1,10}){0,9}( delay=\\d{1,10})?$", text)) c.mode = kSimFix;
  else if (regex_match_full("^random\\|\\d{1,2}( delay=\\d{1,10})?$", text)) c.mode = kSimRandom;
  else if (regex_match_full("^even\\|\\d{1,2}( delay=\\d{1,10})?$", text)) c.mode = kSimEven;
  else return 0;

  std::string_view rest(text);
  rest.remove_prefix(rest.find('|') + 1);
  size_t d = rest.find(" delay=");
  std::string_view numbers = rest.substr(0, d);
  // Seven is the length of " delay=": "fix|3,5 delay=200" gives the numbers "3,5" and a delay of
  // 200.
  if (d != std::string_view::npos && !number_in_range(rest.substr(d + 7), &c.delay_ms)) return 0;
  while (!numbers.empty()) {
    size_t comma = numbers.find(',');
    uint32_t v = 0;
    if (!number_in_range(numbers.substr(0, comma), &v)) return 0;
    // The pattern admits at most ten numbers for fix, so blocks cannot overflow. For random and
    // even, the single number becomes count.
    if (c.mode == kSimFix) c.blocks[c.count++] = v;
    else c.count = v;
    numbers = comma == std::string_view::npos ? std::string_view{} : numbers.substr(comma + 1);
  }
  // "random|0" fails earlier, in number_in_range; "even|11" fails here.
  if (c.mode != kSimFix && (c.count < 1 || c.count > 10)) return 0;
  if (out) *out = c;
  return 1;
}

bool system_random(uint32_t* out) {
  return getrandom(out, sizeof *out, 0) == static_cast<ssize_t>(sizeof *out);
}

DropList build_drop_list(const SimulatorConfig& cfg, uint32_t n, const RandomFn& random) {
  DropList l;
  l.built = true;
  switch (cfg.mode) {
    case kSimFix:
      for (uint32_t i = 0; i < cfg.count && i < 10; ++i) l.blocks[l.size++] = cfg.blocks[i];
      break;
    case kSimRandom:
      for (uint32_t i = 0; i < cfg.count && i < 10; ++i) {
        uint32_t r = 0;
        // When any random number is unavailable, the list is emptied, so this transfer drops
        // nothing.
        if (!random || !random(&r)) { l.size = 0; break; }
        // With 1000 blocks, r = 2147483647 gives 1000 × 2147483647 / 4294967295 + 1 = 500.
        l.blocks[l.size++] = static_cast<uint32_t>(uint64_t{n} * r / 4294967295ULL + 1);
      }
      break;
    case kSimEven: {
      l.blocks[0] = 1;
      l.size = 1;
      if (n <= 1 || cfg.count <= 1) break;
      // Tries the largest count first and keeps the first whose step leaves at least one block
      // between drops. With 100 blocks, "even|3" gives step 49, so the drops are 1, 50 and 99;
      // with 4 blocks it falls back to k = 2 and step 3, giving 1 and 4.
      for (uint32_t k = cfg.count; k >= 2; --k) {
        uint32_t step = (n - 1) / (k - 1);
        if (step < 2) continue;
        l.size = 0;
        for (uint32_t i = 0; i < k && i < 10; ++i) l.blocks[l.size++] = 1 + i * step;
        break;
      }
      break;
    }
    default:
      break;
  }
  return l;
}

int error_simulator_drop(const SimulatorConfig& cfg, uint32_t block, uint32_t n, DropList& list,
                         const RandomFn& random) {
  if (cfg.mode == kSimOff) return 0;
  if (!list.built) list = build_drop_list(cfg, n, random);
  for (int i = 0; i < list.size; ++i) {
    if (list.blocks[i] != 0 && list.blocks[i] == block) {
      // Zeroing the entry makes each one drop only once.
      list.blocks[i] = 0;
      return 1;
    }
  }
  return 0;
}

}  // namespace quilo::tftp
