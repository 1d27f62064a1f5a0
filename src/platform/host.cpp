// Host names, directories and IPv4 interfaces.
#include "platform/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/clock.h"

namespace quilo {

std::string computer_name() {
  // Two spare bytes and a length one short keep a terminating NUL even if gethostname fills its
  // buffer without one.
  char buf[HOST_NAME_MAX + 2] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
  // strcspn stops at the first dot or the end, so "web01.lan" becomes "web01", then "WEB01".
  std::string name(buf, std::strcspn(buf, "."));
  if (name.size() > 15) name.resize(15);
  for (char& c : name)  // ASCII only: the result must not depend on the locale
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

std::string temp_directory() {
  std::string dir = "/tmp";
  // The first variable that is set and not empty wins; an empty TEMP falls through to TMP.
  for (const char* var : {"TEMP", "TMP", "TMPDIR"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      dir = v;
      break;
    }
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string executable_path() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    // readlink neither terminates nor reports truncation; a result that fills the buffer may be
    // cut off, so the buffer doubles and the read repeats.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {

// mkdir -p, each new directory with mode 0700.
void make_dirs(const std::string& path) {
  // pos starts at 1, so the leading "/" is never created on its own; "/a/b" makes "/a" then
  // "/a/b". The first failure other than EEXIST stops the walk.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
  }
}

// A directory that we own, not a link, that no one else can write.
bool private_dir(const std::string& path) {
  struct stat st{};
  // lstat, so a symbolic link to someone else's directory is refused rather than followed.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // Group or other permission bits on our own directory are cut back to 0700; if that fails the
  // directory is rejected.
  if ((st.st_mode & 0077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::string runtime_directory() {
  std::string dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) {
    dir = std::string(xdg) + "/quilo";
  } else if (geteuid() == 0) {
    dir = "/run/quilo";
  } else {
    dir = temp_directory() + "/quilo-" + std::to_string(geteuid());
  }
  make_dirs(dir);
  // In a shared temporary directory another user may have made the name first; lock files
  // and sockets must not go there.
  if (!private_dir(dir)) {
    // The fallback appends the process id, e.g. /tmp/quilo-1000-4242; if it is not private either,
    // dir is returned unchanged.
    std::string own = dir + "-" + std::to_string(getpid());
    make_dirs(own);
    if (private_dir(own)) return own;
  }
  return dir;
}

std::vector<InterfaceAddress> interface_addresses(bool include_loopback) {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // First pass: 6-byte hardware addresses from the AF_PACKET entries, keyed by device name;
  // emplace keeps the first seen per name.
  std::map<std::string, std::array<uint8_t, 6>> macs;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name || a->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen != 6) continue;
    std::array<uint8_t, 6> mac{};
    std::memcpy(mac.data(), ll->sll_addr, 6);
    macs.emplace(a->ifa_name, mac);
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Second pass: one record per IPv4 address, so a device with several addresses appears several
    // times.
    if (!a->ifa_addr || !a->ifa_name || a->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress ia;
    ia.name = a->ifa_name;
    // An address label ("eth0:1") names its device before the colon.
    std::string device = ia.name.substr(0, ia.name.find(':'));
    ia.index = static_cast<int>(if_nametoindex(device.c_str()));
    ia.address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET)
      ia.netmask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
    if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr &&
        a->ifa_broadaddr->sa_family == AF_INET)
      ia.broadcast = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr.s_addr;
    ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    ia.up = (a->ifa_flags & IFF_UP) != 0;
    // Looked up by device, so a label such as eth0:1 gets the MAC of eth0.
    auto m = macs.find(device);
    if (m != macs.end()) ia.mac = m->second;
    if (ia.loopback && !include_loopback) continue;
    out.push_back(std::move(ia));
  }
  freeifaddrs(list);
  return out;
}

// Loopback is already dropped by the call; the loop also skips interfaces that are down and
// repeated addresses, stopping at max_count.
std::vector<uint32_t> host_own_addresses(size_t max_count) {
  std::vector<uint32_t> out;
  for (const InterfaceAddress& ia : interface_addresses(false)) {
    if (out.size() >= max_count) break;
    if (!ia.up || ia.loopback) continue;
    if (std::find(out.begin(), out.end(), ia.address) != out.end()) continue;
    out.push_back(ia.address);
  }
  return out;
}

AddressChangeWatcher::AddressChangeWatcher() {
  // Non-blocking because drain reads until EAGAIN. On any failure fd_ stays -1 and valid() is
  // false.
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

AddressChangeWatcher::~AddressChangeWatcher() {
  if (fd_ >= 0) close(fd_);
}

bool AddressChangeWatcher::drain() {
  if (fd_ < 0) return false;
  char buf[8192];
  bool any = false;
  // The bound keeps a steady stream of notifications from holding the caller forever.
  for (int i = 0; i < 10000; ++i) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    // Any received message counts as a change; its content is not parsed.
    if (n >= 0 || errno == ENOBUFS) {  // ENOBUFS: overrun, still a change
      any = true;
      continue;
    }
    if (errno == EINTR) continue;
    break;  // EAGAIN: nothing left
  }
  return any;
}

std::vector<InterfaceAddress> interface_addresses_cached(bool include_loopback) {
  constexpr uint64_t kMaxAgeMs = 5000;
  constexpr uint64_t kWatchEveryMs = 100;  // a change is seen within this (one recv each time)
  // All state is static and guarded by mu, so every caller shares one watcher and one list.
  static std::mutex mu;
  static AddressChangeWatcher watcher;
  static std::vector<InterfaceAddress> all;  // loopback included
  static uint64_t read_at = 0;
  static uint64_t watched_at = 0;
  static bool filled = false;
  std::vector<InterfaceAddress> out;
  std::lock_guard lock(mu);
  const uint64_t now = monotonic_ms();
  bool changed = false;
  // Drains at most every 100 ms, so a burst of calls does not each pay for recv.
  if (now - watched_at >= kWatchEveryMs) {
    // Drained before the list is read: a change reported meanwhile is seen next time.
    changed = watcher.drain();
    watched_at = now;
  }
  // Reads afresh on the first call, after a reported change, or once the list is five seconds old;
  // without a watcher drain is always false, so only age triggers it.
  if (changed || !filled || now - read_at >= kMaxAgeMs) {
    all = interface_addresses(true);
    read_at = now;
    filled = true;
  }
  // Loopback is filtered from the cached copy, so callers with and without loopback share one
  // read.
  out.reserve(all.size());
  for (const auto& ia : all)
    if (include_loopback || !ia.loopback) out.push_back(ia);
  return out;
}

}  // namespace quilo
