/*
 * Lists thirteen service slots, each pairing a name with its ServiceBit, a number, a socket kind,
 * a service name with a port, and a wake mode.
 */
#include "records/service_slots.h"

#include "records/global_settings.h"

namespace quilo {

// Every datagram-woken slot has a UDP socket; TFTP has one but wakes by event, and FTP, HTTP and
// NFS name a port with no socket.
const ServiceSlot kServiceSlots[kSlotCount] = {
    {"Console", kBitConsole, 16384, kNoSocket, nullptr, 0, kWakeByEvent},
    {"Registry", kBitRegistry, 1024, kNoSocket, nullptr, 0, kWakeByEvent},
    {"Scheduler", kBitScheduler, 1024, kNoSocket, nullptr, 0, kWakeByEvent},
    {"DHCP", kBitDhcp, 8192, kUdpSocket, "bootps", 67, kWakeByDatagram},
    {"PDHCP", kBitPdhcp, 8192, kUdpSocket, "pdhcp", 4011, kWakeByDatagram},
    {"BINL", kBitBinl, 8192, kNoSocket, nullptr, 0, kWakeByEvent},
    {"TFTP", kBitTftp, 1024, kUdpSocket, "tftp", 69, kWakeByEvent},
    {"FTP", kBitFtp, 1024, kNoSocket, "ftp", 21, kWakeByEvent},
    {"HTTP", kBitHttp, 1024, kNoSocket, "http", 80, kWakeByEvent},
    {"SNTP", kBitSntp, 1024, kUdpSocket, "ntp", 123, kWakeByDatagram},
    {"DNS", kBitDns, 1024, kUdpSocket, "domain", 53, kWakeByDatagram},
    {"SYSLOG", kBitSyslog, 1024, kUdpSocket, "syslog", 514, kWakeByDatagram},
    {"NFS", kBitNfs, 1024, kNoSocket, "nfs", 0, kWakeByEvent},
};

}  // namespace quilo
