// Bookkeeping of the send engine (reads): windowed sending, full and partial-window
// acknowledgements, time-outs and the 16-bit block-number roll-over. The engine asks it
// which block to send and feeds it ACKs and time-outs; it owns no socket or file.
#pragma once

#include <cstdint>
#include <string>

#include "platform/log_sink.h"

namespace quilo::tftp {

// Timeout schedule: (T + 3) / 4 s after progress, (T + 1) / 2 s after one time-out, T after.
int tftp_wait_seconds(int timeout_s, int consecutive_timeouts);

// A transfer that makes no progress for this long ends, whatever time-out its client chose:
// a client's time-out applies to each wait within it.
constexpr uint64_t kStallDeadlineMs = 120 * 1000;

// The wait before the next answer: the time-out schedule's, cut to what the stall deadline
// leaves since the last progress (0 once it has passed).
int stall_wait_seconds(int scheduled, uint64_t progress_ms, uint64_t now_ms);

// The 32-bit block counter at or below `counter` whose low 16 bits are `block`.
uint32_t counter_at_or_below(uint32_t counter, uint16_t block);

enum class EngineEnd { kContinue, kSuccess, kFailMaxRetries, kFailTimeout };

class SendWindow {
 public:
  // n: block count; window: 1 for lock-step; oack: the first wait is for ACK 0.
  SendWindow(uint32_t n, uint32_t window, bool window_option, bool oack);

  // Send phase: true while block `next()` must go out now.
  bool must_send() const;
  uint32_t next() const { return next_; }
  // After block next() was sent (or dropped by the simulator).
  void block_sent();

  void on_timeout(LogList* log);
  void on_ack(uint16_t a, LogList* log);
  // The end test after each wait. name: the requested name, for the log lines.
  EngineEnd end_test(int max_retransmit, bool ignore_last_ack, const std::string& name,
                     LogList* log);

  uint32_t base() const { return base_; }
  uint32_t block_count() const { return n_; }
  uint32_t window() const { return window_; }
  int timeouts() const { return timeouts_; }
  int rounds() const { return rounds_; }
  uint32_t recoveries() const { return recoveries_; }
  uint16_t last_inorder_ack() const { return last_; }

 private:
  uint32_t n_, window_;
  bool window_option_;
  uint32_t next_ = 1, base_;
  uint32_t highest_sent_ = 0;  // the highest block sent so far
  int timeouts_ = 0, rounds_ = 0;
  uint16_t last_ = 0;
  bool out_of_order_ = false;
  uint32_t recoveries_ = 0;
};

// Bookkeeping of the receive engine (writes).
class ReceiveWindow {
 public:
  ReceiveWindow(uint32_t blksize, uint32_t window, uint32_t n, bool tsize_announced);

  struct Action {
    bool write = false;  // store the data (the expected block)
    bool ack = false;    // then acknowledge
  };
  Action on_data(uint16_t block, uint32_t length, LogList* log);
  void on_timeout(LogList* log);  // always acknowledges
  // Sends ACK (next - 1); the base moves to next.
  uint16_t take_ack();
  EngineEnd end_test(int max_retransmit, const std::string& name, LogList* log);
  // The block just written was the last one: end_test will report success.
  bool complete() const { return data_length_ != blksize_ || (tsize_ && n_ <= next_ - 1); }

  uint32_t next() const { return next_; }
  uint32_t base() const { return base_; }
  uint64_t written() const { return written_; }
  uint32_t recoveries() const { return recoveries_; }
  int timeouts() const { return timeouts_; }

 private:
  uint32_t blksize_, window_, n_;
  bool tsize_;
  uint32_t next_ = 1, base_ = 1;
  int timeouts_ = 0, rounds_ = 0;
  bool retransmit_ = false;
  uint32_t data_length_;
  uint64_t written_ = 0;
  uint32_t recoveries_ = 0;
};

}  // namespace quilo::tftp
