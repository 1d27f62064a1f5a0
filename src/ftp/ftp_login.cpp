#include "ftp/ftp_login.h"

#include "ftp/ftp_replies.h"

namespace quilo::ftp {

PassDecision decide_pass(const PassInput& in) {
  PassDecision d;
  if (in.logged_in) {
    d.reply = kReplyLoggedIn;
    return d;
  }
  if (in.account_chosen) {
    const bool accepted =
        !in.account_has_password || (in.has_argument && in.password_matches);
    if (accepted) {
      if (in.logins_exhausted) {
        d.reply = kReplyTooManyUsers;
      } else {
        d.reply = kReplyLoggedIn;
        d.log_in = true;
        return d;
      }
    } else if (!in.has_argument) {
      d.reply = kReplyArgumentCount;
    }
  }
  // Still logged out. From the third PASS of the session on, the connection ends; a password
  // that was wrong is not told so then.
  if (in.pass_count >= kMaxPasswordTries) {
    d.close = true;
    return d;
  }
  if (!d.reply) d.reply = kReplyLoginIncorrect;
  return d;
}

std::string masked_password(std::string_view password) {
  return password.empty() ? std::string() : std::string("****");
}

}  // namespace quilo::ftp
