/*
 * Builds the HTTP server's log lines and bind error reports from numeric event codes and a
 * MessageBlock that carries the failing function, line and system error text. Two private switches
 * turn server and client codes into the name of the system call that failed. The public functions
 * wrap that name, or a fixed message for the few codes with their own wording, in a formatted
 * line. Each builder that takes a code answers an empty string, or false, for a code it does not
 * handle.
 */
#include "http/http_events.h"

#include <cstdio>

#include "platform/text.h"

namespace quilo {

namespace {

// The call each code stands for, as the log names it.
const char* server_call(int code) {
  // Codes 16, 17 and 18 all name bind(); their different wordings live in http_bind_error_report.
  switch (code) {
    case 9: return "_beginthreadex()";
    case 10: return "WaitForSingleObject()";
    case 11: return "WaitForMultipleObjects()";
    case 12: return "TerminateThread()";
    case 13: return "WSAStartup()";
    case 15: return "WSASocket()";
    case 16: case 17: case 18: return "bind()";
    case 19: return "listen()";
    case 20: return "WSACreateEvent()";
    case 21: return "WSAEventSelect()";
    case 22: return "WSAWaitForMultipleEvents()";
    case 23: return "WSAEnumNetworkEvents()";
    case 24: return "WSAAccept()";
    // Codes missing here, 14 among them, give nullptr; http_server_event_line handles 14 and the
    // connection limit before it asks.
    default: return nullptr;
  }
}

const char* client_call(int code) {
  switch (code) {
    case 0: return "_beginthreadex()";
    case 1: return "WSACreateEvent()";
    case 2: return "WSAEventSelect()";
    case 3: return "WSAWaitForMultipleEvents()";
    case 4: return "WSAEnumNetworkEvents()";
    case 5: return "WSASend()";
    case 6: return "TransmitFile()";
    case 7: return "WSARecv()";
    default: return nullptr;
  }
}

}  // namespace

std::string http_server_event_line(int code, const MessageBlock& msg) {
  // For the limit event the message block's system_error field carries the connection count as
  // text, not an error, and is printed with %s.
  if (code == kEvConnectionLimit)
    return strprintf("HTTP Warn: %s connections at once, the most this server serves: new "
                     "connections are answered 503 Service Unavailable",
                     msg.system_error);
  if (code == 14)
    return strprintf("HTTP Err: Required Socket version not available  Function: %s  Line: %d",
                  msg.function, msg.line);
  const char* call = server_call(code);
  // Unknown codes give an empty line rather than a line with a null call name.
  if (!call) return std::string();
  return strprintf("HTTP Err: %s SysError: %s  Function: %s  Line: %d", call, msg.system_error,
                msg.function, msg.line);
}

std::string http_client_error_line(int code, const MessageBlock& msg) {
  // Code 8 has no failing call, so it is the one client code with its own text.
  if (code == 8)
    return strprintf("HTTP Err: Thread not found in the list  Function: %s  Line: %d", msg.function,
                  msg.line);
  const char* call = client_call(code);
  if (!call) return std::string();
  return strprintf("HTTP Err: %s SysError: %s  Function: %s  Line: %d", call, msg.system_error,
                msg.function, msg.line);
}

std::string http_source_limit_line(const char* client, const MessageBlock& msg) {
  return strprintf("HTTP Warn: client [%s] holds %s connections, the most one address may: its "
                   "new connections are answered 503 Service Unavailable",
                   client, msg.system_error);
}

// Fills line and status and returns true for codes 26 to 29 and 31 to 34; for any other code, 30
// included, both outputs are left as they were and false is returned.
bool http_request_event_texts(int code, const char* resource, const char* client,
                              std::string& line, std::string& status) {
  switch (code) {
    case 26:
      line = strprintf("HTTP Err: Bad format request. Client [%s] ", client);
      status = "Bad format requestd";
      return true;
    case 27:
      line = strprintf("HTTP Err: 404 Resource not found. [%s] Client [%s]", resource, client);
      status = "404 Resource not found";
      return true;
    case 28:
      line = strprintf("HTTP Err: 416 Requested range not satisfiable. [%s] Client [%s]", resource,
                    client);
      status = "416 Requested range not satisfiable";
      return true;
    case 29:
      line = strprintf("HTTP Inf: 200 OK. Resource [%s] Client [%s] ", resource, client);
      status = "200 OK";
      return true;
    case 31:
      line = strprintf("HTTP Err: 403 Forbidden. [%s] Client [%s]", resource, client);
      status = "403 Forbidden";
      return true;
    case 32:
      line = strprintf("HTTP Inf: 301 Moved Permanently. [%s] Client [%s] ", resource, client);
      status = "301 Moved Permanently";
      return true;
    case 33:
      line = strprintf("HTTP Inf: 200 OK. Browse Page [%s] Client [%s] ", resource, client);
      status = "200 OK Browse Page";
      return true;
    case 34:
      line = strprintf("HTTP Err: 501 Not Implemented. Method [%s] Client [%s] ", resource, client);
      status = "501 Not Implemented";
      return true;
    default:
      return false;
  }
}

// address_text is printed twice for code 16 and once for 18; the port number appears only in the
// code 18 text, and codes outside 16 to 18 give an empty report.
std::string http_bind_error_report(int code, int port, const std::string& address_text) {
  const char* addr = address_text.c_str();
  switch (code) {
    case 16:
      return strprintf(
          "Error \n\nQuilo tried to bind the %s port\nto the interface %s\nwhich is not "
          "available for this host\nEither remove the %s service or suppress %s interface "
          "assignation",
          "HTTP", addr, "HTTP", addr);
    case 17:
      return strprintf(
          "Error \n\nQuilo cannot bind the %s port\nan application is already listening on this "
          "port\n",
          "HTTP");
    case 18:
      return strprintf("Error \n\nQuilo tried to bind the port # %d protocol %s\nto the interface "
                    "%s\n but failed\n",
                    port, "HTTP", addr);
    default:
      return std::string();
  }
}

}  // namespace quilo
