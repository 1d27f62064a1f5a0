/*
 * Walks the option pairs that follow a request's mode and decides, option by option, what the
 * transfer will use and what goes into the OACK. negotiate_options starts a Negotiated from the
 * settings' defaults. For each recognised name, matched case-insensitively, it checks the
 * settings, then clamps or refuses the client's value and hands the accepted pair to OackBuilder,
 * which appends it after the two opcode bytes. Unknown names are skipped, and an OACK comes out
 * only if at least one pair was added.
 */
#include "tftp/tftp_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/text.h"

namespace quilo::tftp {

namespace {

// Pairs are read only from the first 512 bytes; a name or value that reaches this offset ends the
// scan.
constexpr size_t kScanLimit = 512;

// Decimal value as the C library's atoi reads it, kept within int64.
int64_t decimal(const char* s) {
  // strtoll reads only the leading digits and saturates out-of-range input, so "12abc" gives 12,
  // "abc" gives 0 and a huge number gives LLONG_MAX.
  errno = 0;
  long long v = strtoll(s, nullptr, 10);
  return v;
}

class OackBuilder {
 public:
  // The first two bytes are the big-endian opcode 6.
  OackBuilder() { out_ = {0, kOack}; }
  // The OACK must fit the 516-byte reply buffer.
  void add(const std::string& name, const std::string& value) {
    // A pair that would not fit is dropped without notice and not counted, but a shorter pair
    // after it may still be added.
    if (out_.size() + name.size() + value.size() + 2 > kReplyBuffer) return;
    out_.insert(out_.end(), name.begin(), name.end());
    out_.push_back(0);
    out_.insert(out_.end(), value.begin(), value.end());
    out_.push_back(0);
    ++count_;
  }
  // With no pair added the result is empty, which callers read as "send no OACK".
  std::vector<uint8_t> take() { return count_ ? std::move(out_) : std::vector<uint8_t>{}; }

 private:
  std::vector<uint8_t> out_;
  int count_ = 0;
};

}  // namespace

Negotiated negotiate_options(const RequestBuffer& req, size_t options_at, const RequestSettings& s,
                             const NegotiationInput& in, LogList* log) {
  Negotiated n;
  n.timeout = static_cast<uint32_t>(s.timeout);
  n.file_size = in.is_read ? in.file_size : 0;
  // With negotiation off the transfer keeps the defaults and the settings' timeout, and no OACK is
  // built.
  if (!s.negotiate_options && !s.pxe_compatibility) return n;

  OackBuilder oack;
  bool seen_blksize = false, seen_tsize = false, seen_window = false, seen_timeout = false,
       seen_port = false;
  size_t pos = options_at;
  while (pos < kScanLimit) {
    if (req.bytes[pos] == 0) { ++pos; continue; }  // empty strings between pairs
    const char* name = req.text_at(pos);
    // The length is bounded by the bytes left up to the NUL guard at index 516, so it never runs
    // past the buffer.
    size_t name_len = strnlen(name, kRequestBuffer + 1 - pos);
    add_log(log, kLogDetail12, strprintf("TFTP Inf: Option is <%s>", name));
    size_t value_at = pos + name_len + 1;
    if (value_at >= kScanLimit) break;
    const char* value = req.text_at(value_at);
    size_t value_len = strnlen(value, kRequestBuffer + 1 - value_at);
    if (value_at + value_len >= kScanLimit) break;  // value not terminated within 512 bytes
    pos = value_at + value_len + 1;
    add_log(log, kLogDetail12, strprintf("TFTP Inf: Option <%s>: value <%s>", name, value));
    std::string opt(name, name_len);

    // Each option is answered once: a repeated option would only grow the OACK.
    if (iequals(opt, "blksize")) {
      // With PXE compatibility blksize is never acknowledged, so the transfer keeps 512. The flag
      // is set before the value is checked, so a refused first blksize also rules out a later one.
      if (s.pxe_compatibility || seen_blksize) continue;
      seen_blksize = true;
      int64_t v = decimal(value);
      if (v < 8) {
        add_log(log, kLogDetail, strprintf("TFTP Err: <%s> proposed by client %lld, refused by server", name,
                                  static_cast<long long>(v)));
        continue;
      }
      if (v > static_cast<int64_t>(kMaxBlksize)) {
        add_log(log, kLogSummary, strprintf("TFTP Inf: <%s> proposed by client %lld, reply with %d", name,
                                  static_cast<long long>(v), static_cast<int>(kMaxBlksize)));
        n.blksize = kMaxBlksize;
      } else {
        add_log(log, kLogDetail, strprintf("TFTP Inf: <%s> changed to <%s>", name, value));
        n.blksize = static_cast<uint32_t>(v);
      }
      // Example: a client asking 65464 is first cut to 16384, then to a limit_blksize of 1468. A
      // limit outside 8..16384 is ignored.
      if (s.limit_blksize >= 8 && s.limit_blksize <= static_cast<int>(kMaxBlksize) &&
          static_cast<uint32_t>(s.limit_blksize) < n.blksize)
        n.blksize = static_cast<uint32_t>(s.limit_blksize);
      oack.add(opt, std::to_string(n.blksize));
    } else if (iequals(opt, "tsize")) {
      if (seen_tsize) continue;
      seen_tsize = true;
      // For a read the answer is the opened file's size, whatever the client sent.
      if (!in.is_read) {
        // The upload's size decides when it is complete: anything but digits (a sign, a
        // number past 64 bits) is refused rather than read as some other size.
        const bool digits = value_len > 0 && value_len <= 18 &&
                            std::all_of(value, value + value_len, [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) {
          n.tsize_invalid = true;
          add_log(log, kLogNotable, strprintf("TFTP Err: <%s> of value <%s> refused", name, value));
          continue;
        }
        n.file_size = static_cast<uint64_t>(decimal(value));
        n.tsize_announced = true;
      }
      add_log(log, kLogDetail10, strprintf("TFTP Inf: <%s> changed to <%llu>", name,
                                 static_cast<unsigned long long>(n.file_size)));
      oack.add(opt, std::to_string(n.file_size));
    } else if (iequals(opt, "windowsize")) {
      // windowsize is answered only when the limit is 2 to 64. Example: a client asking 32 with a
      // limit of 16 gets 16.
      if (s.limit_windowsize < 2 || s.limit_windowsize > 64 || s.pxe_compatibility || seen_window)
        continue;
      seen_window = true;
      int64_t v = decimal(value);
      if (v < 1) continue;
      if (v > s.limit_windowsize) v = s.limit_windowsize;
      std::string text = std::to_string(v);
      oack.add(opt, text);
      add_log(log, kLogDetail, strprintf("TFTP Inf: <%s> changed to <%s>", name, text.c_str()));
      n.window = static_cast<uint32_t>(v);
      n.window_option = true;
    } else if (iequals(opt, "timeout")) {
      if (s.pxe_compatibility || seen_timeout) continue;
      int64_t v = decimal(value);
      // An out-of-range value leaves seen_timeout unset, so a later timeout pair can still be
      // taken. An accepted value is echoed in the client's own spelling.
      if (v < 1 || v > 255) continue;
      seen_timeout = true;
      oack.add(opt, value);
      add_log(log, kLogDetail, strprintf("TFTP Inf: <%s> changed to <%s>", name, value));
      n.timeout = static_cast<uint32_t>(v);
    } else if (iequals(opt, "udpport")) {
      if (!s.port_option || seen_port) continue;
      seen_port = true;
      oack.add(opt, std::to_string(in.local_port));
      add_log(log, kLogTrace, strprintf("TFTP Inf: using udpport option --> %d", in.local_port));
      // The OACK then goes out from the service port, while it names local_port as the port of the
      // transfer.
      n.reply_port = static_cast<uint32_t>(s.tftp_port);
    }
  }
  n.oack = oack.take();
  return n;
}

}  // namespace quilo::tftp
