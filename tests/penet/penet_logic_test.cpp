/*
 * Checks the pure logic of the Windows PE side: finding a QUILO_WIA_PATH share path in
 * load-options text and splitting it into server, share and head; listing and choosing readings of
 * a head with blanks; reading credentials from an unattend INI in UTF-8 or UTF-16LE; quoting
 * command-line arguments; composing the drive mapping and the setup command; and reading the
 * program's own switches. Where the code must know whether a folder or file exists, the tests pass
 * a callback over a std::set of Z: paths, so nothing touches a disk or a share. Table-driven tests
 * name each case through SCOPED_TRACE so a failure shows which one broke.
 */
#include "penet/penet_logic.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace pn = quilo::penet;

namespace {

struct LoadCase {
  const char* name;
  const char* text;
  const char* full;  // nullptr: no share path
};

// Accepted forms: the option at the start, after blanks or after a slash; its name in any case;
// blanks and tabs around = and after the value; a quoted value keeping its blank; a trailing
// backslash dropped; and a head several folders deep. An unquoted value ends at its first blank,
// so Win 10 gives Win.
TEST(PenetLoadOptions, FindsTheSharePathOrRefusesIt) {
  // Refused forms: the name inside a longer word, no =, an empty value, no head below the share,
  // an empty server, a path that is not UNC, .., an empty folder, a forward slash, quote or colon
  // inside, an unclosed quote, and a bad first option even when a good one follows.
  const LoadCase cases[] = {
      {"plain", "QUILO_WIA_PATH=\\\\SERVER1\\WIA_WDS_SHARE\\W10_64", "\\\\SERVER1\\WIA_WDS_SHARE\\W10_64"},
      {"as Windows PE keeps it", " QUILO_WIA_PATH=\\\\SERVER1\\WIA_WDS_SHARE\\W10_64",
       "\\\\SERVER1\\WIA_WDS_SHARE\\W10_64"},
      {"among other options", " MININT  QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\h1 NOEXECUTE=OPTIN",
       "\\\\S\\WIA_WDS_SHARE\\h1"},
      {"after a slash", "/noguiboot /QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\h1", "\\\\S\\WIA_WDS_SHARE\\h1"},
      {"lower case name", "quilo_wia_path=\\\\s\\wia_wds_share\\w10", "\\\\s\\wia_wds_share\\w10"},
      {"blanks around =", "QUILO_WIA_PATH \t=  \\\\S\\WIA_WDS_SHARE\\h1  ", "\\\\S\\WIA_WDS_SHARE\\h1"},
      {"tabs and line ends", "\tQUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\h1\r\n", "\\\\S\\WIA_WDS_SHARE\\h1"},
      {"quoted with a blank", "QUILO_WIA_PATH=\"\\\\S\\WIA_WDS_SHARE\\Win 10\" X",
       "\\\\S\\WIA_WDS_SHARE\\Win 10"},
      {"trailing backslash", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\h1\\", "\\\\S\\WIA_WDS_SHARE\\h1"},
      {"deeper head", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\a\\b", "\\\\S\\WIA_WDS_SHARE\\a\\b"},
      {"unquoted blank ends the value", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\Win 10", "\\\\S\\WIA_WDS_SHARE\\Win"},
      {"empty text", "", nullptr},
      {"no such option", " MININT NOEXECUTE=OPTIN", nullptr},
      {"part of another name", "XQUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\h1", nullptr},
      {"no equals sign", "QUILO_WIA_PATH \\\\S\\WIA_WDS_SHARE\\h1", nullptr},
      {"empty value", "QUILO_WIA_PATH= ", nullptr},
      {"no head", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE", nullptr},
      {"no server", "QUILO_WIA_PATH=\\\\\\WIA_WDS_SHARE\\h", nullptr},
      {"not a UNC path", "QUILO_WIA_PATH=C:\\WIA_WDS\\h1", nullptr},
      {"climbs out", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\..\\C$", nullptr},
      {"empty folder", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\\\h", nullptr},
      {"forward slash", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\a/b", nullptr},
      {"quote inside", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\a\"b", nullptr},
      {"unclosed quote", "QUILO_WIA_PATH=\"\\\\S\\WIA_WDS_SHARE\\h", nullptr},
      {"drive letter inside", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\C:", nullptr},
      {"first one decides", "QUILO_WIA_PATH=bad QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\h", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pn::parse_load_options(c.text);
    if (!c.full) {
      EXPECT_FALSE(got.has_value()) << got->unc_full();
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->unc_full(), c.full);
  }
}

// server, share and head are the three parts without backslashes, and unc_share joins only the
// first two; the 258-character path below is refused.
TEST(PenetLoadOptions, SplitsServerShareAndHead) {
  auto s = pn::parse_load_options("QUILO_WIA_PATH=\\\\SERVER1\\WIA_WDS_SHARE\\W10_64");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->server, "SERVER1");
  EXPECT_EQ(s->share, "WIA_WDS_SHARE");
  EXPECT_EQ(s->head, "W10_64");
  EXPECT_EQ(s->unc_share(), "\\\\SERVER1\\WIA_WDS_SHARE");
  // Longer than any path setup could be started from.
  EXPECT_FALSE(pn::parse_share_path("\\\\S\\WIA_WDS_SHARE\\" + std::string(240, 'h')));
}

// An unquoted head may contain blanks, so each longer run of words is another reading: Win 10 x64
// gives three, longest first. A run stops at a tab, before a word like NOEXECUTE=OPTIN or /MININT,
// or at a word that is not valid as a folder. Double blanks stay inside a run, a quoted value
// gives one reading, and a refused path gives none.
TEST(PenetLoadOptions, ReadsAHeadWithBlanksEveryWayTheWordsAllow) {
  const struct {
    const char* name;
    const char* text;
    std::vector<std::string> heads;  // longest first
  } cases[] = {
      {"one word", " QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\W10", {"W10"}},
      {"two blanks inside", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\Win 10 x64", {"Win 10 x64", "Win 10", "Win"}},
      {"double blank kept", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\Win  10", {"Win  10", "Win"}},
      {"stops before another option", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\Win 10 NOEXECUTE=OPTIN",
       {"Win 10", "Win"}},
      {"stops before a switch", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\Win 10 /MININT", {"Win 10", "Win"}},
      {"stops at a tab", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\Win\t10", {"Win"}},
      {"trailing blanks", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\Win 10   ", {"Win 10", "Win"}},
      {"stops at a word that is no folder", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\Win a\"b c", {"Win"}},
      {"quoted: one reading", "QUILO_WIA_PATH=\"\\\\S\\WIA_WDS_SHARE\\Win 10\" x64", {"Win 10"}},
      {"refused", "QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\.. x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> heads;
    for (const auto& r : pn::load_option_readings(c.text)) {
      // Every reading shares server and share; only the head differs.
      EXPECT_EQ(r.unc_share(), "\\\\S\\WIA_WDS_SHARE");
      heads.push_back(r.head);
    }
    EXPECT_EQ(heads, c.heads);
  }
}

TEST(PenetLoadOptions, ChoosesTheLongestHeadThatExists) {
  auto readings = pn::load_option_readings("QUILO_WIA_PATH=\\\\S\\WIA_WDS_SHARE\\Win 10 x64");
  ASSERT_EQ(readings.size(), 3u);
  const struct {
    const char* name;
    std::set<std::string> dirs;
    const char* head;
  } cases[] = {
      {"full name", {"Z:\\Win 10 x64", "Z:\\Win"}, "Win 10 x64"},
      {"middle", {"Z:\\Win 10", "Z:\\Win"}, "Win 10"},
      {"none: the shortest", {}, "Win"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exists = [&](const std::string& p) { return c.dirs.count(p) > 0; };
    EXPECT_EQ(pn::choose_reading(readings, exists).head, c.head);
  }
}

struct IniCase {
  const char* name;
  std::string text;
  const char* domain;
  const char* user;
  const char* password;  // nullptr: no Password key
  const char* account;
};

TEST(PenetUnattendIni, ReadsTheCredentialsSection) {
  const IniCase cases[] = {
      {"full", "[windowsPE-Setup-Login-Credentials]\r\nDomain=CORP\r\nUsername=installer\r\nPassword=s3cret\r\n",
       "CORP", "installer", "s3cret", "CORP\\installer"},
      {"no file content", "", "", "", nullptr, ""},
      {"other sections only", "[Setup]\r\nUsername=x\r\nPassword=y\r\n", "", "", nullptr, ""},
      {"section and keys in other case, blanks and quotes",
       "; answers\n[ WINDOWSPE-SETUP-LOGIN-CREDENTIALS ]\n  username =  \"Inst Aller\" \n PASSWORD= \"a b\" \n", "",
       "Inst Aller", "a b", "Inst Aller"},
      {"keys after the section are not its", "[windowsPE-Setup-Login-Credentials]\nUsername=u\n[Other]\nPassword=p\n",
       "", "u", nullptr, "u"},
      {"empty password", "[windowsPE-Setup-Login-Credentials]\nUsername=u\nPassword=\n", "", "u", "", "u"},
      {"first use of a key counts", "[windowsPE-Setup-Login-Credentials]\nUsername=a\nUsername=b\n", "", "a",
       nullptr, "a"},
      {"password keeps = and ;", "[windowsPE-Setup-Login-Credentials]\nPassword=a=b;c\n", "", "", "a=b;c", ""},
      {"domain without user", "[windowsPE-Setup-Login-Credentials]\nDomain=CORP\n", "CORP", "", nullptr, ""},
      {"comment lines", "[windowsPE-Setup-Login-Credentials]\n;Username=x\n#Password=y\n", "", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pn::parse_unattend_ini(c.text);
    EXPECT_EQ(got.domain, c.domain);
    EXPECT_EQ(got.user, c.user);
    // has_password tells an empty Password= apart from no key at all.
    EXPECT_EQ(got.has_password, c.password != nullptr);
    if (c.password) {
      EXPECT_EQ(got.password, c.password);
    }
    EXPECT_EQ(got.account(), c.account);
  }
}

// ini_text_from_bytes yields UTF-8 in each case: plain UTF-8 passes through, an EF BB BF mark is
// dropped, and FF FE marks little-endian UTF-16, where u-umlaut as FC 00 becomes the two bytes C3
// BC.
TEST(PenetUnattendIni, DecodesUtf16AndUtf8ByteOrderMarks) {
  const std::string ini = "[windowsPE-Setup-Login-Credentials]\r\nUsername=J\xC3\xBCrgen\r\nPassword=p\r\n";
  std::string utf16 = "\xFF\xFE";
  // J, u-umlaut, r, g, e, n as UTF-16LE around the ASCII lines.
  for (char ch : std::string("[windowsPE-Setup-Login-Credentials]\r\nUsername=J")) utf16 += {ch, '\0'};
  utf16 += std::string("\xFC\x00", 2);
  for (char ch : std::string("rgen\r\nPassword=p\r\n")) utf16 += {ch, '\0'};
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"UTF-8", ini}, {"UTF-8 with mark", "\xEF\xBB\xBF" + ini}, {"UTF-16LE with mark", utf16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pn::ini_text_from_bytes(c.bytes), ini);
    auto creds = pn::parse_unattend_ini(pn::ini_text_from_bytes(c.bytes));
    EXPECT_EQ(creds.user, "J\xC3\xBCrgen");
    EXPECT_EQ(creds.password, "p");
  }
  // A surrogate pair becomes one four-byte character; a lone surrogate a replacement mark.
  EXPECT_EQ(pn::ini_text_from_bytes(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)), "\xF0\x9F\x98\x80");
  // The high surrogate D83D, with nothing after it, becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(pn::ini_text_from_bytes(std::string("\xFF\xFE\x3D\xD8", 4)), "\xEF\xBF\xBD");
}

TEST(PenetCommands, QuotesArgumentsForTheWindowsCommandLine) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Z:\\W10\\setup.exe", "Z:\\W10\\setup.exe"},
      {"Z:\\Win 10\\setup.exe", "\"Z:\\Win 10\\setup.exe\""},
      {"", "\"\""},
      {"Z:\\a b\\", "\"Z:\\a b\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pn::quote_argument(c.in), c.out);
  }
}

TEST(PenetCommands, MappingShowsThePasswordOnlyMasked) {
  auto share = *pn::parse_share_path("\\\\SRV\\WIA_WDS_SHARE\\W10");
  const struct {
    const char* name;
    std::string ini;
    const char* shown;
  } cases[] = {
      {"no credentials", "", "net use Z: \\\\SRV\\WIA_WDS_SHARE"},
      {"domain user", "[windowsPE-Setup-Login-Credentials]\nDomain=CORP\nUsername=inst\nPassword=Sup3rS3cret\n",
       "net use Z: \\\\SRV\\WIA_WDS_SHARE ******** /user:CORP\\inst"},
      {"user without domain", "[windowsPE-Setup-Login-Credentials]\nUsername=inst\nPassword=x\n",
       "net use Z: \\\\SRV\\WIA_WDS_SHARE ******** /user:inst"},
      {"user with a blank", "[windowsPE-Setup-Login-Credentials]\nUsername=Inst Aller\nPassword=x\n",
       "net use Z: \\\\SRV\\WIA_WDS_SHARE ******** \"/user:Inst Aller\""},
      {"empty password", "[windowsPE-Setup-Login-Credentials]\nUsername=guest\nPassword=\n",
       "net use Z: \\\\SRV\\WIA_WDS_SHARE \"\" /user:guest"},
      {"user without password", "[windowsPE-Setup-Login-Credentials]\nUsername=guest\n",
       "net use Z: \\\\SRV\\WIA_WDS_SHARE /user:guest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = pn::parse_unattend_ini(c.ini);
    auto m = pn::compose_map(share, creds);
    EXPECT_EQ(m.remote, "\\\\SRV\\WIA_WDS_SHARE");
    EXPECT_EQ(m.shown(), c.shown);
    EXPECT_EQ(m.password, creds.password);  // the real mapping still gets it
    const std::string words = pn::words::credentials_from(creds, "X:\\Unattend.ini") + pn::words::mapping(m);
    // A one-character password such as x could match any text, so the absence check runs only for
    // longer ones, over shown() and over the log words from credentials_from and mapping.
    if (creds.password.size() > 1) {
      EXPECT_EQ(m.shown().find(creds.password), std::string::npos);
      EXPECT_EQ(words.find(creds.password), std::string::npos);
    }
  }
}

// compose_setup tries Z:\head\setup.exe before Z:\head\sources\setup.exe. It takes
// Autounattend.xml before Unattend.xml from the head folder and adds it as /unattend:, quoting
// each path that has blanks. An answer file alone gives no command, and no_setup then names both
// setup paths from setup_candidates.
TEST(PenetCommands, FindsSetupAndItsAnswerFile) {
  const struct {
    const char* name;
    const char* share;
    std::set<std::string> files;
    const char* command;  // nullptr: no setup
  } cases[] = {
      {"setup in the head", "\\\\S\\WIA_WDS_SHARE\\W10", {"Z:\\W10\\setup.exe"}, "Z:\\W10\\setup.exe"},
      {"setup in sources", "\\\\S\\WIA_WDS_SHARE\\W10", {"Z:\\W10\\sources\\setup.exe"},
       "Z:\\W10\\sources\\setup.exe"},
      {"head's setup first", "\\\\S\\WIA_WDS_SHARE\\W10", {"Z:\\W10\\sources\\setup.exe", "Z:\\W10\\setup.exe"},
       "Z:\\W10\\setup.exe"},
      {"Autounattend.xml", "\\\\S\\WIA_WDS_SHARE\\W10", {"Z:\\W10\\setup.exe", "Z:\\W10\\Autounattend.xml"},
       "Z:\\W10\\setup.exe /unattend:Z:\\W10\\Autounattend.xml"},
      {"Unattend.xml", "\\\\S\\WIA_WDS_SHARE\\W10", {"Z:\\W10\\sources\\setup.exe", "Z:\\W10\\Unattend.xml"},
       "Z:\\W10\\sources\\setup.exe /unattend:Z:\\W10\\Unattend.xml"},
      {"Autounattend.xml before Unattend.xml", "\\\\S\\WIA_WDS_SHARE\\W10",
       {"Z:\\W10\\setup.exe", "Z:\\W10\\Unattend.xml", "Z:\\W10\\Autounattend.xml"},
       "Z:\\W10\\setup.exe /unattend:Z:\\W10\\Autounattend.xml"},
      {"blanks in the head", "\\\\S\\WIA_WDS_SHARE\\Win 10 x64",
       {"Z:\\Win 10 x64\\sources\\setup.exe", "Z:\\Win 10 x64\\Autounattend.xml"},
       "\"Z:\\Win 10 x64\\sources\\setup.exe\" /unattend:\"Z:\\Win 10 x64\\Autounattend.xml\""},
      {"answer file without setup", "\\\\S\\WIA_WDS_SHARE\\W10", {"Z:\\W10\\Autounattend.xml"}, nullptr},
      {"nothing", "\\\\S\\WIA_WDS_SHARE\\W10", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto share = pn::parse_share_path(c.share);
    ASSERT_TRUE(share);
    auto exists = [&](const std::string& p) { return c.files.count(p) > 0; };
    auto got = pn::compose_setup(*share, exists);
    if (!c.command) {
      EXPECT_FALSE(got);
      EXPECT_EQ(pn::words::no_setup(pn::setup_candidates(*share)),
                "Error: setup not found; looked for Z:\\" + share->head + "\\setup.exe, Z:\\" + share->head +
                    "\\sources\\setup.exe");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->command_line, c.command);
  }
}

// /DRY-RUN and --dry-run are both read. A value switch takes the next argument, even an empty one,
// and a missing value or an unknown word is reported through error.
TEST(PenetArguments, ReadsSwitchesAndRefusesOthers) {
  auto o = pn::parse_arguments({"/DRY-RUN", "--share", "\\\\S\\A\\b", "--unattend", "C:\\u.ini"});
  EXPECT_TRUE(o.error.empty()) << o.error;
  EXPECT_TRUE(o.dry_run);
  EXPECT_EQ(o.share, "\\\\S\\A\\b");
  EXPECT_EQ(o.unattend, "C:\\u.ini");
  EXPECT_FALSE(o.have_load_options);

  o = pn::parse_arguments({"--dry-run", "--load-options", ""});
  EXPECT_TRUE(o.error.empty());
  EXPECT_TRUE(o.have_load_options);  // an empty text is still the text to read

  EXPECT_EQ(pn::parse_arguments({"--share"}).error, "--share needs a value");
  EXPECT_EQ(pn::parse_arguments({"-x"}).error, "unknown argument -x");
  EXPECT_FALSE(pn::parse_arguments({}).dry_run);
}

}  // namespace
