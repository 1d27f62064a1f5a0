// quilo-tftp: get or put one file with the client engine of the console's TFTPC page.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tftp/tftp_client.h"

namespace {

// Exit status 2 marks a command-line error, apart from the 1 of a transfer that could not start.
int usage() {
  fprintf(stderr,
          "usage: quilo-tftp get|put SERVER REMOTE LOCAL [--port P] [--blksize N] "
          "[--windowsize N] [--delay US] [--busy-poll US] [--verbose]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quilo::tftp;
  // The verb, the server and both file names are positional and required.
  if (argc < 5) return usage();
  ClientOptions o;
  if (!strcmp(argv[1], "get")) o.direction = kClientGet;
  else if (!strcmp(argv[1], "put")) o.direction = kClientPut;
  else return usage();
  o.server = argv[2];
  o.remote_file = argv[3];
  o.local_file = argv[4];
  bool verbose = false;
  for (int i = 5; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and advances i, so the loop does not read it
    // again as an option.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--verbose" || a == "-v") { verbose = true; continue; }
    if (!(v = value())) return usage();
    // atoi yields 0 for non-numeric text and the cast keeps the low 16 bits, so --port 70000
    // becomes 4464. The blksize and windowsize values stay as text.
    if (a == "--port") o.port = static_cast<uint16_t>(atoi(v));
    else if (a == "--blksize") o.blksize = v;
    else if (a == "--windowsize") o.windowsize = v;
    else if (a == "--delay") o.delay_us = static_cast<uint32_t>(atoi(v));
    else if (a == "--busy-poll") o.busy_poll_us = static_cast<uint32_t>(atoi(v));
    else return usage();
  }
  // Log lines reach stderr only with --verbose; the callback ignores its integer argument.
  TftpClient c([verbose](int, const std::string& line) {
    if (verbose) fprintf(stderr, "%s\n", line.c_str());
  });
  if (!c.start(o)) {
    fprintf(stderr, "Transfer ERR\n%s\n", c.message().c_str());
    return 1;
  }
  int rc = c.run();
  if (rc == 0) printf("Transfer OK\n%s\n", c.message().c_str());
  // The summary counts whole seconds; benchmarks want the transfer's own time.
  if (rc == 0 && verbose) fprintf(stderr, "Transfer time: %llu us\n",
                                  static_cast<unsigned long long>(c.elapsed_us()));
  else fprintf(stderr, "Transfer ERR\n%s\n", c.message().c_str());
  // The exit status is run's own result, 0 on success.
  return rc;
}
