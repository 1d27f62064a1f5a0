// The console's requests for a service's settings record and the record each is answered with.
// A console asks for them whether or not that service is in the build: the core answers a
// request no linked service took with the record all zero, so the console's pages still fill.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/console_messages.h"

namespace quilo {

struct RecordRequest {
  uint32_t request;  // console -> services
  uint32_t answer;   // services -> console
  size_t size;       // bytes of the record
};

inline constexpr RecordRequest kRecordRequests[] = {
    {kCmdGetDhcpSettings, kMsgDhcpSettings, kDhcpSettingsRecordSize},
};

inline const RecordRequest* find_record_request(uint32_t request) {
  for (const RecordRequest& r : kRecordRequests)
    if (r.request == request) return &r;
  return nullptr;
}

}  // namespace quilo
