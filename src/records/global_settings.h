// The global settings record: every setting but the DHCP ones. One instance lives in the
// services; the console holds a copy. It travels whole over the console link (messages 104
// and 209), so its layout is a wire format: 4618 bytes, little-endian, strings NUL-terminated
// and NUL-padded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace quilo {

#pragma pack(push, 2)
struct GlobalSettings {
  char TFTP_RootDirectory[260];
  int32_t log_level;                       // from QUILO_LOG; not stored in the settings file
  int32_t TFTP_Timeout;
  int32_t TFTP_MaxRetransmit;
  int32_t TFTP_LimitNegotiatedWindowsize;
  int32_t TFTP_LimitNegotiatedBlksize;
  int32_t TFTP_MinInterFrameDelay;
  char TFTP_ErrorSimulator[200];
  int32_t TFTP_SecurityLevel;
  int32_t TFTP_Port;
  int32_t QUILO_HideWnd;
  int32_t tftp_negotiate_options;          // 1 = option negotiation on; not stored
  int32_t tftp_pxe_compatibility;          // not stored
  int32_t gui_progress_windows;            // not stored
  int32_t TFTP_DirTextFile;
  int32_t TFTP_MD5File;
  uint8_t reserved_516[4];
  int32_t TFTP_TranslateUnixFileNames;
  int32_t TFTP_Beep;
  int32_t TFTP_BackSlashAsVirtualRoot;
  char TFTP_LocalIP[16];
  int32_t QUILO_Services;
  int32_t TFTP_LowestUDPPort;
  int32_t TFTP_HighestUDPPort;
  char QUILO_LogFile[260];
  char SYSLOG_SaveLogToFile[260];
  int32_t SYSLOG_ForwardLogToPipe;
  char TFTP_MulticastAddress[16];
  int32_t TFTP_MulticastPort;
  int32_t DHCP_PersistantLeases;
  int32_t DHCP_PingAddress;
  char DHCP_LocalIP[16];
  int32_t QUILO_UseEventLog;
  char QUILO_ConsolePassword[12];
  int32_t TFTP_SupportForPortOption;
  int32_t TFTP_IgnoreLastPacketAck;
  char TFTPC_Server[256];
  int32_t TFTPC_Blksize;
  int32_t TFTPC_Windowsize;
  char TFTPC_RemoteFile[512];
  char TFTPC_LocalFile[512];
  int32_t TFTPC_MinInterFrameDelay;
  char FTP_LocalIP[16];
  int32_t FTP_Port;
  int32_t FTP_LowestDataPort;
  int32_t FTP_HighestDataPort;
  int32_t FTP_Anonymous;
  char FTP_Usr1Name[32];
  char FTP_Usr1Pass[32];
  char FTP_Usr2Name[32];
  char FTP_Usr2Pass[32];
  char FTP_Usr3Name[32];
  char FTP_Usr3Pass[32];
  char FTP_AnonymousRootDirectory[260];
  char FTP_RegiteredRootDirectory[260];
  char HTTP_LocalIP[16];
  int32_t HTTP_Port;
  char HTTP_DefaultPage[256];
  int32_t HTTP_AllowFileBrowsing;
  char HTTP_RootDir[260];
  int32_t HTTP_TruncateGETFileName64;
  char NFS_LocalIP[16];
  char NFS_RootDir[260];
  char NFS_ExportName[260];
  int32_t NFS_SecurityLevel;
  int32_t NFS_Transport;
  int32_t NFS_Version;
  int32_t NFS_UserID;
  int32_t NFS_GroupID;
  int32_t NFS_MountdPort;
  int32_t NFS_NFSdPort;
  char DNS_LocalIP[16];
  char SYS_LOGLocalIP[16];
  char SNTP_LocalIP[16];
  int32_t TFTP_MaxSimultaneousTransfers;
  char working_directory[260];             // the effective TFTP root
  int32_t tftp_report_period_ms;           // 2000
  int32_t gui_running_services;            // console side: mask from message 108; 0 here
  uint16_t console_port;                   // 1994, or the port actually bound
};
#pragma pack(pop)

static_assert(sizeof(GlobalSettings) == 4618);
#define QUILO_AT(field, off) static_assert(offsetof(GlobalSettings, field) == (off), #field)
QUILO_AT(TFTP_RootDirectory, 0);
QUILO_AT(log_level, 260);
QUILO_AT(TFTP_Timeout, 264);
QUILO_AT(TFTP_MaxRetransmit, 268);
QUILO_AT(TFTP_LimitNegotiatedWindowsize, 272);
QUILO_AT(TFTP_LimitNegotiatedBlksize, 276);
QUILO_AT(TFTP_MinInterFrameDelay, 280);
QUILO_AT(TFTP_ErrorSimulator, 284);
QUILO_AT(TFTP_SecurityLevel, 484);
QUILO_AT(TFTP_Port, 488);
QUILO_AT(QUILO_HideWnd, 492);
QUILO_AT(tftp_negotiate_options, 496);
QUILO_AT(tftp_pxe_compatibility, 500);
QUILO_AT(gui_progress_windows, 504);
QUILO_AT(TFTP_DirTextFile, 508);
QUILO_AT(TFTP_MD5File, 512);
QUILO_AT(reserved_516, 516);
QUILO_AT(TFTP_TranslateUnixFileNames, 520);
QUILO_AT(TFTP_Beep, 524);
QUILO_AT(TFTP_BackSlashAsVirtualRoot, 528);
QUILO_AT(TFTP_LocalIP, 532);
QUILO_AT(QUILO_Services, 548);
QUILO_AT(TFTP_LowestUDPPort, 552);
QUILO_AT(TFTP_HighestUDPPort, 556);
QUILO_AT(QUILO_LogFile, 560);
QUILO_AT(SYSLOG_SaveLogToFile, 820);
QUILO_AT(SYSLOG_ForwardLogToPipe, 1080);
QUILO_AT(TFTP_MulticastAddress, 1084);
QUILO_AT(TFTP_MulticastPort, 1100);
QUILO_AT(DHCP_PersistantLeases, 1104);
QUILO_AT(DHCP_PingAddress, 1108);
QUILO_AT(DHCP_LocalIP, 1112);
QUILO_AT(QUILO_UseEventLog, 1128);
QUILO_AT(QUILO_ConsolePassword, 1132);
QUILO_AT(TFTP_SupportForPortOption, 1144);
QUILO_AT(TFTP_IgnoreLastPacketAck, 1148);
QUILO_AT(TFTPC_Server, 1152);
QUILO_AT(TFTPC_Blksize, 1408);
QUILO_AT(TFTPC_Windowsize, 1412);
QUILO_AT(TFTPC_RemoteFile, 1416);
QUILO_AT(TFTPC_LocalFile, 1928);
QUILO_AT(TFTPC_MinInterFrameDelay, 2440);
QUILO_AT(FTP_LocalIP, 2444);
QUILO_AT(FTP_Port, 2460);
QUILO_AT(FTP_LowestDataPort, 2464);
QUILO_AT(FTP_HighestDataPort, 2468);
QUILO_AT(FTP_Anonymous, 2472);
QUILO_AT(FTP_Usr1Name, 2476);
QUILO_AT(FTP_Usr1Pass, 2508);
QUILO_AT(FTP_Usr2Name, 2540);
QUILO_AT(FTP_Usr2Pass, 2572);
QUILO_AT(FTP_Usr3Name, 2604);
QUILO_AT(FTP_Usr3Pass, 2636);
QUILO_AT(FTP_AnonymousRootDirectory, 2668);
QUILO_AT(FTP_RegiteredRootDirectory, 2928);
QUILO_AT(HTTP_LocalIP, 3188);
QUILO_AT(HTTP_Port, 3204);
QUILO_AT(HTTP_DefaultPage, 3208);
QUILO_AT(HTTP_AllowFileBrowsing, 3464);
QUILO_AT(HTTP_RootDir, 3468);
QUILO_AT(HTTP_TruncateGETFileName64, 3728);
QUILO_AT(NFS_LocalIP, 3732);
QUILO_AT(NFS_RootDir, 3748);
QUILO_AT(NFS_ExportName, 4008);
QUILO_AT(NFS_SecurityLevel, 4268);
QUILO_AT(NFS_Transport, 4272);
QUILO_AT(NFS_Version, 4276);
QUILO_AT(NFS_UserID, 4280);
QUILO_AT(NFS_GroupID, 4284);
QUILO_AT(NFS_MountdPort, 4288);
QUILO_AT(NFS_NFSdPort, 4292);
QUILO_AT(DNS_LocalIP, 4296);
QUILO_AT(SYS_LOGLocalIP, 4312);
QUILO_AT(SNTP_LocalIP, 4328);
QUILO_AT(TFTP_MaxSimultaneousTransfers, 4344);
QUILO_AT(working_directory, 4348);
QUILO_AT(tftp_report_period_ms, 4608);
QUILO_AT(gui_running_services, 4612);
QUILO_AT(console_port, 4616);
#undef QUILO_AT

// Bits of QUILO_Services and of the running-services mask.
enum ServiceBit : uint32_t {
  kBitTftp = 0x0001,
  kBitTftpClient = 0x0002,
  kBitDhcp = 0x0004,
  kBitSyslog = 0x0008,
  kBitSntp = 0x0010,
  kBitDns = 0x0020,
  kBitFtp = 0x0040,
  kBitHttp = 0x0080,
  kBitPdhcp = 0x0100,
  kBitBinl = 0x0200,
  kBitNfs = 0x0400,
  kBitConsole = 0x1000,
  kBitRegistry = 0x2000,
  kBitScheduler = 0x4000,
  kHousekeepingBits = 0x7000,
};

// The record as it stands before the settings file is read.
GlobalSettings default_global_settings();

// The services' instance. The Console thread replaces it (message 209) while service threads
// read it, so every access goes through these guards.
// Runs f(const GlobalSettings&) under a shared lock and returns its result.
template <class F>
auto settings_read(F&& f);
// Runs f(GlobalSettings&) under the exclusive lock.
template <class F>
void settings_update(F&& f);
GlobalSettings settings_snapshot();
void settings_replace(const GlobalSettings& s);

// Current log level (offset 260), kept apart so that log_line reads it without a lock.
int current_log_level();

// Copies text into a fixed NUL-terminated field, cutting it to size - 1 characters.
void copy_field(char* field, size_t size, const char* text);
template <size_t N>
void copy_field(char (&field)[N], const char* text) { copy_field(field, N, text); }

// The text of a fixed field, up to its NUL or its end.
template <size_t N>
std::string field_text(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n]) ++n;
  return std::string(field, n);
}

// --- implementation details of the guards ---
namespace detail {
std::shared_mutex& settings_mutex();
GlobalSettings& settings_instance();
void settings_changed();  // refreshes the cached log level
}  // namespace detail

template <class F>
auto settings_read(F&& f) {
  std::shared_lock lock(detail::settings_mutex());
  return f(static_cast<const GlobalSettings&>(detail::settings_instance()));
}

template <class F>
void settings_update(F&& f) {
  {
    std::unique_lock lock(detail::settings_mutex());
    f(detail::settings_instance());
  }
  detail::settings_changed();
}

}  // namespace quilo
