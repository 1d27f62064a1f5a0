// CHTTPServer: the read-only HTTP file server on top of CGenericServer. GET and HEAD of files
// (with single byte ranges), default pages, directory listings and built-in icons below one
// root; each request is logged and reported to the console.
#pragma once

#include <cstdint>
#include <string>

#include "net/generic_server.h"
#include "http/http_request.h"

namespace quilo {

class CHTTPServer : public CGenericServer {
 public:
  // Connections served at once, and from one client address: a crowd, or one client that
  // opens connections and sends nothing, cannot take every thread of the process.
  static constexpr size_t kMaxConnections = 256;
  static constexpr size_t kMaxConnectionsPerClient = 64;

  CHTTPServer();
  ~CHTTPServer() override;

  // Flags copied from the settings before Start.
  void set_flags(bool allow_browsing, bool truncate_names);
  // HTTP_LocalIP as stored, for the start failure report.
  void set_local_ip_text(const std::string& text) { local_ip_text_ = text; }

  // Serves root on bind_address:port. Returns 1 when the server runs.
  int Start(uint32_t bind_address, const std::string& root, const std::string& default_page,
            uint16_t port, uint32_t client_idle_timeout_ms);

  const HttpSettings& settings() const { return settings_; }

 protected:
  void OnClientAccepted(const char*, uint16_t) override {}
  void OnBytesSent(size_t) override {}
  std::string_view BusyResponse() const override { return busy_response_; }
  bool IsRequestComplete(std::string_view request) override;
  bool IsRequestAcceptable(std::string_view request) override;
  bool ParseRequest(const std::string& request, std::string& response, int& keep_alive,
                    ClientContext* client, UniqueFd& file, uint64_t& file_size, int64_t& first,
                    int64_t& last) override;

 private:
  void log_server_event(int code, const MessageBlock& msg);
  void log_client_event(int code, const ClientContext* client, const MessageBlock& msg);
  std::string address_text() const;

  HttpSettings settings_;
  UniqueFd root_dir_;  // the root, opened for lookups below it
  std::string local_ip_text_;
  const std::string busy_response_;
};

}  // namespace quilo
