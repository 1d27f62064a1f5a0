// Accounts and the login rules of a session: what USER and PASS answer, and when too many
// passwords close the connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quilo::ftp {

// Rights of an account.
enum Right : unsigned {
  kRightRetrieve = 1,   // RETR
  kRightStore = 2,      // STOR, APPE, STOU, SITE CHMOD
  kRightDelete = 4,     // DELE, RNFR
  kRightList = 8,       // LIST, NLST, STAT with an argument
  kRightMakeDir = 16,   // MKD, XMKD
  kRightRemoveDir = 32, // RMD, XRMD
};
inline constexpr unsigned kAnonymousRights = kRightRetrieve | kRightList;
inline constexpr unsigned kAllRights = 63;
inline constexpr size_t kMaxAccountName = 16;
inline constexpr size_t kMaxAccountPassword = 16;
inline constexpr int kMaxPasswordTries = 3;
inline constexpr char kAnonymousName[] = "anonymous";

// What a PASS command gets. The reply is nullptr when none is sent.
struct PassDecision {
  const char* reply = nullptr;
  bool log_in = false;
  bool close = false;  // too many tries: the connection ends (after the reply, if any)
};

struct PassInput {
  bool logged_in = false;        // the session is logged in already
  bool account_chosen = false;   // USER named a valid account
  bool account_has_password = false;
  bool password_matches = false;
  bool has_argument = false;
  bool logins_exhausted = false; // the account's maximum logins is reached
  int pass_count = 0;            // PASS commands of the session, this one included
};

PassDecision decide_pass(const PassInput& in);

// The password as the log shows it: never the text itself.
std::string masked_password(std::string_view password);

}  // namespace quilo::ftp
