// Cuts a session's byte stream into records (lines, or records whose length the bytes
// announce) as SessionOptions says. Pure: the server feeds it what it receives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/session.h"

namespace quilo {

class SessionFramer {
 public:
  // Where the records go. Each call returns false to stop framing (the session is closing).
  class Sink {
   public:
    virtual bool Record(std::string_view record) = 0;
    virtual bool Oversized(std::string_view head) = 0;

   protected:
    ~Sink() = default;
  };

  enum class Result {
    kMore,     // every complete record was handed over; waiting for more bytes
    kStopped,  // the sink asked to stop
    kBad,      // no record length can be found (record framing): the stream cannot go on
  };

  explicit SessionFramer(const SessionOptions& options);

  // Adds bytes and hands every record now complete to sink, in order.
  Result Feed(std::string_view bytes, Sink& sink);
  // Bytes kept for a record not yet complete.
  size_t pending() const { return buffer_.size() - start_; }

 private:
  Result FeedLines(Sink& sink);
  Result FeedRecords(Sink& sink);

  const SessionOptions& options_;
  bool strip_cr_ = false;   // LF ends lines and CR does not: a CR before the LF is dropped
  std::string buffer_;      // bytes received and not yet handed over, from start_ on
  size_t start_ = 0;
  size_t scanned_ = 0;      // lines: bytes after start_ known to hold no line end
  bool discarding_ = false; // lines: dropping the rest of an over-long line
  size_t want_ = 0;         // records: the decided length of the next record, 0 before
  size_t skip_ = 0;         // records: bytes still to drop of an oversized record
};

}  // namespace quilo
