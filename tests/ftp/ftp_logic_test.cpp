// The FTP server's decisions without sockets: command lines, PORT and EPRT arguments with the
// bounce refusals, PASS counting, paths against an account's root, listing lines and the
// event texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ftp/ftp_command.h"
#include "ftp/ftp_events.h"
#include "ftp/ftp_listing.h"
#include "ftp/ftp_login.h"
#include "ftp/ftp_path.h"
#include "ftp/ftp_replies.h"
#include "platform/attribute_stream.h"
#include "platform/temp_dir.h"

namespace quilo::ftp {
namespace {

namespace fs = std::filesystem;

// The word is upper-cased and matched without regard to case, and X-prefixed aliases map to the
// same verbs. The argument is everything after the first space, later spaces kept; an empty
// remainder counts as no argument. Unlisted words such as MLSD give kUnknown, and a leading space
// leaves the word empty.
TEST(FtpCommand, SplitsAtTheFirstSpace) {
  struct Case {
    const char* line;
    const char* word;
    Verb verb;
    const char* argument;
    bool has_argument;
  } cases[] = {
      {"USER anonymous", "USER", Verb::kUser, "anonymous", true},
      {"user bob", "USER", Verb::kUser, "bob", true},
      {"PASS", "PASS", Verb::kPass, "", false},
      {"PASS ", "PASS", Verb::kPass, "", false},
      {"PASS two words ", "PASS", Verb::kPass, "two words ", true},
      {"RETR my file.bin", "RETR", Verb::kRetr, "my file.bin", true},
      {"STOR  lead", "STOR", Verb::kStor, " lead", true},
      {"xpwd", "XPWD", Verb::kPwd, "", false},
      {"XCUP", "XCUP", Verb::kCdup, "", false},
      {"XMKD d", "XMKD", Verb::kMkd, "d", true},
      {"XRMD d", "XRMD", Verb::kRmd, "d", true},
      {"XCWD d", "XCWD", Verb::kCwd, "d", true},
      {"EPSV ALL", "EPSV", Verb::kEpsv, "ALL", true},
      {"SITE CHMOD 755 f", "SITE", Verb::kSite, "CHMOD 755 f", true},
      {"MLSD", "MLSD", Verb::kUnknown, "", false},
      {"", "", Verb::kUnknown, "", false},
      {" NOOP", "", Verb::kUnknown, "NOOP", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Command cmd = parse_command(c.line);
    EXPECT_EQ(cmd.word, c.word);
    EXPECT_EQ(cmd.verb, c.verb);
    EXPECT_EQ(cmd.argument, c.argument);
    EXPECT_EQ(cmd.has_argument, c.has_argument);
  }
}

// Every command the server handles, X aliases included, must map to a verb.
TEST(FtpCommand, EveryCommandOfTheSetIsKnown) {
  for (const char* w : {"USER", "PASS", "QUIT", "NOOP", "ALLO", "SYST", "HELP", "FEAT", "OPTS",
                        "CLNT", "STRU", "MODE", "TYPE", "PWD", "XPWD", "CWD", "XCWD", "CDUP",
                        "XCUP", "MDTM", "SIZE", "REST", "PORT", "EPRT", "PASV", "EPSV", "LIST",
                        "NLST", "STAT", "RETR", "STOR", "APPE", "STOU", "DELE", "RNFR", "RNTO",
                        "MKD", "XMKD", "RMD", "XRMD", "ABOR", "SITE"}) {
    SCOPED_TRACE(w);
    EXPECT_NE(verb_of(w), Verb::kUnknown);
  }
}

TEST(FtpCommand, PasswordsNeverReachTheLog) {
  // Only the word PASS, in any case, has its argument replaced: PASSX is logged whole, and a bare
  // PASS has nothing to hide.
  EXPECT_EQ(loggable_command("PASS secret"), "PASS ****");
  EXPECT_EQ(loggable_command("pass secret words"), "pass ****");
  EXPECT_EQ(loggable_command("PASS"), "PASS");
  EXPECT_EQ(loggable_command("USER bob"), "USER bob");
  EXPECT_EQ(loggable_command("PASSX y"), "PASSX y");
  // The mask is four stars whatever the length, and an empty password stays empty.
  EXPECT_EQ(masked_password("hunter2"), "****");
  EXPECT_EQ(masked_password(""), "");
  EXPECT_EQ(account_event_line(kEvAccountCreated, "bob", masked_password("hunter2")),
            "FTP  Inf: New user created; Name:[bob] Password:[****] ");
}

// PORT takes h1,h2,h3,h4,p1,p2, and the port is p1*256+p2, so 4,1 gives 1025. Spaces after commas
// are accepted. Refused: a wrong field count, values over 255, negative, non-numeric or
// zero-padded fields, trailing text, the all-zero address and port 0.
TEST(FtpCommand, PortArguments) {
  struct Case {
    const char* arg;
    bool ok;
    uint32_t address;
    uint16_t port;
  } cases[] = {
      {"127,0,0,1,4,1", true, 0x7F000001, 1025},
      {"10,1,2,3,255,255", true, 0x0A010203, 65535},
      {" 127, 0, 0, 1, 0, 21", true, 0x7F000001, 21},
      {"127,0,0,1,4", false, 0, 0},
      {"127,0,0,1,4,1,1", false, 0, 0},
      {"127,0,0,256,4,1", false, 0, 0},
      {"0,0,0,0,4,1", false, 0, 0},
      {"127,0,0,1,0,0", false, 0, 0},
      {"127,0,0,1,-4,1", false, 0, 0},
      {"127,0,0,1,4,1x", false, 0, 0},
      {"127,0,0,1,0004,1", false, 0, 0},
      {"", false, 0, 0},
      {"a,b,c,d,e,f", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto t = parse_port_argument(c.arg);
    // ASSERT stops the test on a wrong verdict, so the fields are read only from a returned
    // target.
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->address, c.address);
    EXPECT_EQ(t->port, c.port);
  }
}

TEST(FtpCommand, EprtArguments) {
  struct Case {
    const char* arg;
    bool ok;
    uint32_t address;
    uint16_t port;
  } cases[] = {
      {"|1|127.0.0.1|6275|", true, 0x7F000001, 6275},
      {"!1!10.0.0.9!2000!", true, 0x0A000009, 2000},
      {"|2|::1|6275|", false, 0, 0},
      {"|1|127.0.0.1|70000|", false, 0, 0},
      {"|1|127.0.0.1|0|", false, 0, 0},
      {"|1|127.0.0|6275|", false, 0, 0},
      {"|1|127.0.0.1|6275", false, 0, 0},
      {"|1|0.0.0.0|6275|", false, 0, 0},
      {"1|1|127.0.0.1|6275|1", false, 0, 0},
      {"|", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto t = parse_eprt_argument(c.arg);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->address, c.address);
    EXPECT_EQ(t->port, c.port);
  }
}

// Only the control connection's own peer may be a data target, and only at port 1024 or above.
// Another address is refused even on loopback, and for the far host on port 80 the address refusal
// is the one reported.
TEST(FtpCommand, ActiveTargetsOnlyBackToThePeerOnUnprivilegedPorts) {
  const uint32_t peer = 0x7F000001;
  struct Case {
    const char* name;
    DataTarget t;
    TargetCheck want;
  } cases[] = {
      {"peer, high port", {peer, 40000}, TargetCheck::kAllowed},
      {"peer, 1024", {peer, 1024}, TargetCheck::kAllowed},
      {"peer, ftp port", {peer, 21}, TargetCheck::kPrivilegedPort},
      {"peer, 1023", {peer, 1023}, TargetCheck::kPrivilegedPort},
      {"other loopback address", {0x7F000002, 40000}, TargetCheck::kOtherAddress},
      {"far host", {0x08080808, 80}, TargetCheck::kOtherAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_data_target(c.t, peer), c.want);
  }
}

TEST(FtpCommand, RestartOffsets) {
  EXPECT_EQ(parse_restart_offset("100"), 100u);
  EXPECT_EQ(parse_restart_offset("0"), 0u);
  // The largest accepted offset is INT64_MAX; one more is refused, as are a sign, trailing letters
  // and an empty string.
  EXPECT_EQ(parse_restart_offset("9223372036854775807"), 9223372036854775807ull);
  EXPECT_FALSE(parse_restart_offset("9223372036854775808"));
  EXPECT_FALSE(parse_restart_offset("-1"));
  EXPECT_FALSE(parse_restart_offset("12a"));
  EXPECT_FALSE(parse_restart_offset(""));
}

// Unnamed PassInput fields are false or zero, and pass_count counts the PASS tries. A third wrong
// password closes without a reply, while a third PASS without argument replies and then closes.
// Exhausted logins are refused even with the right password. An already logged-in client gets the
// logged-in reply without logging in again.
TEST(FtpLogin, PassCountingAndReplies) {
  struct Case {
    const char* name;
    PassInput in;
    const char* reply;
    bool log_in;
    bool close;
  } cases[] = {
      {"already logged in", {.logged_in = true, .pass_count = 3}, kReplyLoggedIn, false, false},
      {"right password", {.account_chosen = true, .account_has_password = true, .password_matches = true, .has_argument = true, .pass_count = 1},
       kReplyLoggedIn, true, false},
      {"right password on the third", {.account_chosen = true, .account_has_password = true, .password_matches = true, .has_argument = true, .pass_count = 3},
       kReplyLoggedIn, true, false},
      {"account without password", {.account_chosen = true, .pass_count = 1}, kReplyLoggedIn, true, false},
      {"wrong, first", {.account_chosen = true, .account_has_password = true, .has_argument = true, .pass_count = 1},
       kReplyLoginIncorrect, false, false},
      {"wrong, second", {.account_chosen = true, .account_has_password = true, .has_argument = true, .pass_count = 2},
       kReplyLoginIncorrect, false, false},
      {"wrong, third closes silently", {.account_chosen = true, .account_has_password = true, .has_argument = true, .pass_count = 3},
       nullptr, false, true},
      {"no USER before", {.has_argument = true, .pass_count = 1}, kReplyLoginIncorrect, false, false},
      {"no argument", {.account_chosen = true, .account_has_password = true, .pass_count = 1},
       kReplyArgumentCount, false, false},
      {"no argument, third: reply then close", {.account_chosen = true, .account_has_password = true, .pass_count = 3},
       kReplyArgumentCount, false, true},
      {"logins exhausted", {.account_chosen = true, .account_has_password = true, .password_matches = true, .has_argument = true, .logins_exhausted = true, .pass_count = 1},
       kReplyTooManyUsers, false, false},
      {"logins exhausted, third", {.account_chosen = true, .logins_exhausted = true, .pass_count = 3},
       kReplyTooManyUsers, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PassDecision d = decide_pass(c.in);
    if (c.reply) {
      ASSERT_NE(d.reply, nullptr);
      EXPECT_STREQ(d.reply, c.reply);
    } else {
      EXPECT_EQ(d.reply, nullptr);
    }
    EXPECT_EQ(d.log_in, c.log_in);
    EXPECT_EQ(d.close, c.close);
  }
}

// virtual_path joins the argument to cwd. ".." never climbs above "/", "." and empty parts vanish,
// backslashes act as separators, an absolute argument replaces cwd, and no trailing slash is kept.
// For example, /a with b\..\..\..\z climbs past the root and gives /z.
TEST(FtpPath, Normalisation) {
  struct Case {
    const char* cwd;
    const char* arg;
    const char* want;
  } cases[] = {
      {"/", "..", "/"},
      {"/", "../../x", "/x"},
      {"/a/b", "..", "/a"},
      {"/a/b", "../../..", "/"},
      {"/a", "b/./c//d/", "/a/b/c/d"},
      {"/a", "/etc/passwd", "/etc/passwd"},
      {"/a", "\\x\\y", "/x/y"},
      {"/a", "b\\..\\..\\..\\z", "/z"},
      {"/a", ".", "/a"},
      {"/a", "./", "/a"},
      {"/", "", "/"},
      {"/a/b", "/../../..", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + " + " + c.arg);
    EXPECT_EQ(virtual_path(c.cwd, c.arg), c.want);
  }
}

class FtpRoot : public ::testing::Test {
 protected:
  // Lays out root/Boot/BCD and root/Boot/Sub and a file secret beside root, outside it. It adds
  // two links leading outside (out, to the base directory, and secret-link) and a relative link
  // inner-link to Boot/BCD that stays inside.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    base_ = tmp_.path();
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/Boot/Sub");
    std::ofstream(root_ + "/Boot/BCD") << "bcd";
    std::ofstream(base_ + "/secret") << "outside";
    fs::create_directory_symlink(base_, root_ + "/out");
    fs::create_symlink(base_ + "/secret", root_ + "/secret-link");
    fs::create_symlink("Boot/BCD", root_ + "/inner-link");
  }
  test::TempDir tmp_;
  std::string base_, root_;
};

TEST_F(FtpRoot, ResolvesInsideTheRootOnly) {
  struct Case {
    const char* cwd;
    const char* arg;
    bool ok;
    bool exists;
    const char* tail;  // path below the root, when ok
  } cases[] = {
      {"/", "boot/bcd", true, true, "/Boot/BCD"},
      {"/", "BOOT\\BCD", true, true, "/Boot/BCD"},
      {"/boot", "bcd", true, true, "/Boot/BCD"},
      {"/Boot/Sub", "../../../../boot/BCD", true, true, "/Boot/BCD"},
      {"/", "/Boot/new.txt", true, false, "/Boot/new.txt"},
      {"/", "../secret", true, false, "/secret"},
      {"/", "inner-link", true, true, "/inner-link"},
      {"/", "out/secret", false, false, ""},
      {"/", "out", false, false, ""},
      {"/", "secret-link", false, false, ""},
      {"/", "out/newfile", false, false, ""},
  };
  // Names match existing entries without regard to case and come back in their stored case. ".."
  // stops at the root, so ../secret becomes root/secret, absent but allowed. A link resolving
  // inside is kept as given. Any path through a link leading out of the root is refused, even one
  // naming a file not yet created.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + " + " + c.arg);
    FilePath p = resolve_path(root_, c.cwd, c.arg);
    EXPECT_EQ(p.ok, c.ok);
    EXPECT_EQ(p.exists, c.exists);
    if (c.ok) {
      // The path is the real one under root, not the virtual one.
      EXPECT_EQ(p.path, root_ + c.tail);
    }
  }
}

TEST_F(FtpRoot, OverlongPathsAreRefused) {
  // One character over kMaxPath is refused, while 100 characters pass.
  std::string name(kMaxPath + 1, 'n');
  EXPECT_FALSE(resolve_path(root_, "/", name).ok);
  EXPECT_TRUE(resolve_path(root_, "/", std::string(100, 'n')).ok);
}

// With no stream value, or 0, the bits come from directory and read_only. Otherwise the mode bits
// give rwx, with s/S for setuid and setgid and t/T for sticky, lower case when the matching
// execute bit is set. 0x8000 is left out of the text.
TEST(FtpListing, PermissionCharacters) {
  struct Case {
    const char* name;
    bool directory;
    bool read_only;
    std::optional<uint16_t> stream;
    const char* want;
  } cases[] = {
      {"plain file", false, false, std::nullopt, "-rw-rw-rw-"},
      {"read-only file", false, true, std::nullopt, "-r--r--r--"},
      {"directory", true, false, std::nullopt, "drw-rw-rw-"},
      {"stream 0 is no stream", false, false, uint16_t(0), "-rw-rw-rw-"},
      {"0755", false, false, uint16_t(0755), "-rwxr-xr-x"},
      {"4755", false, false, uint16_t(04755), "-rwsr-xr-x"},
      {"4644", false, false, uint16_t(04644), "-rwSr--r--"},
      {"2750", true, false, uint16_t(02750), "drwxr-s---"},
      {"2700", false, false, uint16_t(02700), "-rwx--S---"},
      {"1777", true, false, uint16_t(01777), "drwxrwxrwt"},
      {"1776", true, false, uint16_t(01776), "drwxrwxrwT"},
      {"link mark kept out", false, false, uint16_t(0x8000 | 0640), "-rw-r-----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListEntry e;
    e.directory = c.directory;
    e.read_only = c.read_only;
    e.stream = c.stream;
    EXPECT_EQ(permission_text(e), c.want);
  }
}

TEST(FtpListing, LinesShowTimeWhenRecentAndYearWhenOld) {
  const int64_t now = 1767225600;  // 2026-01-01 00:00:00 UTC
  ListEntry e;
  e.name = "boot.wim";
  e.size = 123456789;
  // Times within kRecentSeconds, the 180 days of the case names, show hour:minute, and older ones
  // show the year; the boundary itself counts as recent. "yesterday" is now - 86400 + 3723, shown
  // as 01:02.
  struct Case {
    const char* name;
    int64_t modified;
    bool directory;
    bool classify;
    const char* want;
  } cases[] = {
      {"yesterday", now - 86400 + 3723, false, false,
       "-rw-rw-rw- 1 user group      123456789 Dec 31 01:02 boot.wim\r\n"},
      {"180 days exactly", now - kRecentSeconds, false, false,
       "-rw-rw-rw- 1 user group      123456789 Jul  5 00:00 boot.wim\r\n"},
      {"181 days", now - 181 * 86400, false, false,
       "-rw-rw-rw- 1 user group      123456789 Jul  4  2025 boot.wim\r\n"},
      {"directory with -F", now - 400 * 86400, true, true,
       "drw-rw-rw- 1 user group              0 Nov 27  2024 boot.wim/\r\n"},
      {"directory without -F", now - 60, true, false,
       "drw-rw-rw- 1 user group              0 Dec 31 23:59 boot.wim\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e.modified = c.modified;
    e.directory = c.directory;
    // Directories list size 0, and classify (-F) appends / to a directory's name.
    e.size = c.directory ? 0 : 123456789;
    EXPECT_EQ(list_line(e, now, c.classify), c.want);
  }
  EXPECT_EQ(nlst_line(e), "boot.wim\r\n");
  // MDTM prints UTC as YYYYMMDDhhmmss after code 213; 3723 seconds is 1 h 2 min 3 s, hence the
  // trailing 010203.
  EXPECT_EQ(mdtm_text(now + 3723), "213 20260101010203");
}

TEST(FtpListing, Options) {
  struct Case {
    const char* arg;
    bool all, dirs, classify;
    const char* path;
  } cases[] = {
      {"", false, false, false, ""},
      {"-la", true, false, false, ""},
      {"-l -a  sub dir", true, false, false, "sub dir"},
      {"-dF x", false, true, true, "x"},
      {"path", false, false, false, "path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string path;
    // Leading dash groups set flags: a shows dot files, d directories only and F classify, while l
    // sets none of these. What follows the flags, inner spaces kept, is the path.
    ListOptions o = parse_list_argument(c.arg, &path);
    EXPECT_EQ(o.all, c.all);
    EXPECT_EQ(o.dirs_only, c.dirs);
    EXPECT_EQ(o.classify, c.classify);
    EXPECT_EQ(path, c.path);
  }
  // Dot names are hidden unless all is set; dirs_only drops files only when the third argument is
  // true.
  ListEntry dot{.name = ".hidden"}, dir{.name = "d", .directory = true}, file{.name = "f"};
  EXPECT_FALSE(entry_listed(dot, {}, false));
  EXPECT_TRUE(entry_listed(dot, {.all = true}, false));
  EXPECT_FALSE(entry_listed(file, {.dirs_only = true}, true));
  EXPECT_TRUE(entry_listed(dir, {.dirs_only = true}, true));
  EXPECT_TRUE(entry_listed(file, {.dirs_only = true}, false));
}

TEST_F(FtpRoot, EntriesCarryTheAttributeStream) {
  const std::string f = root_ + "/Boot/BCD";
  // The mode is kept in an extended attribute; where user attributes are unavailable, the test is
  // skipped.
  if (!write_attribute_stream(f, 04755)) GTEST_SKIP() << "no user extended attributes here";
  // Sub gets no stream, so its bits come from the real mode: 0555 shows as read-only.
  chmod((root_ + "/Boot/Sub").c_str(), 0555);
  auto entries = read_entries(root_ + "/Boot");
  // BCD is listed before Sub; a plain file's path gives no entries at all.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "BCD");
  EXPECT_EQ(entries[0].size, 3u);
  EXPECT_EQ(permission_text(entries[0]), "-rwsr-xr-x");
  EXPECT_EQ(entries[1].name, "Sub");
  EXPECT_EQ(permission_text(entries[1]), "dr--r--r--");
  EXPECT_TRUE(read_entries(f).empty());
}

TEST(FtpEvents, LogLinesAndConsoleRecords) {
  // Fields are client address, server address and user name; an empty name stands for a client not
  // logged in.
  ClientInfo c{"10.0.0.5", "10.0.0.1", "bob"};
  ClientInfo anon{"10.0.0.6", "10.0.0.1", ""};
  struct Case {
    int code;
    const ClientInfo* who;
    const char* text;
    const char* log;
    bool console;
    const char* status;
  } cases[] = {
      {kEvNewClient, &c, "", "FTP  Inf: New client; IP [10.0.0.5] Server IP [10.0.0.1]", false, ""},
      {kEvClientDeleted, &c, "", "FTP  Inf: Client IP [10.0.0.5] has been deleted", false, ""},
      {kEvDisconnected, &c, "", "FTP  Inf: Client IP [10.0.0.5] has been disconnected", true, "Client disconnected"},
      {kEvLoggedIn, &c, "", "FTP  Inf: Client IP [10.0.0.5] has logged-in as bob", true, "Logged as [bob]"},
      {kEvUploading, &c, "/a", "FTP  Inf: Client bob IP [10.0.0.5] is uploading /a", true, "Upload [bob]"},
      {kEvDownloading, &c, "/a", "FTP  Inf: Client [bob] IP [10.0.0.5] is downloading /a", true, "Download [bob]"},
      {kEvListing, &c, "/", "FTP  Inf: Client [bob] IP [10.0.0.5] is listing /", true, "Listing [bob]"},
      {kEvChangedDir, &c, "/d", "", true, "CD [bob]"},
      {kEvReceived, &anon, "USER x", "FTP  Inf: Received from [(Not logged in)] (10.0.0.6)>  USER x", true, "Rcv Command [(Not logged in)]"},
      {kEvSent, &c, "200 Ok.", "FTP  Inf: Sent to [bob] (10.0.0.5)>  200 Ok.", true, "Sent [bob]"},
      {kEvTooManyPass, &anon, "", "FTP  Warn: Too many pass tries for (10.0.0.6)", true, "Too many pass tries"},
      {kEvClnt, &c, "lftp", "FTP  Inf: Client IP [10.0.0.5] has proceed the CLNT FTP command: lftp", true, "CLNT FTP command: [lftp]"},
      {kEvSiteFailed, &c, "CHMOD 7 x", "FTP  Err: Client IP [10.0.0.5] SITE command: CHMOD 7 x failed", false, ""},
  };
  // Anonymous clients appear as "(Not logged in)", and kEvChangedDir writes no log line but still
  // has a console status; status is checked only when console is true.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    ClientEventTexts t = client_event_texts(k.code, *k.who, k.text);
    EXPECT_EQ(t.log, k.log);
    EXPECT_EQ(t.console, k.console);
    if (k.console) {
      EXPECT_EQ(t.status, k.status);
    }
  }
  // Console records hold fixed NUL-terminated fields: address from byte 0 (16 bytes), command from
  // 16 (260 bytes), status from 276 up to byte 675.
  uint8_t rec[kConsoleRecordSize];
  build_console_record("10.0.0.5", "RETR x", "Rcv Command [bob]", rec);
  EXPECT_STREQ(reinterpret_cast<char*>(rec), "10.0.0.5");
  EXPECT_STREQ(reinterpret_cast<char*>(rec + 16), "RETR x");
  EXPECT_STREQ(reinterpret_cast<char*>(rec + 276), "Rcv Command [bob]");
  EXPECT_EQ(rec[675], 0);
  // Overlong inputs are cut so that each field's last byte, 15, 275 and 675, stays NUL.
  build_console_record(std::string(40, 'a'), std::string(300, 'b'), std::string(500, 'c'), rec);
  EXPECT_EQ(rec[15], 0);
  EXPECT_EQ(rec[275], 0);
  EXPECT_EQ(rec[675], 0);
}

TEST(FtpEvents, ServerLines) {
  // The start line quotes the bind address and both roots in brackets, and it leaves report empty.
  ServerEventInfo i{"INADDR_ANY", "/srv/pub", "", 2121, ""};
  std::string report;
  EXPECT_EQ(server_event_line(kEvServerStarted, i, &report),
            "FTP  Inf: Server started OK at [INADDR_ANY] offering publicly [/srv/pub] restrictedly [] ");
  EXPECT_TRUE(report.empty());
  i.bind_address = "10.9.9.9";
  EXPECT_EQ(server_event_line(kEvBindNotAvailable, i, &report),
            "FTP  Err: bind() IP address [10.9.9.9] not available");
  // Bind errors also fill report with a message text naming the address; the bind-failed text
  // carries the port, 2121.
  EXPECT_EQ(report,
            "Error \n\nQuilo tried to bind the FTP port\nto the interface 10.9.9.9\nwhich is not "
            "available for this host\nEither remove the FTP service or suppress 10.9.9.9 interface "
            "assignation");
  server_event_line(kEvBindInUse, i, &report);
  EXPECT_EQ(report, "Error \n\nQuilo cannot bind the FTP port\nan application is already listening on this port\n");
  server_event_line(kEvBindFailed, i, &report);
  EXPECT_EQ(report, "Error \n\nQuilo tried to bind the port # 2121 protocol FTTP\nto the interface 10.9.9.9\n but failed\n");
  // A null report pointer is accepted for an event that writes no report.
  EXPECT_EQ(server_event_line(kEvNoThread, i, nullptr), "FTP  Err: The CFtpServer class could not create a thread");
}

}  // namespace
}  // namespace quilo::ftp
