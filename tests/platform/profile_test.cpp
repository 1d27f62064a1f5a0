/*
 * These tests cover ProfileFile, an INI-style reader and editor, and the one-shot helpers built on
 * it. parse keeps the loaded text byte for byte, and get and keys look up sections and keys
 * without regard to case. set and erase_section change only the lines they touch, and the index
 * must stay correct after lines shift. load and save keep the file's line endings, write with mode
 * 0600 and leave no temporaries behind. check_profile reports problems before the file is used,
 * and remove_stale_profile_temporaries clears temporaries left by interrupted saves.
 */
#include "platform/profile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/temp_dir.h"

namespace quilo {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binary mode so "\r\n" and a missing final line end reach the disk unchanged, which the line-end
// cases depend on.
void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Lists entries other than "." and ".."; readdir order is not fixed, so callers compare only
// against one name or against emptiness. A missing directory gives an empty list.
std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* de = readdir(d))
      if (std::string(de->d_name) != "." && std::string(de->d_name) != "..")
        out.push_back(de->d_name);
    closedir(d);
  }
  return out;
}

// The document mixes a key before any header, tabs and blanks around names, quoting edge cases, a
// commented key, a line of plain text, a key repeated in another case, a padded header and a
// second [tftp] section, so every lookup rule has input.
constexpr const char* kDoc =
    "; settings of the tests\n"
    "orphan=before any section\n"
    "[TFTP]\n"
    "TFTP_Port = 69\n"
    "  tftp_Name\t=\t  spaced value \t\n"
    "Quoted=\"  inside quotes  \"\n"
    "HalfQuoted=\"open\n"
    "Inner=\"a\"b\"\n"
    "Equals=a=b=c\n"
    "Empty=\n"
    ";Commented=1\n"
    "just some text\n"
    "Dup=first\n"
    "DUP=second\n"
    "\n"
    "[ dhcp ]\n"
    "Key=dhcp value\n"
    "[tftp]\n"
    "Later=in a second tftp section\n";

// Each row is one lookup; a want of nullopt means get must report the key as absent.
TEST(Profile, LookupRules) {
  ProfileFile f;
  f.parse(kDoc);
  struct Case {
    const char* name;
    const char* section;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"exact", "TFTP", "TFTP_Port", "69"},
      {"section and key ignore case", "tftp", "tftp_port", "69"},
      {"blanks and tabs trimmed", "TFTP", "TFTP_NAME", "spaced value"},
      {"lookup name trimmed", " TFTP ", " TFTP_Port ", "69"},
      {"one pair of quotes removed", "TFTP", "Quoted", "  inside quotes  "},
      {"lone quote kept", "TFTP", "HalfQuoted", "\"open"},
      {"inner quote kept", "TFTP", "Inner", "a\"b"},
      {"value runs past further =", "TFTP", "Equals", "a=b=c"},
      {"empty value", "TFTP", "Empty", ""},
      {"comment is no key", "TFTP", "Commented", std::nullopt},
      {";-prefixed name is no key", "TFTP", ";Commented", std::nullopt},
      {"first of two keys wins", "TFTP", "dup", "first"},
      {"header name trimmed", "DHCP", "key", "dhcp value"},
      {"only the first section counts", "TFTP", "Later", std::nullopt},
      {"key before any section", "", "orphan", std::nullopt},
      {"missing key", "TFTP", "nothing", std::nullopt},
      {"missing section", "HTTP", "TFTP_Port", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.get(c.section, c.key), c.want);
  }
  // keys follows file order and the file's spelling, reads only the first [TFTP] section and lists
  // the repeated Dup/DUP once, under the first spelling.
  EXPECT_EQ(f.keys("tftp"), (std::vector<std::string>{"TFTP_Port", "tftp_Name", "Quoted",
                                                       "HalfQuoted", "Inner", "Equals", "Empty",
                                                       "Dup"}));
  // Parsing alone must not alter the text, since the edits below are checked against it.
  EXPECT_EQ(f.text(), kDoc);
}

TEST(Profile, EditsTouchOnlyTheirLines) {
  ProfileFile f;
  f.parse(kDoc);
  f.set("tftp", "tftp_port", "1069");    // replaced in place, the file's key spelling kept
  f.set("TFTP", "NewKey", "new");        // after the last key line, before the blank line
  f.set("Dhcp", "Second", "2");          // after Key, before the next header
  f.set("HTTP", "HTTP_Port", "8080");    // new section at the end
  f.set("tftp", "Empty", nullptr);       // deleted
  f.set("tftp", "dup", nullptr);         // both lines of a repeated key go
  f.set("tftp", "absent", nullptr);      // deleting a missing key changes nothing
  f.set("nosuch", "absent", nullptr);    // nor does one in a missing section
  // The replaced line loses its original spacing and is rewritten as name=value, while every
  // untouched line, including the odd ones, stays byte for byte.
  EXPECT_EQ(f.text(),
            "; settings of the tests\n"
            "orphan=before any section\n"
            "[TFTP]\n"
            "TFTP_Port=1069\n"
            "  tftp_Name\t=\t  spaced value \t\n"
            "Quoted=\"  inside quotes  \"\n"
            "HalfQuoted=\"open\n"
            "Inner=\"a\"b\"\n"
            "Equals=a=b=c\n"
            ";Commented=1\n"
            "just some text\n"
            "NewKey=new\n"
            "\n"
            "[ dhcp ]\n"
            "Key=dhcp value\n"
            "Second=2\n"
            "[tftp]\n"
            "Later=in a second tftp section\n"
            "[HTTP]\n"
            "HTTP_Port=8080\n");
  EXPECT_EQ(f.get("tftp", "TFTP_PORT"), "1069");
  EXPECT_EQ(f.get("tftp", "dup"), std::nullopt);
  EXPECT_EQ(f.get("http", "http_port"), "8080");
  // Equals sits below lines that were deleted, so this catches a line index that was not moved
  // after the edits.
  EXPECT_EQ(f.get("TFTP", "equals"), "a=b=c");  // index still right after the shifts
}

// With no key line in the section, the first new key goes straight under the header, before the
// comment; the second goes after that key.
TEST(Profile, KeyGoesRightAfterAHeaderWithoutKeys) {
  ProfileFile f;
  f.parse("[A]\n; only a comment\n[B]\nx=1\n");
  f.set("a", "k", "v");
  EXPECT_EQ(f.text(), "[A]\nk=v\n; only a comment\n[B]\nx=1\n");
  f.set("A", "k2", "v2");
  EXPECT_EQ(f.text(), "[A]\nk=v\nk2=v2\n; only a comment\n[B]\nx=1\n");
}

// Every section matching "a" without regard to case goes, together with its comment line; a later
// set then builds the section anew at the end.
TEST(Profile, EraseSectionRemovesItsLines) {
  ProfileFile f;
  f.parse("[A]\na=1\n; about A\n[B]\nb=2\n[a]\na=3\n");
  f.erase_section("a");
  EXPECT_EQ(f.text(), "[B]\nb=2\n");
  EXPECT_EQ(f.get("A", "a"), std::nullopt);
  EXPECT_EQ(f.get("B", "b"), "2");
  f.set("A", "a", "4");
  EXPECT_EQ(f.text(), "[B]\nb=2\n[A]\na=4\n");
}

// The value is cut at its first line break ("x\r\n[Evil]..." stores "x"). A key with '=' or a
// newline, a section with ']' and an empty key are all ignored, so no edit can create a new line
// or header.
TEST(Profile, ValuesAndNamesCannotAddLines) {
  ProfileFile f;
  f.parse("[S]\nk=1\n");
  f.set("S", "k", "x\r\n[Evil]\r\nk=2");
  f.set("S", "bad=name", "1");
  f.set("S", "bad\nname", "1");
  f.set("S]x", "k", "1");
  f.set("S", "", "1");
  EXPECT_EQ(f.text(), "[S]\nk=x\n");
  EXPECT_EQ(f.get("Evil", "k"), std::nullopt);
}

// The byte order mark is not part of the header name, so the section is found, and it stays at the
// front when text is written back.
TEST(Profile, ByteOrderMarkBeforeTheFirstHeaderIsKept) {
  ProfileFile f;
  f.parse("\xEF\xBB\xBF[S]\nk=v\n");
  EXPECT_EQ(f.get("s", "k"), "v");
  f.set("S", "n", "1");
  EXPECT_EQ(f.text(), "\xEF\xBB\xBF[S]\nk=v\nn=1\n");
}

// set stores the value verbatim, but get removes one pair of quotes and trims, so quotes survive
// the round trip and outer padding does not.
TEST(Profile, QuotedValuesRoundTrip) {
  ProfileFile f;
  f.set("S", "q", "\"quoted\"");
  f.set("S", "spaces", "  padded  ");
  EXPECT_EQ(f.get("S", "q"), "quoted");
  EXPECT_EQ(f.get("S", "spaces"), "padded");
  EXPECT_EQ(f.text(), "[S]\nq=\"quoted\"\nspaces=  padded  \n");
}

// 3000 inserts, then 1500 replacements under other cases; each lookup is checked, so a stale index
// after many inserts into one section shows up.
TEST(Profile, ManyKeysStayIndexed) {
  // The lease store writes about a thousand keys into one section followed by other lines.
  ProfileFile f;
  f.parse("[DHCP]\nfirst=0\n; trailing comment\n\n[Other]\nx=y\n");
  const int n = 3000;
  for (int i = 0; i < n; ++i) f.set("DHCP", "Lease" + std::to_string(i), std::to_string(i).c_str());
  for (int i = 0; i < n; i += 2) f.set("dhcp", "LEASE" + std::to_string(i), "even");
  for (int i = 0; i < n; ++i) {
    auto v = f.get("DHCP", "lease" + std::to_string(i));
    ASSERT_TRUE(v) << i;
    ASSERT_EQ(*v, i % 2 ? std::to_string(i) : "even") << i;
  }
  EXPECT_EQ(f.get("dhcp", "first"), "0");
  EXPECT_EQ(f.get("other", "x"), "y");
  std::string text = f.text();
  // New keys go after the last key line, so the trailing comment, the blank line and [Other] stay
  // below them.
  EXPECT_NE(text.find("Lease2999=2999\n; trailing comment\n\n[Other]\n"), std::string::npos);
  ProfileFile g;
  g.parse(text);
  EXPECT_EQ(g.text(), text);
  // n + 1 because the section already held "first".
  EXPECT_EQ(g.keys("DHCP").size(), static_cast<size_t>(n + 1));
}

// Each test gets its own temporary directory, removed afterwards.
class ProfileFiles : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

// Saves use CRLF if the loaded file did and LF otherwise; a file without a final line end gets one
// on save.
TEST_F(ProfileFiles, LineEndsFollowTheLoadedFile) {
  struct Case {
    const char* name;
    const char* input;
    const char* saved;
  } cases[] = {
      {"CRLF stays CRLF", "[A]\r\nk=1\r\n; note\r\n", "[A]\r\nk=2\r\nn=3\r\n; note\r\n"},
      {"LF stays LF", "[A]\nk=1\n; note\n", "[A]\nk=2\nn=3\n; note\n"},
      {"no final line end", "[A]\nk=1\n; note", "[A]\nk=2\nn=3\n; note\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses one path, so each save overwrites the previous case's file.
    std::string path = dir_ / "p.ini";
    write_file(path, c.input);
    ProfileFile f;
    ASSERT_TRUE(f.load(path));
    EXPECT_EQ(f.get("a", "k"), "1");  // no stray '\r'
    f.set("A", "k", "2");
    f.set("A", "n", "3");
    ASSERT_TRUE(f.save(path));
    EXPECT_EQ(read_file(path), c.saved);
  }
}

// umask(0) makes 0600 a mode that save sets itself rather than one the mask produces, and the
// earlier 0644 shows it is not inherited. The directory listing proves the temporary file was
// renamed or removed.
TEST_F(ProfileFiles, SaveReplacesTheFileWithMode0600AndNoLeftovers) {
  std::string path = dir_ / "Quilo.ini";
  write_file(path, "[A]\nk=old\n");
  chmod(path.c_str(), 0644);
  mode_t old_mask = umask(0);
  EXPECT_TRUE(profile_write(path, "A", "k", "new"));
  umask(old_mask);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path), "[A]\nk=new\n");
  EXPECT_EQ(dir_names(dir_.path()), std::vector<std::string>{"Quilo.ini"});
}

// A missing file gives nullopt from profile_read and still loads as empty text; deleting the only
// key leaves the bare header.
TEST_F(ProfileFiles, OneShotReadAndWrite) {
  std::string path = dir_ / "new.ini";
  EXPECT_EQ(profile_read(path, "A", "k"), std::nullopt);  // missing file
  ProfileFile empty;
  EXPECT_TRUE(empty.load(path));
  EXPECT_EQ(empty.text(), "");
  EXPECT_TRUE(profile_write(path, "A", "k", "\"v\""));
  EXPECT_EQ(profile_read(path, "a", "K"), "v");
  EXPECT_TRUE(profile_write(path, "A", "k", nullptr));
  EXPECT_EQ(profile_read(path, "A", "k"), std::nullopt);
  EXPECT_EQ(read_file(path), "[A]\n");
}

TEST_F(ProfileFiles, UnreadableFileFailsWithErrno) {
  ProfileFile f;
  errno = 0;
  // A directory opens but cannot be read as a file, so load must fail and leave errno set to
  // EISDIR.
  EXPECT_FALSE(f.load(dir_.path()));  // a directory
  EXPECT_EQ(errno, EISDIR);
}

TEST_F(ProfileFiles, SaveIntoMissingDirectoryFailsWithErrno) {
  ProfileFile f;
  f.set("A", "k", "v");
  errno = 0;
  EXPECT_FALSE(f.save(dir_ / "missing/Quilo.ini"));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ProfileFiles, SaveIntoReadOnlyDirectoryFailsWithErrno) {
  // Root writes anywhere, so the save runs in a child that drops to an unprivileged user.
  std::string ro = dir_ / "ro";
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  // mkdtemp creates the test directory as 0700, so it is opened up for the unprivileged child to
  // reach ro.
  chmod(dir_.path().c_str(), 0755);
  std::string path = ro + "/Quilo.ini";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is dropped before the user, because after setuid the process can no longer change
    // its group. 65534 is used only as an unprivileged id.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    ProfileFile f;
    f.set("A", "k", "v");
    errno = 0;
    bool ok = f.save(path);
    // _exit keeps the child from running gtest's exit handlers; the exit code carries the outcome
    // to the parent.
    _exit(ok ? 101 : (errno == EACCES ? 0 : 102));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "100: cannot drop privileges, 101: saved, 102: errno";
  // A failed save must leave no temporary file in the directory.
  EXPECT_TRUE(dir_names(ro).empty());
}

// Only comments and blank lines count as empty. unreadable_lines holds 1-based line numbers with
// the line's text, and "=no name" counts because its name is empty.
TEST(ProfileHealth, SaysWhatIsWrongBeforeTheFileIsUsed) {
  test::TempDir dir;
  const std::string path = dir / "Quilo.ini";
  EXPECT_FALSE(check_profile(path).exists);

  std::ofstream(path) << "; only a comment\r\n\r\n";
  ProfileHealth h = check_profile(path);
  EXPECT_TRUE(h.exists);
  EXPECT_TRUE(h.empty);

  std::ofstream(path, std::ios::trunc) << "[QUILO]\nQUILO_Services=1\ngarbage line\n=no name\n";
  h = check_profile(path);
  EXPECT_FALSE(h.empty);
  ASSERT_EQ(h.unreadable_lines.size(), 2u);
  EXPECT_EQ(h.unreadable_lines[0], (std::pair<int, std::string>{3, "garbage line"}));
  EXPECT_EQ(h.unreadable_lines[1].first, 4);

  // A directory in the file's place cannot be read as a file.
  EXPECT_NE(check_profile(dir.path()).read_error, 0);
}

TEST(ProfileHealth, OnlyTheSavesOwnTemporariesAreRemoved) {
  test::TempDir dir;
  const std::string path = dir / "Quilo.ini";
  for (const char* name : {"Quilo.ini.tmp.123.4", "Quilo.ini.tmp.9.10", "Quilo.ini.tmp.x.1",
                           "Quilo.ini.tmp.12", "Other.ini.tmp.1.2", "Quilo.ini"})
    std::ofstream(dir / name) << "x";
  auto removed = remove_stale_profile_temporaries(path);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"Quilo.ini.tmp.123.4", "Quilo.ini.tmp.9.10"}));
  for (const char* kept : {"Quilo.ini.tmp.x.1", "Quilo.ini.tmp.12", "Other.ini.tmp.1.2", "Quilo.ini"})
    EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;
}

}  // namespace
}  // namespace quilo
