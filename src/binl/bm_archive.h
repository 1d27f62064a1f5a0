// The boot-manager archive carried inside the program (7z, LZMA): extraction from memory, and
// the unpack-and-hold step that puts the menu loaders into the TFTP root and keeps them open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/unique_fd.h"

namespace quilo::binl {

// The archive's bytes.
std::span<const uint8_t> embedded_bm_archive();

// Extracts every file entry whose path matches pattern (a regular expression, or an exact
// name when is_regex is false) under dest, keeping the paths or not. A file that already holds
// the same bytes is left untouched. Returns 0, -2 when the archive cannot be opened, -5 when
// nothing matched, -3 when an entry cannot be read and -9 when a file cannot be written (also
// for a member path that would leave dest).
int extract_archive(std::span<const uint8_t> archive, const std::string& pattern, bool is_regex,
                    const std::string& dest, bool keep_paths);

inline constexpr size_t kHeldSlots = 50;
using HeldFiles = std::array<UniqueFd, kHeldSlots>;

// The loaders opened for reading by the hold step, in order (paths below the TFTP root).
inline constexpr const char* kHeldLoaders[] = {
    "BM\\PXEQUILO\\BIOS\\pxequilo.0",    "BM\\PXEQUILO\\BIOS\\vesamenu.c32",
    "BM\\PXEQUILO\\BIOS\\pxechain.cbt",  "BM\\PXEQUILO\\BIOS\\memdisk",
    "BM\\PXEQUILO\\BIOS\\mboot.c32",     "BM\\PXEQUILO\\BIOS\\chain.c32",
    "BM\\PXEQUILO\\EFI32\\pxequilo.efi", "BM\\PXEQUILO\\EFI32\\vesamenu.c32",
    "BM\\PXEQUILO\\EFI64\\pxequilo.efi", "BM\\PXEQUILO\\EFI64\\vesamenu.c32",
};

// Unpacks "^BM.*" from archive into root and opens the loaders into held. 0, -9 when the
// unpack fails, -10 ... -19 when the first, ..., tenth loader cannot be opened (logged).
int unpack_and_hold(std::span<const uint8_t> archive, const std::string& root, HeldFiles& held);

}  // namespace quilo::binl
