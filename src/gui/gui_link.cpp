/*
 * Keeps the window's side of the console link without blocking: a read notifier feeds arriving
 * bytes to the frame assembler and emits one signal per message, and outgoing frames wait in a
 * queue that a write notifier drains. A one-second watchdog tracks when data last arrived. Every
 * failure goes through fail, which closes the link and emits ended once.
 */
#include "gui/gui_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

#include "records/console_messages.h"
#include "platform/clock.h"
#include "platform/debug_output.h"

namespace quilo::gui {

GuiLink::GuiLink(QObject* parent) : QObject(parent) {
  watchdog_.setInterval(1000);
  connect(&watchdog_, &QTimer::timeout, this, &GuiLink::on_watchdog);
}

GuiLink::~GuiLink() { close(); }

void GuiLink::attach(int fd) {
  close();
  fd_ = fd;
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  read_ = new QSocketNotifier(static_cast<qintptr>(fd_), QSocketNotifier::Read, this);
  write_ = new QSocketNotifier(static_cast<qintptr>(fd_), QSocketNotifier::Write, this);
  // Enabled only while bytes are queued; otherwise it would fire on every pass of the event loop.
  write_->setEnabled(false);
  connect(read_, &QSocketNotifier::activated, this, &GuiLink::on_readable);
  connect(write_, &QSocketNotifier::activated, this, &GuiLink::on_writable);
  last_rx_ms_ = static_cast<int64_t>(monotonic_ms());
  probe_ms_ = 0;
  lost_ = false;
  watchdog_.start();
}

void GuiLink::send(uint32_t code, const void* payload, size_t length) {
  if (fd_ < 0) return;
  // A null payload is sent as empty, which build_frame turns into a single NUL byte.
  auto frame = build_frame(code, std::span<const uint8_t>(static_cast<const uint8_t*>(payload), payload ? length : 0));
  out_.insert(out_.end(), frame.begin(), frame.end());
  flush();
}

void GuiLink::send_text(uint32_t code, const std::string& text) { send(code, text.c_str(), text.size() + 1); }

void GuiLink::flush() {
  while (fd_ >= 0 && !out_.empty()) {
    ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // A partial send drops only the bytes taken; on EAGAIN the rest waits for the write
      // notifier, while a zero return or any other error fails the link.
      out_.erase(out_.begin(), out_.begin() + n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    fail(false);
    return;
  }
  if (write_) write_->setEnabled(fd_ >= 0 && !out_.empty());
}

void GuiLink::on_writable() { flush(); }

void GuiLink::on_readable() {
  uint8_t buf[65536];
  // At most 64 reads of 64 KiB per wake-up, so a busy peer cannot hold the event loop; whatever is
  // left is read on the notifier's next activation.
  for (int rounds = 0; rounds < 64 && fd_ >= 0; ++rounds) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) {
      fail(true);
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      fail(false);
      return;
    }
    // Any data counts as an answer, closing an open watchdog question and clearing lost.
    last_rx_ms_ = static_cast<int64_t>(monotonic_ms());
    probe_ms_ = 0;
    if (lost_) {
      lost_ = false;
      Q_EMIT lost_changed(false);
    }
    std::vector<ConsoleMessage> msgs;
    frames_.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)), &msgs);
    if (frames_.failed()) {
      fail(false);
      return;
    }
    for (auto& m : msgs) {
      Q_EMIT message(m.code, QByteArray(reinterpret_cast<const char*>(m.payload.data()),
                                         static_cast<qsizetype>(m.payload.size())));
      if (fd_ < 0) return;  // a handler closed the link
    }
  }
}

void GuiLink::on_watchdog() {
  if (fd_ < 0) return;
  const int64_t now = static_cast<int64_t>(monotonic_ms());
  // Example: data last came at 0 ms, the question goes out at the first tick from 4000 ms, and
  // lost is raised once 5000 ms more pass without data, at about 9000 ms; only one question is
  // open at a time.
  if (probe_ms_ == 0) {
    if (now - last_rx_ms_ >= kQuietMs) {
      probe_ms_ = now;
      send(kCmdGetRunningServices);
    }
    return;
  }
  if (!lost_ && now - probe_ms_ >= kAnswerMs) {
    lost_ = true;
    Q_EMIT lost_changed(true);
  }
}

void GuiLink::fail(bool by_peer) {
  // Further failures emit nothing, since close leaves fd_ at -1.
  if (fd_ < 0) return;
  close();
  Q_EMIT ended(by_peer);
}

void GuiLink::close(int flush_ms) {
  // With flush_ms, queued bytes get until the deadline to leave, waiting up to 50 ms at a time for
  // the socket to take more; a hard send error stops trying, and whatever is still queued is
  // dropped below.
  if (fd_ >= 0 && flush_ms > 0 && !out_.empty()) {
    const uint64_t deadline = monotonic_ms() + static_cast<uint64_t>(flush_ms);
    while (!out_.empty() && monotonic_ms() < deadline) {
      ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out_.erase(out_.begin(), out_.begin() + n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
  }
  watchdog_.stop();
  delete read_;
  delete write_;
  read_ = write_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  out_.clear();
}

}  // namespace quilo::gui
