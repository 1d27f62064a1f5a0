/*
 * Cuts a session's incoming bytes into lines or length-announced records and hands each to a Sink.
 * Feed drops what was already handed over, appends the new bytes and runs the loop for the chosen
 * framing. Each loop walks buffer_ from start_ and keeps its progress in members (scanned_,
 * discarding_, want_, skip_), so a record split over several Feed calls resumes where it stopped.
 * The framer keeps a reference to the options, so they must outlive it.
 */
#include "net/session_framer.h"

#include <algorithm>

namespace quilo {

SessionOptions SessionOptions::Lines(size_t max_line, std::string_view line_ends,
                                     bool skip_empty_lines) {
  SessionOptions o;
  o.framing = Framing::kLines;
  o.max_line = max_line;
  o.line_ends = std::string(line_ends);
  o.skip_empty_lines = skip_empty_lines;
  return o;
}

SessionOptions SessionOptions::Records(RecordLength record_length, size_t max_record) {
  SessionOptions o;
  o.framing = Framing::kRecords;
  o.record_length = std::move(record_length);
  o.max_record = max_record;
  return o;
}

// CR is stripped only when LF ends lines and CR does not; with line_ends "\r\n" each byte ends a
// line on its own, so no CR is left over to strip.
SessionFramer::SessionFramer(const SessionOptions& options)
    : options_(options),
      strip_cr_(options.line_ends.find('\n') != std::string::npos &&
                options.line_ends.find('\r') == std::string::npos) {}

SessionFramer::Result SessionFramer::Feed(std::string_view bytes, Sink& sink) {
  // Views given to the sink point into buffer_, and this compaction invalidates them.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
  return options_.framing == SessionOptions::Framing::kLines ? FeedLines(sink)
                                                             : FeedRecords(sink);
}

SessionFramer::Result SessionFramer::FeedLines(Sink& sink) {
  const std::string_view ends = options_.line_ends;
  for (;;) {
    std::string_view rest = std::string_view(buffer_).substr(start_);
    if (discarding_) {
      const size_t end = rest.find_first_of(ends);
      if (end == std::string_view::npos) {
        start_ = buffer_.size();
        return Result::kMore;
      }
      start_ += end + 1;
      discarding_ = false;
      continue;
    }
    // The search starts at scanned_, so bytes already searched by an earlier call are not searched
    // again.
    const size_t end = rest.find_first_of(ends, scanned_);
    if (end == std::string_view::npos) {
      // A CR at the very end may still be the first half of a CRLF.
      const size_t held = rest.size() - (strip_cr_ && !rest.empty() && rest.back() == '\r');
      // E.g. max_line 2: "AB\r" counts as 2 bytes and waits; a following "\n" makes the line "AB".
      if (held > options_.max_line) {
        discarding_ = true;
        scanned_ = 0;
        start_ = buffer_.size();
        return sink.Oversized(rest.substr(0, options_.max_line)) ? Result::kMore
                                                                 : Result::kStopped;
      }
      scanned_ = rest.size();
      return Result::kMore;
    }
    std::string_view line = rest.substr(0, end);
    if (strip_cr_ && rest[end] == '\n' && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    start_ += end + 1;
    scanned_ = 0;
    bool go_on = true;
    // A too-long line that arrived together with its end is reported here rather than by the
    // waiting branch above.
    if (line.size() > options_.max_line)
      go_on = sink.Oversized(line.substr(0, options_.max_line));
    else if (!line.empty() || !options_.skip_empty_lines)
      go_on = sink.Record(line);
    if (!go_on) return Result::kStopped;
  }
}

SessionFramer::Result SessionFramer::FeedRecords(Sink& sink) {
  for (;;) {
    std::string_view rest = std::string_view(buffer_).substr(start_);
    if (skip_ > 0) {
      const size_t n = std::min(skip_, rest.size());
      start_ += n;
      skip_ -= n;
      if (skip_ > 0) return Result::kMore;
      continue;
    }
    if (rest.empty()) return Result::kMore;
    if (want_ == 0) {
      const size_t length = options_.record_length(rest);
      if (length == kBadRecord) return Result::kBad;
      if (length == kNeedMoreBytes) {
        return rest.size() > options_.max_record ? Result::kBad : Result::kMore;
      }
      // E.g. max_record 100, a record announced as 150 and 40 bytes at hand: Oversized gets 40,
      // the skip branch lowers skip_ to 110, and the next feeds drop the rest.
      if (length > options_.max_record) {
        skip_ = length;
        if (!sink.Oversized(rest.substr(0, std::min(length, rest.size()))))
          return Result::kStopped;
        continue;
      }
      // want_ keeps the decided length, so record_length is not asked again while the record's
      // bytes arrive.
      want_ = length;
    }
    if (rest.size() < want_) return Result::kMore;
    const std::string_view record = rest.substr(0, want_);
    start_ += want_;
    want_ = 0;
    if (!sink.Record(record)) return Result::kStopped;
  }
}

}  // namespace quilo
