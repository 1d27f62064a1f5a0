/*
 * Builds the persisted-settings table with three macros and says which entries are written back.
 * Each entry locates a GlobalSettings field by offset, type and size, so one loop over the table
 * can reach every field through its entry alone.
 */
#include "records/setting_descriptors.h"

#include <cstring>

#include <cstddef>

namespace quilo {

// The path literal is pasted onto the common prefix, so QS("TFTP", TFTP_Port, ...) gives the key
// path "SOFTWARE\\QUILO\\TFTP". The field name is both stringized into the value name and used for
// its offset, which ties each value name to the record field of the same spelling.
#define QS(path, name, type, size) \
  { "SOFTWARE\\QUILO\\" path, #name, offsetof(GlobalSettings, name), type, size }
// A string entry records the field's own sizeof as its capacity, while an integer entry records 4
// whatever the field's type.
#define QSTR(path, name) QS(path, name, kSettingString, sizeof(GlobalSettings::name))
#define QINT(path, name) QS(path, name, kSettingInteger, 4)

// The initializers must number exactly kSettingDescriptorCount: any entry the list leaves short
// would be zero-filled with a null key path.
const SettingDescriptor kSettingDescriptors[kSettingDescriptorCount] = {
    QINT("QUILO", QUILO_HideWnd),
    QINT("QUILO", QUILO_Services),
    QINT("QUILO", QUILO_UseEventLog),
    QSTR("QUILO", QUILO_LogFile),
    QSTR("QUILO", QUILO_ConsolePassword),
    QSTR("TFTP", TFTP_RootDirectory),
    QINT("TFTP", TFTP_Port),
    QINT("TFTP", TFTP_LimitNegotiatedWindowsize),
    QINT("TFTP", TFTP_LimitNegotiatedBlksize),
    QINT("TFTP", TFTP_MinInterFrameDelay),
    QSTR("TFTP", TFTP_ErrorSimulator),
    QINT("TFTP", TFTP_DirTextFile),
    QINT("TFTP", TFTP_Timeout),
    QINT("TFTP", TFTP_MaxRetransmit),
    QINT("TFTP", TFTP_SecurityLevel),
    QINT("TFTP", TFTP_TranslateUnixFileNames),
    QINT("TFTP", TFTP_Beep),
    QINT("TFTP", TFTP_BackSlashAsVirtualRoot),
    QINT("TFTP", TFTP_MD5File),
    QSTR("TFTP", TFTP_LocalIP),
    QINT("TFTP", TFTP_LowestUDPPort),
    QINT("TFTP", TFTP_HighestUDPPort),
    QINT("TFTP", TFTP_MulticastPort),
    QSTR("TFTP", TFTP_MulticastAddress),
    QINT("TFTP", TFTP_MaxSimultaneousTransfers),
    QINT("TFTP", TFTP_SupportForPortOption),
    QINT("TFTP", TFTP_IgnoreLastPacketAck),
    QSTR("TFTPC", TFTPC_Server),
    QINT("TFTPC", TFTPC_Blksize),
    QINT("TFTPC", TFTPC_Windowsize),
    QSTR("TFTPC", TFTPC_RemoteFile),
    QSTR("TFTPC", TFTPC_LocalFile),
    QINT("TFTPC", TFTPC_MinInterFrameDelay),
    QSTR("FTP", FTP_LocalIP),
    QINT("FTP", FTP_Port),
    QINT("FTP", FTP_LowestDataPort),
    QINT("FTP", FTP_HighestDataPort),
    QINT("FTP", FTP_Anonymous),
    QSTR("FTP", FTP_Usr1Name),
    QSTR("FTP", FTP_Usr1Pass),
    QSTR("FTP", FTP_Usr2Name),
    QSTR("FTP", FTP_Usr2Pass),
    QSTR("FTP", FTP_Usr3Name),
    QSTR("FTP", FTP_Usr3Pass),
    QSTR("FTP", FTP_AnonymousRootDirectory),
    QSTR("FTP", FTP_RegiteredRootDirectory),
    QSTR("HTTP", HTTP_LocalIP),
    QINT("HTTP", HTTP_Port),
    QSTR("HTTP", HTTP_DefaultPage),
    QINT("HTTP", HTTP_AllowFileBrowsing),
    QSTR("HTTP", HTTP_RootDir),
    QINT("HTTP", HTTP_TruncateGETFileName64),
    QSTR("NFS", NFS_LocalIP),
    QSTR("NFS", NFS_RootDir),
    QSTR("NFS", NFS_ExportName),
    QINT("NFS", NFS_SecurityLevel),
    QINT("NFS", NFS_Transport),
    QINT("NFS", NFS_Version),
    QINT("NFS", NFS_UserID),
    QINT("NFS", NFS_GroupID),
    QINT("NFS", NFS_MountdPort),
    QINT("NFS", NFS_NFSdPort),
    QSTR("DNS", DNS_LocalIP),
    QSTR("SYSLOG", SYS_LOGLocalIP),
    QSTR("SYSLOG", SYSLOG_SaveLogToFile),
    QINT("SYSLOG", SYSLOG_ForwardLogToPipe),
    QSTR("SNTP", SNTP_LocalIP),
    QINT("DHCP", DHCP_PersistantLeases),
    QINT("DHCP", DHCP_PingAddress),
    QSTR("DHCP", DHCP_LocalIP),
};
#undef QS
#undef QSTR
#undef QINT

// Exact comparison works because the macros give every NFS entry precisely this key path; every
// other section counts as written back.
bool written_back(const SettingDescriptor& d) {
  return std::strcmp(d.key_path, "SOFTWARE\\QUILO\\NFS") != 0;
}

}  // namespace quilo
