// Runs the share test once and prints what it logged, one line each: the system test of the
// share test drives it inside a network namespace beside a real Samba.
//   binl_smb_share_driver SHARE ROOT [SAMBA_CONFIG [ADDRESS [PORT]]]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "binl/testshare.h"
#include "platform/log_sink.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SHARE ROOT [SAMBA_CONFIG [ADDRESS [PORT]]]\n", argv[0]);
    return 2;
  }
  quilo::binl::ShareTestInputs in;
  in.root = argv[2];
  if (argc > 3) in.samba_config = argv[3];
  if (argc > 4) in.address = argv[4];
  if (argc > 5) in.port = static_cast<uint16_t>(std::atoi(argv[5]));
  quilo::LogCollector log;
  quilo::set_process_log(&log);
  const int rc = quilo::binl::test_share(std::atoi(argv[1]), in);
  quilo::set_process_log(nullptr);
  for (const auto& e : log.entries) std::printf("%d|%s\n", e.level, e.text.c_str());
  return rc == 0 ? 0 : 1;
}
