// Option negotiation (RFC 2347, 2348, 2349, 7440 and "udpport"): reads the request's option
// pairs and builds the OACK. Pure.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/log_sink.h"
#include "tftp/tftp_request.h"

namespace quilo::tftp {

struct NegotiationInput {
  bool is_read = true;
  uint64_t file_size = 0;     // size of the file opened for a read
  uint16_t local_port = 0;    // local port of the transfer socket (udpport's answer)
};

struct Negotiated {
  uint32_t blksize = 512;
  uint32_t timeout = 3;
  uint32_t window = 1;        // 1 = lock-step
  bool window_option = false;
  bool tsize_announced = false;  // a write announced its size
  bool tsize_invalid = false;    // a write's tsize is not a plain decimal count of bytes
  uint64_t file_size = 0;     // the read's size, or the size a write announced
  uint32_t reply_port = 0;    // TFTP_Port when udpport was acknowledged
  std::vector<uint8_t> oack;  // opcode 6 and the acknowledged pairs; empty: no OACK
};

Negotiated negotiate_options(const RequestBuffer& req, size_t options_at, const RequestSettings& s,
                             const NegotiationInput& in, LogList* log);

}  // namespace quilo::tftp
