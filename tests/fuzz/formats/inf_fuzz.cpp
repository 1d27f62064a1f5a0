// INF files from outside: any bytes parse or are refused, and every lookup stays inside what
// was parsed. Input: the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "formats/inf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quilo::InfFile inf;
  if (!inf.parse(std::span<const uint8_t>(data, size))) return 0;
  // Walk the sections the RIS preparation walks, with every lookup.
  for (const char* section : {"Version", "Manufacturer", "Strings", "Models"}) {
    quilo::InfContext ctx;
    int lines = 0;
    for (bool more = inf.find_first_line(section, std::nullopt, &ctx); more && lines < 10000;
         more = inf.find_next_line(&ctx), ++lines) {
      const size_t n = inf.field_count(ctx);
      for (size_t i = 0; i <= n + 1; ++i) {
        const auto f = inf.string_field(ctx, i);
        if (i <= n && !f) abort();
        if (i > n && f) abort();
        if (f) {
          const auto key = inf.string_field(ctx, 0);
          quilo::InfContext first;
          if (key && !key->empty() && !inf.find_first_line(section, *key, &first)) abort();
          inf.has_section(*f);
        }
      }
      if (!inf.line_text(ctx)) abort();
    }
    quilo::InfContext m;
    if (inf.find_first_line(section, "CopyFiles", &m)) {
      int matches = 0;
      while (inf.find_next_match_line(&m, "CopyFiles") && ++matches < 10000) {
      }
    }
  }
  return 0;
}
