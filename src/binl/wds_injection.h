// The injection of the network client and the user's additions into a copy of a WIA_WDS
// asset's boot image: the scratch files, the item list, and the update with its log lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "binl/wds_type.h"
#include "formats/wim_image.h"

namespace quilo::binl {

// Image paths of $OEM$\$Boot$\$1 that are never injected (our readmes and answer files that
// would start an unattended setup).
inline constexpr const char* kNotInjected[] = {
    "\\QuiloReadme.txt", "\\Autounattend.xml", "\\Unattend.xml", "\\$WinPEDriver$\\NIC\\QuiloReadme.txt",
    "\\Windows\\System32\\QuiloReadme.txt",
};
// The walk of the user's additions stops once the list holds more than this many items.
inline constexpr size_t kMaxWalkItems = 200;

// The user's additions below boot1_dir ($OEM$\$Boot$\$1), appended to items: each file, and
// each directory that holds nothing, with its path below boot1_dir.
void walk_user_additions(const std::string& boot1_dir, std::vector<WimUpdateItem>* items);

struct InjectionListInputs {
  std::string head_dir;
  std::string class_dir;  // WIA_WDS (for its Unattend.ini)
  WdsType type = WdsType::kInvalid;
  bool x64 = false;       // the boot image is AMD64 (else x86)
  std::string temp_dir;   // where Quilo1.tmp ... Quilo4.tmp are
};
// The whole list in order: user additions, Unattend.ini, the client and Winpeshl.ini (types 0
// and 1), and the edit note Quilo.txt when anything precedes it.
std::vector<WimUpdateItem> injection_list(const InjectionListInputs& in);

// Quilo3.tmp, the edit note, with the local time of the edit.
std::string edit_note_text();
// Quilo4.tmp, the generated Winpeshl.ini.
inline constexpr char kWinpeshlText[] = "[LaunchApp]\r\nAppPath = %SYSTEMROOT%\\System32\\QuiloPENet.exe\r\n";

// Writes the scratch files into temp_dir: Quilo3.tmp always, and with the client (types 0 and
// 1) Quilo4.tmp when missing and Quilo1.tmp/Quilo2.tmp from archive when either is missing.
// False after logging "ABORT, Couldn't create".
bool prepare_scratch_files(const std::string& temp_dir, std::span<const uint8_t> archive, bool client);

struct InjectionInputs {
  std::string head_dir;
  std::string class_dir;
  WdsKind kind;
  std::string temp_dir;
  std::span<const uint8_t> archive;
};
// Source and destination of the injection.
std::string injection_source(const InjectionInputs& in);
std::string injection_destination(const InjectionInputs& in);

// Injects into a copy of the boot image: the number of items (0: nothing to inject, nothing
// written) or -1 after logging why.
int inject_boot_image(const InjectionInputs& in);

}  // namespace quilo::binl
