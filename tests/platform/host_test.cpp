/*
 * Exercises the host queries: the computer name, the choice of temporary and runtime directories,
 * the executable path, the interface address lists and the address change watcher with its kept
 * list. EnvGuard records each variable the first time a test sets it and restores it on
 * destruction, so environment changes do not leak between cases. The watcher test runs in a forked
 * child inside a fresh network namespace and reports the step that failed through its exit code.
 */
#include "platform/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "platform/temp_dir.h"

namespace quilo {
namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // The old value is saved only on the first set of a name, so the destructor restores the value
  // from before the test, not an intermediate one.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // A null value unsets the variable, and the saved nullopt later unsets it again.
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_)
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Host, ComputerNameIsTheUpperCaseShortHostName) {
  char host[HOST_NAME_MAX + 1] = {};
  // Passing one less than the buffer size keeps the zeroed last byte, so the name stays terminated
  // even when truncated.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // The expected name is the host name up to its first dot, cut to 15 characters and upper-cased;
  // the unsigned char cast keeps toupper defined for bytes above 127.
  std::string want(host, std::strcspn(host, "."));
  want = want.substr(0, 15);
  for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string name = computer_name();
  EXPECT_EQ(name, want);
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(name.find('.'), std::string::npos);
  EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return std::islower(c); }));
}

// TEMP is checked first, then TMP, then TMPDIR, with empty values skipped and trailing slashes
// removed ("/b//" gives "/b"); "/" stays "/", and with none set the result is "/tmp".
TEST(Host, TempDirectoryPrecedence) {
  struct Case {
    const char* name;
    const char* temp;
    const char* tmp;
    const char* tmpdir;
    const char* want;
  } cases[] = {
      {"TEMP first", "/a/", "/b", "/c", "/a"},
      {"empty TEMP skipped", "", "/b//", "/c", "/b"},
      {"TMPDIR last", nullptr, nullptr, "/c/", "/c"},
      {"none", nullptr, nullptr, nullptr, "/tmp"},
      {"root stays root", "/", nullptr, nullptr, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A guard per case restores all three variables before the next case sets them.
    EnvGuard env;
    env.set("TEMP", c.temp);
    env.set("TMP", c.tmp);
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(temp_directory(), c.want);
  }
}

TEST(Host, RuntimeDirectoryIsPrivate) {
  test::TempDir dir;
  EnvGuard env;
  env.set("XDG_RUNTIME_DIR", dir.path().c_str());
  EXPECT_EQ(runtime_directory(), dir / "quilo");
  struct stat st{};
  // lstat rather than stat, so a symbolic link in place of the directory would fail the S_ISDIR
  // check.
  ASSERT_EQ(lstat((dir / "quilo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without XDG_RUNTIME_DIR (and not as root), a name in the temporary directory.
  env.set("XDG_RUNTIME_DIR", nullptr);
  env.set("TEMP", dir.path().c_str());
  // The fallback name is checked only when the test does not run as root.
  if (geteuid() != 0) {
    EXPECT_EQ(runtime_directory(), dir / ("quilo-" + std::to_string(geteuid())));
  }
}

TEST(Host, ExecutablePathIsThisProgram) {
  std::string exe = executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe[0], '/');
  EXPECT_NE(exe.find("platform_tests"), std::string::npos);
}

TEST(Host, InterfaceAddressesListLoopbackOnlyWhenAsked) {
  auto all = interface_addresses(true);
  auto lo = std::find_if(all.begin(), all.end(),
                         [](const InterfaceAddress& a) { return a.address == htonl(INADDR_LOOPBACK); });
  ASSERT_NE(lo, all.end());
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(lo->up);
  EXPECT_EQ(lo->index, static_cast<int>(if_nametoindex(lo->name.c_str())));
  EXPECT_EQ(lo->netmask, htonl(0xff000000u));
  for (const auto& a : interface_addresses(false)) {
    SCOPED_TRACE(a.name);
    EXPECT_FALSE(a.loopback);
    EXPECT_GT(a.index, 0);
  }
  auto own = host_own_addresses();
  for (uint32_t a : own) EXPECT_NE(ntohl(a) >> 24, 127u);
  auto sorted = own;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // The argument caps the count: 1 gives at most one address and 0 gives none.
  EXPECT_LE(host_own_addresses(1).size(), 1u);
  EXPECT_TRUE(host_own_addresses(0).empty());
}

TEST(Host, AddressWatcherAndTheKeptListSeeANewAddress) {
  // Runs in a child with a network namespace of its own; bringing its loopback up adds
  // 127.0.0.1 there and nowhere else.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // The namespace change stays in the forked child; exit code 77 means namespaces are unavailable,
  // and every other nonzero code names the step that failed.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A new network namespace has its loopback interface down and no addresses, so the watcher
    // starts with nothing to report.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    AddressChangeWatcher w;
    if (!w.valid()) _exit(10);
    pollfd p{w.fd(), POLLIN, 0};
    if (poll(&p, 1, 0) != 0) _exit(11);  // nothing yet
    // The first cached call starts the kept list, which is still empty here.
    if (!interface_addresses_cached(true).empty()) _exit(20);  // kept from here on
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) _exit(12);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(13);
    if (poll(&p, 1, 2000) != 1) _exit(14);
    // drain() consumes the pending notifications, so the following zero-timeout poll must find
    // nothing.
    if (!w.drain()) _exit(17);
    if (poll(&p, 1, 0) != 0) _exit(15);  // drained
    auto own = interface_addresses(true);
    if (own.size() != 1 || own[0].address != htonl(INADDR_LOOPBACK)) _exit(16);
    // The kept list follows the change within its watch interval, long before its 5 s age.
    usleep(150 * 1000);
    auto kept = interface_addresses_cached(true);
    if (kept.size() != 1 || kept[0].address != htonl(INADDR_LOOPBACK)) _exit(21);
    if (!interface_addresses_cached(false).empty()) _exit(22);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A crash or signal in the child fails here instead of being read as an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "network namespaces not available";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quilo
