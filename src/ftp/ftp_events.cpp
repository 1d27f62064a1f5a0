/*
 * Turns event codes into the texts the server reports. client_event_texts fills a log line and,
 * for most codes, a console record's text and status from the client's address and user.
 * account_event_line and server_event_line return one log line per code, and server_event_line
 * also fills an error-box text for the three bind failures. Unknown codes give empty results.
 * build_console_record packs address, text and status into fixed fields of a byte record.
 */
#include "ftp/ftp_events.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace quilo::ftp {
namespace {

// Received and Sent events can come before login, so an empty user is shown as a placeholder.
const char* user_or_none(const ClientInfo& c) {
  return c.user.empty() ? "(Not logged in)" : c.user.c_str();
}

// Copies at most size - 1 bytes and writes no terminator; the record is zeroed first, so each
// field still ends in NUL. A 20-character string in the 16-byte field keeps its first 15
// characters.
void copy_field(uint8_t* dst, size_t size, const std::string& s) {
  const size_t n = std::min(s.size(), size - 1);
  std::memcpy(dst, s.data(), n);
}

}  // namespace

ClientEventTexts client_event_texts(int code, const ClientInfo& c, const std::string& text) {
  ClientEventTexts t;
  // The c_str pointers stay valid while c and text live, which covers every strprintf below.
  const char* a = c.address.c_str();
  const char* u = c.user.c_str();
  const char* x = text.c_str();
  switch (code) {
    case kEvNewClient:
      t.log = strprintf("FTP  Inf: New client; IP [%s] Server IP [%s]", a, c.server_address.c_str());
      break;
    case kEvClientDeleted:
      t.log = strprintf("FTP  Inf: Client IP [%s] has been deleted", a);
      break;
    case kEvDisconnected:
      t.log = strprintf("FTP  Inf: Client IP [%s] has been disconnected", a);
      t.console = true;
      t.status = "Client disconnected";
      break;
    case kEvLoggedIn:
      t.log = strprintf("FTP  Inf: Client IP [%s] has logged-in as %s", a, u);
      t.console = true;
      t.status = strprintf("Logged as [%s]", u);
      break;
    case kEvUploading:
      t.log = strprintf("FTP  Inf: Client %s IP [%s] is uploading %s", u, a, x);
      t.console = true;
      t.text = text;
      t.status = strprintf("Upload [%s]", u);
      break;
    case kEvDownloading:
      t.log = strprintf("FTP  Inf: Client [%s] IP [%s] is downloading %s", u, a, x);
      t.console = true;
      t.text = text;
      t.status = strprintf("Download [%s]", u);
      break;
    case kEvListing:
      t.log = strprintf("FTP  Inf: Client [%s] IP [%s] is listing %s", u, a, x);
      t.console = true;
      t.text = text;
      t.status = strprintf("Listing [%s]", u);
      break;
    // A directory change goes to the console only, with no log line.
    case kEvChangedDir:
      t.console = true;
      t.text = text;
      t.status = strprintf("CD [%s]", u);
      break;
    case kEvReceived:
      t.log = strprintf("FTP  Inf: Received from [%s] (%s)>  %s", user_or_none(c), a, x);
      t.console = true;
      t.text = text;
      t.status = strprintf("Rcv Command [%s]", user_or_none(c));
      break;
    case kEvSent:
      t.log = strprintf("FTP  Inf: Sent to [%s] (%s)>  %s", user_or_none(c), a, x);
      t.console = true;
      t.text = text;
      t.status = strprintf("Sent [%s]", user_or_none(c));
      break;
    case kEvTooManyPass:
      t.log = strprintf("FTP  Warn: Too many pass tries for (%s)", a);
      t.console = true;
      t.status = "Too many pass tries";
      break;
    case kEvClnt:
      t.log = strprintf("FTP  Inf: Client IP [%s] has proceed the CLNT FTP command: %s", a, x);
      t.console = true;
      t.status = strprintf("CLNT FTP command: [%s]", x);
      break;
    // A failed SITE command is logged only, with no console record.
    case kEvSiteFailed:
      t.log = strprintf("FTP  Err: Client IP [%s] SITE command: %s failed", a, x);
      break;
    // Other codes leave t as constructed: empty log and console false.
    default:
      break;
  }
  return t;
}

// text is the password text for a created account and the root directory for a bad root; any other
// code gives an empty line.
std::string account_event_line(int code, const std::string& name, const std::string& text) {
  switch (code) {
    case kEvAccountCreated:
      return strprintf("FTP  Inf: New user created; Name:[%s] Password:[%s] ", name.c_str(),
                       text.c_str());
    case kEvAccountDeleted:
      return strprintf("FTP  Inf: User [%s] has been deleted", name.c_str());
    case kEvAccountBadRoot:
      return strprintf("FTP  Err: Creating User [%s] invalid root directory [%s]", name.c_str(),
                       text.c_str());
    default:
      return std::string();
  }
}

// report may be null; it is written only for the bind failures, while the log line is returned for
// every known code.
std::string server_event_line(int code, const ServerEventInfo& i, std::string* report) {
  const char* addr = i.bind_address.c_str();
  switch (code) {
    case kEvServerStarted:
      return strprintf("FTP  Inf: Server started OK at [%s] offering publicly [%s] restrictedly [%s] ",
                       addr, i.public_root.c_str(), i.restricted_root.c_str());
    case kEvStoppedListening:
      return "FTP  Inf: Stopped listening";
    case kEvAccepting:
      return "FTP  Inf: Accepting incoming connections";
    case kEvStoppedAccepting:
      return "FTP  Inf: Stopped accepting incoming connections";
    case kEvBindNotAvailable:
      if (report)
        *report = strprintf(
            "Error \n\nQuilo tried to bind the %s port\nto the interface %s\nwhich is not "
            "available for this host\nEither remove the %s service or suppress %s interface "
            "assignation",
            "FTP", addr, "FTP", addr);
      return strprintf("FTP  Err: bind() IP address [%s] not available", addr);
    case kEvBindInUse:
      if (report)
        *report = strprintf(
            "Error \n\nQuilo cannot bind the %s port\nan application is already listening on "
            "this port\n",
            "FTP");
      return strprintf("FTP  Err: bind() port %d already in use at [%s]", i.port, addr);
    case kEvBindFailed:
      if (report)
        *report = strprintf(
            "Error \n\nQuilo tried to bind the port # %d protocol %s\nto the interface %s\n but "
            "failed\n",
            i.port, "FTTP", addr);
      return strprintf("FTP  Err: bind() failed at [%s] port %d", addr, i.port);
    case kEvNoMemory:
      return "FTP  Err: The CFtpServer class could not allocate memory";
    case kEvNoThread:
      return "FTP  Err: The CFtpServer class could not create a thread";
    case kEvNetError:
      // The underlying TCP server's report is passed through as detail.
      return strprintf("FTP  Err: %s", i.detail.c_str());
    default:
      return std::string();
  }
}

// Layout: address at offset 0 (16 bytes), text at 16 (260), status at 276 (400), ending at 676;
// the memset supplies the NUL padding copy_field relies on.
void build_console_record(const std::string& address, const std::string& text,
                          const std::string& status, uint8_t (&out)[kConsoleRecordSize]) {
  std::memset(out, 0, sizeof out);
  copy_field(out, 16, address);
  copy_field(out + 16, 260, text);
  copy_field(out + 276, 400, status);
}

}  // namespace quilo::ftp
