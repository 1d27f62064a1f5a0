/*
 * Runs the SYSLOG service loop. It reads the pipe-forwarding flag and the log-file path from the
 * global settings once, opens the pipe only when the flag is 1, and opens the file. Then, for each
 * accepted datagram, it appends a timestamped line to the file, forwards the raw bytes to the
 * pipe, and sends a notice record to the console. This continues until the service slot stops.
 */
#include "auxiliary/syslog_thread.h"

#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "auxiliary/auxiliary_wait.h"
#include "auxiliary/syslog_accept.h"
#include "auxiliary/syslog_file.h"
#include "auxiliary/syslog_line.h"
#include "auxiliary/syslog_notice.h"
#include "auxiliary/syslog_pipe.h"
#include "records/global_settings.h"
#include "core/log_channel.h"
#include "core/start_threads.h"
#include "core/to_console.h"
#include "platform/host.h"
#include "platform/udp_socket.h"

namespace quilo {

void syslog_thread() {
  const int sock = service_socket(kSlotSyslog);
  const auto [forward, path] = settings_read([](const GlobalSettings& s) {
    return std::make_pair(s.SYSLOG_ForwardLogToPipe,
                          std::string(s.SYSLOG_SaveLogToFile,
                                      strnlen(s.SYSLOG_SaveLogToFile,
                                              sizeof s.SYSLOG_SaveLogToFile)));
  });

  SyslogPipe pipe;
  if (forward == 1) {
    if (pipe.open(temp_directory())) {
      log_line(kLogFailure, "SYSLOG Inf: Named pipe QuiloSyslog created succesfully");
    } else {
      log_line(kLogFailure, "SYSLOG Err: Error creating named pipe QuiloSyslog");
    }
  }
  SyslogFile file;
  syslog_open_file(file, path);

  uint8_t buffer[kSyslogMaxMessage + 1];  // room for the terminator
  while (service_running(kSlotSyslog)) {
    Received r = receive_datagram(sock, buffer, kSyslogMaxMessage, kAuxiliaryWaitMs);
    // Checked again after the wait, so a datagram that arrives while the service is stopping is
    // dropped rather than logged.
    if (!service_running(kSlotSyslog)) break;
    // Timeouts, receive errors and empty datagrams go round the loop again.
    if (r.status != ReceiveStatus::kDatagram || r.length == 0) continue;
    if (!syslog_accept(buffer, r.length)) continue;
    const char* message = reinterpret_cast<const char*>(buffer);
    if (file.is_open()) {
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      file.append(syslog_file_line(local, message));
    }
    // The pipe gets exactly the r.length received bytes, not the formatted file line. A pipe that
    // failed to open at start is never retried.
    if (pipe.is_open()) pipe.write(buffer, r.length);
    // sin_addr.s_addr is already in network byte order, as syslog_notice_record expects.
    const auto notice = syslog_notice_record(r.from.sin_addr.s_addr, message);
    console_send(kMsgSyslog, notice.data(), notice.size(), false);
  }
  pipe.close();
  file.close();
  debug_trace("Thread Inf: SYSLOG thread ends here\n");
}

}  // namespace quilo
