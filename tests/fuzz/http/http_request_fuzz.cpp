// Fuzzes the request gate (filter, http-parser check) and ParseRequest over a fixed tree that
// has links leading out of the root. Input: one flag byte (bit 0 browsing, bit 1 the
// 64-character rule, bit 2 own favicon, bit 3 root opened for one-call lookups), then the
// request text.
// Properties: a served range lies inside the file; a served file lies inside the root; nothing
// outside the root shows in an answer; Content-Length matches what is sent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "http/http_filter.h"
#include "http/http_request.h"
#include "platform/path_layer.h"
#include "platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;
const char kSecret[] = "SECRET-OUTSIDE-THE-ROOT";
const char kSecretName[] = "outside-only-name.txt";

const std::string& root() {
  static const quilo::test::TempDir base;
  static const std::string r = [] {
    if (base.path().empty()) std::abort();
    const std::string& dir = base.path();
    std::string root = dir + "/root";
    fs::create_directories(root + "/dir/sub");
    fs::create_directories(root + "/site");
    fs::create_directories(dir + "/outside");
    std::ofstream(root + "/a.txt") << std::string(1000, 'a');
    std::ofstream(root + "/empty.bin");
    std::ofstream(root + "/dir/b.bin") << std::string(77, 'b');
    std::ofstream(root + "/site/index.htm") << "<p>site</p>";
    std::ofstream(root + "/" + std::string(64, 'x')) << "sixty-four";
    std::ofstream(dir + "/outside/" + kSecretName) << kSecret;
    std::ofstream(dir + "/outside/index.htm") << kSecret;
    fs::create_symlink(dir + "/outside/" + kSecretName, root + "/link.txt");
    fs::create_symlink(dir + "/outside", root + "/linkdir");
    fs::create_symlink("a.txt", root + "/inner.txt");
    return root + "/";
  }();
  return r;
}

std::string header(const std::string& text, const char* name) {
  size_t at = text.find(name);
  if (at == std::string::npos) return std::string();
  size_t start = at + std::strlen(name);
  return text.substr(start, text.find("\r\n", start) - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  quilo::HttpSettings settings;
  settings.root = root();
  settings.default_page = "index.htm";
  settings.allow_browsing = data[0] & 1;
  settings.truncate_names = data[0] & 2;
  settings.own_favicon = data[0] & 4;
  static const int root_fd = ::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  settings.root_fd = (data[0] & 8) ? root_fd : -1;
  std::string_view request(reinterpret_cast<const char*>(data + 1), size - 1);

  // The gate must decide without faults on anything.
  quilo::http_request_complete(request);
  quilo::http_request_acceptable(request);

  quilo::HttpReply reply;
  bool ok = quilo::build_http_reply(request, settings, 1765620000, reply);
  if (!ok) {
    if (reply.event != quilo::kHttpBadRequest || !reply.text.empty()) std::abort();
    return 0;
  }
  // Something from outside the root was shown (a name the request itself carried may be
  // echoed, as in a redirect).
  for (const char* outside : {kSecret, kSecretName})
    if (request.find(outside) == std::string_view::npos &&
        reply.text.find(outside) != std::string::npos)
      std::abort();
  if (reply.resource.size() > 99) std::abort();

  size_t end = reply.text.find("\r\n\r\n");
  if (end == std::string::npos) std::abort();
  std::string length = header(reply.text, "\r\nContent-Length: ");
  if (reply.file.valid()) {
    struct stat st {};
    if (fstat(reply.file.get(), &st) != 0 || uint64_t(st.st_size) != reply.file_size) std::abort();
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", reply.file.get());
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) std::abort();
    target[n] = '\0';
    if (!quilo::path_inside_root(settings.root, target)) std::abort();
    uint64_t sent = reply.file_size;
    if (reply.first >= 0 || reply.last >= 0) {
      if (reply.first < 0 || reply.last < reply.first) std::abort();
      if (uint64_t(reply.last) >= reply.file_size) std::abort();
      sent = uint64_t(reply.last - reply.first) + 1;
    }
    if (end + 4 != reply.text.size()) std::abort();  // the body is the file region alone
    if (length != std::to_string(sent)) std::abort();
  } else if (!length.empty()) {
    bool head = request.substr(0, 5) == "HEAD ";
    size_t body = reply.text.size() - end - 4;
    if (head ? body != 0 : std::to_string(body) != length) std::abort();
  }
  return 0;
}
