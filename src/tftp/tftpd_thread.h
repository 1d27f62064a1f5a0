// The TFTP transfer engine: one worker thread per accepted request, with the send engine
// (reads) and the receive engine (writes).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/event.h"
#include "platform/unique_fd.h"
#include "tftp/tftp_request.h"
#include "records/transfer_entry.h"

namespace quilo::tftp {

// One accepted request. The TFTP service thread owns the list; the worker fills the rest.
// Fields read by other threads (statistics, cancel) are atomic or under sock_mutex.
struct TransferRecord {
  std::atomic<bool> busy{false};
  std::atomic<pid_t> thread_id{0};
  uint32_t number = 0;
  uint32_t others_at_start = 0;
  int64_t start_time = 0;
  bool md5 = false;
  sockaddr_in client{};
  RequestBuffer request;

  std::mutex sock_mutex;  // guards sock against the console's cancel
  UniqueFd sock;          // the transfer's socket, closed by the worker as it ends

  std::atomic<uint32_t> bytes{0};
  std::atomic<uint32_t> recoveries{0};
  std::atomic<uint32_t> file_size{0};
  std::atomic<uint32_t> state{kStateRunning};

  Event stop;                 // set when the service stops
  std::atomic<bool> stopping{false};  // the same, for a check without a system call
  Event finished{true};       // set when the worker has ended (manual reset)

  TransferEntry entry() const;
};

// Runs one transfer; the worker thread's body.
void tftp_worker(std::shared_ptr<TransferRecord> rec);

// Tells the record's worker that the service stops: sets the stop event and ends a receive the
// worker may be blocked in.
void stop_transfer(TransferRecord& rec);

// Sends ERROR code on the record's socket; nothing when it has none.
void send_tftp_error(TransferRecord& rec, int code);

// Maps an open failure to its ERROR code: 1 for a missing file or directory, 3 for a lack of
// descriptors, memory or space, 2 for anything else.
int open_error_code(int err);

}  // namespace quilo::tftp
