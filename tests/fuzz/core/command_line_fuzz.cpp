// The command-line splitter over arbitrary text. Properties: at most 30 arguments, nothing
// longer than the 511 characters kept, and a switch value is always one of the arguments.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/startup.h"

using namespace quilo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  CommandLine cl = parse_command_line(line);
  if (cl.args.size() > 30) abort();
  size_t total = 0;
  for (const auto& a : cl.args) total += a.size();
  if (total > 511) abort();
  auto present = [&](const std::string& v) {
    return std::find(cl.args.begin(), cl.args.end(), v) != cl.args.end();
  };
  if ((cl.has_ini && !present(cl.ini)) || (cl.has_log && !present(cl.log)) ||
      (cl.has_dir && !present(cl.dir)))
    abort();
  return 0;
}
