// The TFTP client engine of the console's TFTPC page, without the page: GET and PUT with
// blksize, windowsize and tsize proposals, a 3-second timer and MD5 of the data. It is driven
// by events (a datagram arrived, the timer expired), so a GUI can wrap it; run() is a small
// event loop for the command line.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tftp/error_simulator.h"
#include "tftp/md5_digest.h"
#include "tftp/micro_timer.h"

namespace quilo::tftp {

enum ClientDirection : int { kClientGet = 1, kClientPut = 2 };

struct ClientOptions {
  int direction = kClientGet;
  std::string server;
  uint16_t port = 69;
  std::string remote_file;
  std::string local_file;
  std::string blksize = "1468";    // the box's text; proposed when it begins with a digit
  std::string windowsize = "8";
  uint32_t delay_us = 80;          // TFTPC_MinInterFrameDelay
  // run(): look for the next datagram this long before sleeping, as boot firmware that polls
  // its network card does (0 = sleep at once).
  uint32_t busy_poll_us = 0;
  bool full_path_as_remote = false;
  SimulatorConfig simulator;
};

class TftpClient {
 public:
  using LogFn = std::function<void(int level, const std::string& line)>;
  static constexpr int kTimerMs = 3000;
  static constexpr int kRunSliceMs = 100;  // run(): longest wait before the timer is looked at

  explicit TftpClient(LogFn log = {});
  ~TftpClient();
  TftpClient(const TftpClient&) = delete;
  TftpClient& operator=(const TftpClient&) = delete;

  // tftpc_start: validates, opens the file, sends the request, starts the timer. Returns false
  // with message() set when the transfer could not start.
  bool start(const ClientOptions& o);
  int socket_fd() const { return sock_.get(); }
  // Monotonic milliseconds at which the timer expires, or -1 while no timer runs.
  int64_t timer_deadline_ms() const { return deadline_ms_; }
  void on_datagram();
  void on_timer();
  void cancel();  // Break

  // Runs until the transfer ends; returns 0 on success.
  int run();

  bool finished() const { return finished_; }
  bool succeeded() const { return ok_; }
  // "Transfer OK" summary, or the failure message.
  const std::string& message() const { return message_; }
  uint32_t blocks() const { return blocks_done_; }
  uint32_t retransmissions() const { return retrans_; }
  std::string md5() const { return md5_hex_; }
  // From the request to the end of a successful transfer, in microseconds.
  uint64_t elapsed_us() const { return elapsed_us_; }

 private:
  // The steps of start(). Each that fails sets the message and returns false.
  bool refuse(const std::string& why);
  bool check_options();
  bool open_local_file();
  void prepare_buffers();
  bool open_socket();
  bool resolve_server();
  bool send_request();
  // The name the request asks for: the remote file, or for a PUT without one the local file
  // (its last part unless full_path_as_remote).
  std::string remote_name() const;

  void fail(const std::string& msg);
  void finish();
  void stop();
  void restart_timer();
  void send_bytes(const uint8_t* p, size_t n);
  void read_oack(const uint8_t* p, size_t n);
  void send_ack(uint16_t block);
  // Takes the queued datagrams; with wait, blocks for the first (up to the socket's time-out).
  // Returns how many were taken.
  int receive(bool wait);
  // Receives without sleeping for up to busy_poll_us; true when something arrived (or ended).
  bool poll_briefly();
  void handle_datagram(const uint8_t* p, size_t n);
  // Writes the buffered blocks of a GET; false (and the transfer failed) on a write error.
  bool flush_output();
  void get_datagram(const uint8_t* p, size_t n);
  void put_datagram(const uint8_t* p, size_t n);
  void put_send_window();
  uint32_t block_count() const;

  LogFn log_;
  ClientOptions o_;
  UniqueFd sock_;
  UniqueFd fd_;  // the local file
  bool connected_ = false;
  sockaddr_in server_{};
  std::string local_path_;
  int64_t deadline_ms_ = -1;
  int64_t start_ms_ = 0;
  uint64_t start_ns_ = 0;
  uint64_t elapsed_us_ = 0;

  uint64_t file_size_ = 0;
  bool size_known_ = false;
  uint32_t blksize_ = 512;
  uint32_t proposed_window_ = 1;
  uint32_t window_ = 1;
  uint32_t cur_ = 0;       // GET: last block written; PUT: last block sent
  uint32_t base_ = 1;
  uint32_t saved_cur_ = 0, saved_base_ = 1;
  int expiries_ = 0;
  uint32_t retrans_ = 0;
  bool oack_pending_ = false;
  bool written_ = false;
  bool gap_answered_ = false;
  bool acked_any_ = false;
  uint16_t last_ack_ = 0;
  uint32_t next_hash_ = 1;
  std::unique_ptr<Md5Digest> md5_;
  std::string md5_hex_;
  std::unique_ptr<MicroTimer> timer_;
  DropList drops_;
  // Datagrams taken by one receive call, and the GET data written per write call.
  static constexpr size_t kReceiveBatch = 16;
  static constexpr size_t kOutputBuffer = 256 * 1024;
  std::vector<uint8_t> buf_;  // kReceiveBatch slots of one datagram each
  std::vector<uint8_t> out_;
  std::array<iovec, kReceiveBatch> iov_{};
  std::array<mmsghdr, kReceiveBatch> msgs_{};

  bool finished_ = false;
  bool ok_ = false;
  std::string message_;
  uint32_t blocks_done_ = 0;
};

}  // namespace quilo::tftp
