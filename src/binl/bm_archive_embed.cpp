// The boot-manager archive, packed at build time, included into read-only data as it is.
#include "binl/bm_archive.h"

#ifndef QUILO_BM_ARCHIVE_PATH
#error QUILO_BM_ARCHIVE_PATH must name the packed boot-manager archive
#endif

asm(".section .rodata\n"
    ".balign 16\n"
    ".global quilo_bm_archive_begin\n"
    "quilo_bm_archive_begin:\n"
    ".incbin \"" QUILO_BM_ARCHIVE_PATH "\"\n"
    ".global quilo_bm_archive_end\n"
    "quilo_bm_archive_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const uint8_t quilo_bm_archive_begin[];
extern "C" const uint8_t quilo_bm_archive_end[];

namespace quilo::binl {

std::span<const uint8_t> embedded_bm_archive() {
  return {quilo_bm_archive_begin, static_cast<size_t>(quilo_bm_archive_end - quilo_bm_archive_begin)};
}

}  // namespace quilo::binl
