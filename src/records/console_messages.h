// Message codes of the console link.
#pragma once

#include <cstdint>

namespace quilo {

// Codes 1 to 117 travel from the services to the console and 200 to 217 the other way. The value
// 215 is not used.
enum ConsoleCode : uint32_t {
  // services -> console
  kMsgLogLine = 1,
  kMsgNoticeBox = 2,
  kMsgErrorBox = 3,
  kMsgTransferStart = 100,
  kMsgTransferEnd = 101,
  kMsgTransferStats = 102,
  kMsgLeaseList = 103,
  kMsgGlobalSettings = 104,
  kMsgDhcpSettings = 105,
  kMsgWorkingDirectory = 106,
  kMsgSyslog = 107,
  kMsgRunningServices = 108,
  kMsgAddressList = 109,
  kMsgEndOfInit = 110,
  kMsgDirectory = 111,
  kMsgDnsEntry = 112,
  kMsgBinlEntry = 113,
  kMsgPxeBoot = 114,
  kMsgFtpEntry = 115,
  kMsgHttpEntry = 116,
  kMsgSntpEntry = 117,
  // console -> services
  kCmdCancelTransfer = 200,
  kCmdStopTftp = 201,
  kCmdStopDhcp = 202,
  kCmdStopServices = 203,
  kCmdSuspendServices = 204,
  kCmdStartServices = 205,
  kCmdGetDhcpSettings = 206,
  kCmdGetGlobalSettings = 207,
  kCmdStoreDhcpSettings = 208,
  kCmdStoreGlobalSettings = 209,
  kCmdRestoreDefaults = 210,
  kCmdSetWorkingDirectory = 211,
  kCmdGetWorkingDirectory = 212,
  kCmdDeleteLease = 213,
  kCmdGetRunningServices = 214,
  kCmdGetInterfaces = 216,
  kCmdGetDirectory = 217,
};

// The version of the console protocol this code speaks, kept next to the message codes it covers.
constexpr uint32_t kConsoleProtocolVersion = 12;
constexpr uint16_t kDefaultConsolePort = 1994;
// Equal to sizeof(DhcpSettingsRecord); the record header checks this with a static_assert.
constexpr size_t kDhcpSettingsRecordSize = 17704;
// 17708 = a 4-byte message code + the 17704-byte DHCP settings record.
constexpr size_t kConsoleReceiveBuffer = 17708;  // code + largest payload

}  // namespace quilo
