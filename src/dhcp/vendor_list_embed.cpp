// The embedded vendor list: the generated text file, included into read-only data as it is.
#include <string_view>

#include "dhcp/mac_vendors.h"

#ifndef QUILO_EVC_PATH
#error QUILO_EVC_PATH must name the generated vendor list
#endif

asm(".section .rodata\n"
    ".balign 16\n"
    ".global quilo_evc_begin\n"
    "quilo_evc_begin:\n"
    ".incbin \"" QUILO_EVC_PATH "\"\n"
    ".global quilo_evc_end\n"
    "quilo_evc_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char quilo_evc_begin[];
extern "C" const char quilo_evc_end[];

namespace quilo::dhcp {

std::string_view embedded_vendor_list() {
  return std::string_view(quilo_evc_begin, static_cast<size_t>(quilo_evc_end - quilo_evc_begin));
}

}  // namespace quilo::dhcp
