/*
 * Keeps what each service registers: per slot, a routine, socket config, start and stop ranks and
 * needed service bits in a fixed array of atomics; across slots, console command handlers, message
 * names and settings checks in maps and a vector behind one mutex. The register_ functions fill
 * it, and the registered_ lookups and the worker order functions read it back. A slot number
 * outside 0..kSlotCount-1 is ignored on registration and yields nullptr or 0 on lookup.
 */
#include "core/service_registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "link/tcp4u_exchg.h"

namespace quilo {
namespace {

// Each field is its own atomic, so slot registration and slot lookups take no lock.
struct SlotEntry {
  std::atomic<ServiceRoutine> routine{nullptr};
  std::atomic<SlotSocketConfig> socket_config{nullptr};
  std::atomic<int> start_rank{0};
  std::atomic<int> stop_rank{0};
  std::atomic<uint32_t> needs_any{0};
};

// Registration happens at start-up, before the services run; lookups come from the launcher
// and the Console thread. One lock keeps the maps consistent either way.
struct Registry {
  std::array<SlotEntry, kSlotCount> slots;
  std::mutex lock;
  std::map<uint32_t, ConsoleCommandHandler> commands;
  std::map<uint32_t, const char*> messages;
  std::vector<SettingsCheck> checks;
};

// A function-local static is built on first use, so it exists even when registration runs from
// another static initialiser.
Registry& registry() {
  static Registry r;
  return r;
}

bool valid_slot(int slot) { return slot >= 0 && slot < kSlotCount; }

}  // namespace

void register_service(const ServiceRegistration& registration) {
  if (!valid_slot(registration.slot)) return;
  SlotEntry& e = registry().slots[static_cast<size_t>(registration.slot)];
  e.routine.store(registration.routine);
  e.socket_config.store(registration.socket_config);
  e.start_rank.store(registration.start_rank);
  e.stop_rank.store(registration.stop_rank);
  e.needs_any.store(registration.needs_any);
}

void ConsoleCommand::reply(uint32_t message_code, const void* bytes, size_t length) const {
  send_frame(fd, message_code, bytes, length);
}

void register_console_command(uint32_t code, ConsoleCommandHandler handler) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.commands[code] = handler;
}

void register_console_message(uint32_t code, const char* name) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.messages[code] = name;
}

void register_settings_check(SettingsCheck check) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.checks.push_back(check);
}

ServiceRoutine registered_routine(int slot) {
  return valid_slot(slot) ? registry().slots[static_cast<size_t>(slot)].routine.load() : nullptr;
}

namespace {

// rank points at start_rank or stop_rank, so one routine builds both orders.
std::vector<int> worker_order(std::atomic<int> SlotEntry::*rank) {
  std::vector<std::pair<int, int>> ranked;  // (rank, slot)
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (kServiceSlots[slot].bit & kHousekeepingBits) continue;
    const SlotEntry& e = registry().slots[static_cast<size_t>(slot)];
    // An unregistered slot gets the largest int and sorts after every registered one.
    const int r = e.routine.load() ? (e.*rank).load() : std::numeric_limits<int>::max();
    ranked.emplace_back(r, slot);
  }
  // A stable sort keeps slot order among equal ranks: with slots 2 and 4 ranked 500 and slot 3
  // unregistered, the result is 2, 4, 3.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int> order;
  for (const auto& [r, slot] : ranked) order.push_back(slot);
  return order;
}

}  // namespace

std::vector<int> worker_start_order() { return worker_order(&SlotEntry::start_rank); }
std::vector<int> worker_stop_order() { return worker_order(&SlotEntry::stop_rank); }

uint32_t registered_needs(int slot) {
  return valid_slot(slot) ? registry().slots[static_cast<size_t>(slot)].needs_any.load() : 0;
}

SlotSocketConfig registered_socket_config(int slot) {
  return valid_slot(slot) ? registry().slots[static_cast<size_t>(slot)].socket_config.load() : nullptr;
}

ConsoleCommandHandler registered_console_command(uint32_t code) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.commands.find(code);
  return it == r.commands.end() ? nullptr : it->second;
}

const char* registered_console_message(uint32_t code) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.messages.find(code);
  return it == r.messages.end() ? nullptr : it->second;
}

void run_settings_checks(GlobalSettings& settings) {
  std::vector<SettingsCheck> checks;
  {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    // The checks are copied and run after the lock is released, so a check may call a register_
    // function without blocking on this non-recursive mutex.
    checks = r.checks;
  }
  for (SettingsCheck check : checks) check(settings);
}

}  // namespace quilo
