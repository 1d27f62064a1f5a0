// SYSLOG datagrams: acceptance and cleaning, then the file line and the console record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "auxiliary/syslog_accept.h"
#include "auxiliary/syslog_line.h"
#include "auxiliary/syslog_notice.h"

using namespace quilo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kSyslogMaxMessage) return 0;
  std::vector<uint8_t> buf(data, data + size);
  buf.push_back(0xEE);  // the one byte of room the service leaves for the terminator
  if (!syslog_accept(buf, size)) {
    if (std::memcmp(buf.data(), data, size) != 0) std::abort();
    return 0;
  }
  for (size_t i = 0; i < size; ++i) {
    if (buf[i] & 0x80) std::abort();
  }
  if (buf[size] != 0) std::abort();
  const char* message = reinterpret_cast<const char*>(buf.data());
  std::tm t{};
  t.tm_year = static_cast<int>(size);
  t.tm_mday = 1;
  std::string line = syslog_file_line(t, message);
  if (line.size() != 24 + 2 + std::strlen(message) + 2) std::abort();
  auto rec = syslog_notice_record(0x0100007F, message);
  if (rec.size() != std::strlen(message) + 17) std::abort();
  return 0;
}
