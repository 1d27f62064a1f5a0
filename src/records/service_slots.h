// The thirteen service slots: their names, running-mask bits, sockets and wake-up methods.
// The launcher runs them; consoles read the running-services mask through the same table.
#pragma once

#include <cstdint>

namespace quilo {

enum ServiceIndex : int {
  kSlotConsole = 0,
  kSlotRegistry = 1,
  kSlotScheduler = 2,
  kSlotDhcp = 3,
  kSlotPdhcp = 4,
  kSlotBinl = 5,
  kSlotTftp = 6,
  kSlotFtp = 7,
  kSlotHttp = 8,
  kSlotSntp = 9,
  kSlotDns = 10,
  kSlotSyslog = 11,
  kSlotNfs = 12,
  kSlotCount = 13,
};

enum SocketKind : int { kNoSocket = 0, kUdpSocket = 2 };
enum WakeMethod : int { kWakeByDatagram = 0, kWakeByEvent = 1 };

using ServiceRoutine = void (*)();

// Static description of one slot.
struct ServiceSlot {
  const char* name;
  uint32_t bit;
  int stack_size;
  int socket_kind;
  const char* database_name;  // services database name, or nullptr
  int default_port;
  // The configured port and bind address are read from the global settings when started.
  int wake_method;
};
extern const ServiceSlot kServiceSlots[kSlotCount];

}  // namespace quilo
