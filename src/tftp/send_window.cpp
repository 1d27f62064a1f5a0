#include "tftp/send_window.h"

#include <algorithm>

#include "platform/text.h"

namespace quilo::tftp {

int tftp_wait_seconds(int t, int c) {
  if (c == 0) return (t + 3) / 4;
  if (c == 1) return (t + 1) / 2;
  return t;
}

int stall_wait_seconds(int scheduled, uint64_t progress_ms, uint64_t now_ms) {
  const uint64_t spent = now_ms - progress_ms;
  if (spent >= kStallDeadlineMs) return 0;
  const uint64_t left_s = (kStallDeadlineMs - spent + 999) / 1000;
  return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(scheduled), left_s));
}

uint32_t counter_at_or_below(uint32_t counter, uint16_t block) {
  return counter - ((counter - block) & 0xFFFFu);
}

SendWindow::SendWindow(uint32_t n, uint32_t window, bool window_option, bool oack)
    : n_(n), window_(window ? window : 1), window_option_(window_option), base_(oack ? 0 : 1) {}

bool SendWindow::must_send() const {
  if (base_ == 0) return false;
  uint32_t last = base_ + window_ - 1;
  if (last > n_) last = n_;
  return next_ <= last;
}

void SendWindow::block_sent() {
  out_of_order_ = false;
  if (next_ == base_ + window_ - 1 || next_ == n_) ++rounds_;
  if (next_ > highest_sent_) highest_sent_ = next_;
  ++next_;
}

void SendWindow::on_timeout(LogList* log) {
  if (base_ == 0) {
    // Waiting for the OACK's acknowledgement: counted, so that a client that vanished after
    // the OACK frees its transfer like any other.
    ++timeouts_;
    return;
  }
  add_log(log, kLogNotable, strprintf("TFTP Err: timeout waiting for ack blk 16#%d \t#%d",
                            static_cast<int>(next_ % 65536) - 1, static_cast<int>(next_ - 1)));
  if (window_option_) {
    next_ = base_;
  } else {
    // The block after the last in-order acknowledgement, across the roll-over.
    next_ = counter_at_or_below(next_, static_cast<uint16_t>(last_ + 1));
    // Blocks up to the last in-order ACK are acknowledged even when an out-of-order ACK
    // kept the window from moving; without this the resend would lie beyond the window.
    if (next_ > base_) base_ = next_;
  }
  ++timeouts_;
}

void SendWindow::on_ack(uint16_t a, LogList* log) {
  // An ACK of a block this transfer has never sent is no answer at all: it counts like a
  // time-out, so that a client sending only such ACKs ends its transfer as a silent one does.
  const uint16_t ahead = static_cast<uint16_t>(a - static_cast<uint16_t>(highest_sent_));
  const bool never_sent = ahead != 0 && ahead < 0x8000;
  if (never_sent) ++timeouts_;
  if (!window_option_) {
    // Only a block already sent can be acknowledged in order; a peer acknowledging blocks
    // never sent would otherwise move the resend point past the end of the file.
    bool was_sent = static_cast<uint16_t>(next_ - 1 - a) < 0x8000 && next_ > 1;
    if (a == static_cast<uint16_t>(last_ + 1) && was_sent) last_ = a;
    else if (a > last_ + 1) out_of_order_ = true;
  }
  if (out_of_order_) {
    if (a > last_ + 1)
      add_log(log, kLogNotable, strprintf("TFTP Err: Ack of block 16#%d out of sequence (last ackd block 16#%d !)",
                                a, last_));
    return;
  }
  if (never_sent) {
    add_log(log, kLogNotable, strprintf("TFTP Err: Ack of block 16#%d never sent (last sent block 16#%d)", a,
                              static_cast<int>(highest_sent_ % 65536)));
    return;
  }
  if (a == static_cast<uint16_t>(next_ - 1) || (a == 0 && next_ == 1) || a == n_) {
    recoveries_ += static_cast<uint32_t>(timeouts_);
    base_ = next_;
    timeouts_ = rounds_ = 0;
    return;
  }
  if (window_option_ && base_ > 0) {
    // A partial acknowledgement names a block of the window sent, from its first block up
    // to the one before the last sent; compared as 16-bit distances so the roll-over holds.
    uint32_t k = static_cast<uint16_t>(a + 1 - base_);
    if (k >= 1 && next_ > base_ + 1 && k <= next_ - base_ - 1) {
      ++recoveries_;
      ++rounds_;
      timeouts_ = 0;
      next_ = base_ + k;
      base_ = next_;
      add_log(log, kLogNotable, strprintf("TFTP Err: Partial window ACK at block 16#%d\t#%d",
                                static_cast<int>(next_ % 65536) - 1, static_cast<int>(next_ - 1)));
      return;
    }
    if (rounds_ < 3 && base_ != 1 && a == static_cast<uint16_t>(next_ - 2))
      add_log(log, kLogNotable, strprintf("TFTP Inf: Ack block 16%d already received; ignored", a));
    return;
  }
  if (!window_option_ && a != last_ && rounds_ < 3 && base_ != 1 &&
      a == static_cast<uint16_t>(last_ - 1))
    add_log(log, kLogNotable, strprintf("TFTP Inf: Ack block 16%d already received; ignored", a));
}

EngineEnd SendWindow::end_test(int max_retransmit, bool ignore_last_ack, const std::string& name,
                               LogList* log) {
  bool finish = next_ > n_ && (ignore_last_ack || rounds_ == 0);
  if (!finish) {
    if (rounds_ < 25 && timeouts_ < max_retransmit) return EngineEnd::kContinue;
  }
  if (rounds_ >= 25) {
    add_log(log, kLogFailure, strprintf("TFTP Err: MAX RETRIES while waiting for Ack block 16%d. file <%s>",
                              static_cast<int>(next_ % 65536 + window_) - 2, name.c_str()));
    return EngineEnd::kFailMaxRetries;
  }
  if (timeouts_ >= max_retransmit) {
    if (next_ <= n_) {
      add_log(log, kLogNotable, strprintf("TFTP Err: TIMEOUT & abort waiting for Ack block #%d ",
                                static_cast<int>(next_ + window_ - 1)));
      return EngineEnd::kFailTimeout;
    }
    add_log(log, kLogNotable, strprintf("TFTP Warn: Last block 16#%d not acked for file <%s>",
                              static_cast<int>(next_ % 65536 + window_) - 2, name.c_str()));
    recoveries_ += static_cast<uint32_t>(timeouts_);
  }
  return EngineEnd::kSuccess;
}

ReceiveWindow::ReceiveWindow(uint32_t blksize, uint32_t window, uint32_t n, bool tsize)
    : blksize_(blksize), window_(window ? window : 1), n_(n), tsize_(tsize), data_length_(blksize) {}

ReceiveWindow::Action ReceiveWindow::on_data(uint16_t b, uint32_t length, LogList* log) {
  Action act;
  if (b == 0 && base_ == 1) {
    data_length_ = length;
    if (written_ == 0 && next_ == 1 && rounds_ == 0) {
      add_log(log, kLogNotable, "TFTP Warn: First block sent by client is #0, should be #1, fixed by server");
      base_ = 0;
      act.ack = b == static_cast<uint16_t>(base_ + window_ - 1);
    }
    return act;
  }
  bool window_done = b == static_cast<uint16_t>(base_ + window_ - 1);
  if (b == static_cast<uint16_t>(next_)) {
    ++next_;
    recoveries_ += static_cast<uint32_t>(timeouts_);
    retransmit_ = false;
    timeouts_ = rounds_ = 0;
    data_length_ = length;
    written_ += length;
    act.write = true;
    act.ack = window_done || length < blksize_ || (tsize_ && n_ == next_ - 1);
    return act;
  }
  if (retransmit_) {
    retransmit_ = false;
    act.ack = true;
  } else {
    act.ack = window_done || length < blksize_ || (tsize_ && n_ == next_ - 1);
  }
  return act;
}

void ReceiveWindow::on_timeout(LogList* log) {
  add_log(log, kLogDetail, strprintf("TFTP Err: timeout while waiting for Data block #%d", static_cast<int>(base_)));
  retransmit_ = true;
  ++timeouts_;
}

uint16_t ReceiveWindow::take_ack() {
  base_ = next_;
  return static_cast<uint16_t>(next_ - 1);
}

EngineEnd ReceiveWindow::end_test(int max_retransmit, const std::string& name, LogList* log) {
  if (data_length_ == blksize_ && timeouts_ < max_retransmit && (!tsize_ || n_ > next_ - 1))
    return EngineEnd::kContinue;
  if (timeouts_ >= max_retransmit) {
    add_log(log, kLogFailure, strprintf("TFTP Err: TIMEOUT while waiting for Data block %d, file <%s>",
                              static_cast<int>((base_ + 1) % 65536), name.c_str()));
    return EngineEnd::kFailTimeout;
  }
  return EngineEnd::kSuccess;
}

}  // namespace quilo::tftp
