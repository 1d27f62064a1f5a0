// Feeds arbitrary bytes to the console link's receiving side: frames first, then the same
// bytes as a peer's handshake. Properties: a frame never reports more bytes than the buffer
// holds, and a peer that does not know the password never passes the handshake.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "records/console_messages.h"
#include "link/tcp4u_exchg.h"

using namespace quilo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 40000) return 0;
  for (int mode = 0; mode < 2; ++mode) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // The bytes fit the socket buffer; then the peer closes.
    size_t off = 0;
    while (off < size) {
      ssize_t n = write(fds[1], data + off, size - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    if (mode == 0) {
      std::vector<uint8_t> buf(kConsoleReceiveBuffer);
      for (int i = 0; i < 64; ++i) {
        int r = receive_frame(fds[0], buf.data(), buf.size(), -1);
        if (r > static_cast<int>(buf.size())) abort();
        if (r <= 0) break;
      }
    } else {
      int r = console_handshake(fds[0], kServiceSide, kConsoleProtocolVersion, "dorma8107", -1);
      if (r == kHandshakeOk) abort();  // the bytes were fixed before our challenge existed
    }
    close(fds[0]);
    close(fds[1]);
  }
  return 0;
}
