/*
 * Serves files read-only over HTTP by filling in the hooks of CGenericServer: the base class runs
 * the connections and asks this class whether a request is complete, whether it is acceptable, and
 * what to answer. Start checks and opens the root directory and then runs the server. Each request
 * becomes a reply through build_http_reply, using the settings fixed before Start. Every outcome
 * is raised as an event, and the callbacks set in the constructor turn server and client events
 * into log lines and console records. set_flags and set_local_ip_text must be called before Start.
 */
#include "http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "records/console_messages.h"
#include "core/log_channel.h"
#include "core/to_console.h"
#include "http/http_events.h"
#include "http/http_filter.h"
#include "http/http_pages.h"
#include "http/http_record.h"
#include "platform/path_layer.h"

namespace quilo {

// Caps connections in total and per client address before anything can be accepted, and routes
// both event hooks to the log functions below. The busy response text is built once here and then
// kept.
CHTTPServer::CHTTPServer() : busy_response_(http_busy_response()) {
  SetConnectionLimits({kMaxConnections, kMaxConnectionsPerClient});
  server_event = [this](int code, const MessageBlock& msg) { log_server_event(code, msg); };
  client_event = [this](int code, const ClientContext* client, const MessageBlock& msg) {
    log_client_event(code, client, msg);
  };
}

// Client threads call back into this object, so they must be gone before it is.
CHTTPServer::~CHTTPServer() { Shutdown(); }

void CHTTPServer::set_flags(bool allow_browsing, bool truncate_names) {
  settings_.allow_browsing = allow_browsing;
  settings_.truncate_names = truncate_names;
}

std::string CHTTPServer::address_text() const {
  // The address goes into s_addr as it is, so it is held in network byte order. A value of 0
  // stands for every local address and is shown by the constant's name.
  if (bind_address() == 0) return "INADDR_ANY";
  in_addr a{};
  a.s_addr = bind_address();
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

int CHTTPServer::Start(uint32_t bind_address, const std::string& root,
                       const std::string& default_page, uint16_t port,
                       uint32_t client_idle_timeout_ms) {
  settings_.root = root;
  settings_.default_page = default_page;
  struct stat st {};
  // Rejects an empty root and any path that is missing or is not a directory. In those cases the
  // server is not run and 0 is returned.
  if (root.empty() || stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    raise_server_event(kHttpStartFailed, "invalid directory", "CHTTPServer::Start", __LINE__);
    return 0;
  }
  // A trailing '/' lets names be appended to the root directly: "/srv/www" becomes "/srv/www/".
  if (settings_.root.back() != '/') settings_.root += '/';
  // O_PATH opens the directory only as an anchor for lookups below it, not for reading. Its
  // descriptor is shared through settings_, from which every reply is built.
  root_dir_.reset(::open(settings_.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  settings_.root_fd = root_dir_.get();
  // Whether the root holds its own favicon.ico is checked once, here at start.
  settings_.own_favicon = resolve_below_root(settings_.root, "favicon.ico").exists;
  if (!Run(bind_address, port, client_idle_timeout_ms)) {
    raise_server_event(kHttpStartFailed, "", "CHTTPServer::Start", __LINE__);
    return 0;
  }
  raise_server_event(kHttpStarted, "", "CHTTPServer::Start", __LINE__);
  return 1;
}

bool CHTTPServer::IsRequestComplete(std::string_view request) {
  return http_request_complete(request);
}

bool CHTTPServer::IsRequestAcceptable(std::string_view request) {
  return http_request_acceptable(request);
}

bool CHTTPServer::ParseRequest(const std::string& request, std::string& response,
                               int& keep_alive, ClientContext* client, UniqueFd& file,
                               uint64_t& file_size, int64_t& first, int64_t& last) {
  HttpReply reply;
  // The event is raised before the result is checked, so rejected requests are logged and reported
  // too.
  bool ok = build_http_reply(request, settings_, time(nullptr), reply);
  raise_client_event(reply.event, client, reply.resource.c_str(), "CHTTPServer::ParseRequest",
                     __LINE__);
  if (!ok) return false;
  // Outputs are moved out only on success; on failure the caller's arguments are left as they
  // were. keep_alive is passed as 1 or 0.
  response = std::move(reply.text);
  keep_alive = reply.keep_alive ? 1 : 0;
  file = std::move(reply.file);
  file_size = reply.file_size;
  first = reply.first;
  last = reply.last;
  return true;
}

void CHTTPServer::log_server_event(int code, const MessageBlock& msg) {
  if (code == kHttpStarted) {
    // Every line of this server is written at the failure level: always shown.
    log_line(kLogFailure,
             "HTTP Inf: Server started OK on port [%d] at [%s] offering publicly [%s]", port(),
             address_text().c_str(), settings_.root.c_str());
    return;
  }
  if (code == kHttpStartFailed) {
    // The first field says "invalid directory" when there was no root to offer.
    log_line(kLogFailure, "HTTP Err: Server failed starting at [%s] offering publicly [%s]",
             local_ip_text_.c_str(),
             msg.system_error[0] ? msg.system_error : settings_.root.c_str());
    return;
  }
  // For other server events, the connection-limit line is logged at the notable level and every
  // other line at the failure level. An empty line means nothing is logged.
  std::string line = http_server_event_line(code, msg);
  if (!line.empty()) log_line(code == kEvConnectionLimit ? kLogNotable : kLogFailure, "%s", line.c_str());
  // A boxed report is added whenever http_bind_error_report has text for this code.
  std::string report = http_bind_error_report(code, port(), address_text());
  if (!report.empty()) log_error_box("%s", report.c_str());
}

void CHTTPServer::log_client_event(int code, const ClientContext* client,
                                   const MessageBlock& msg) {
  // A client may be absent, and then the address is empty.
  const char* address = client ? client->address : "";
  std::string line, status;
  // Request events produce both a log line and a console record. For a bad request the record's
  // detail field is left empty; the other request events carry msg.system_error.
  if (http_request_event_texts(code, msg.system_error, address, line, status)) {
    log_line(kLogFailure, "%s", line.c_str());
    auto record =
        http_console_record(address, code == kHttpBadRequest ? "" : msg.system_error, status);
    console_send(kMsgHttpEntry, record.data(), record.size(), false);
    return;
  }
  // This code is logged at the notable level only, and no console record is sent.
  if (code == kEvClientSourceLimit) {
    log_line(kLogNotable, "%s", http_source_limit_line(address, msg).c_str());
    return;
  }
  // Every other client code goes through the generic error line and is dropped when that line is
  // empty.
  line = http_client_error_line(code, msg);
  if (!line.empty()) log_line(kLogFailure, "%s", line.c_str());
}

}  // namespace quilo
