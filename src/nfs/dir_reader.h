// Reading a directory for READDIR: getdents64 from a cookie on (the offset cookies of the file
// system, stable while entries come and go, unlike positions), and the directories left open
// between the calls of one listing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <array>
#include <memory>
#include <optional>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace quilo::nfs {

class DirReader {
 public:
  // chunk: the bytes asked of each getdents64 (clamped to the buffer). A reply holds only so
  // many entries, and the file system prepares every record it is asked for.
  explicit DirReader(int fd, size_t chunk = kBufferSize) : fd_(fd) { set_chunk(chunk); }
  void set_chunk(size_t chunk);
  bool Seek(uint64_t cookie);
  // The next entry; false at the end (or on an error, then error() is set). The name ends in
  // a NUL (it points into the record).
  bool Next(std::string_view* name, uint64_t* cookie, unsigned char* type = nullptr);
  // Puts back the entry the last Next gave (one that did not fit in a reply).
  void Unread() { pos_ = last_; }
  bool error() const { return error_; }

 private:
  static constexpr size_t kBufferSize = 32768;
  static constexpr size_t kMinChunk = 2048;  // above the longest record (name of 255 bytes)
  int fd_;
  size_t chunk_ = kBufferSize;
  alignas(8) char buf_[kBufferSize];
  size_t len_ = 0;
  size_t pos_ = 0;
  size_t last_ = 0;
  bool error_ = false;
};

// Directories left open where a reply ended. The next call of the same listing (the same
// directory, the cookie the reply ended on) reads on from the same descriptor instead of
// opening the directory again and seeking, which makes a hashed directory (ext4) sort its
// records again on every call. A few are kept, each for a few seconds; a listing that stops
// halfway costs one descriptor until then.
class OpenDirectories {
 public:
  static constexpr size_t kMaxOpen = 16;
  static constexpr uint64_t kKeepMs = 5000;

  struct Dir {
    UniqueFd fd;
    std::unique_ptr<DirReader> reader;
    uint32_t index = 0;   // the directory's handle index
    dev_t dev = 0;        // the directory the descriptor reads
    ino_t ino = 0;
    uint64_t cookie = 0;  // where the reply ended
    uint64_t at_ms = 0;
    // The reply to the call expected next, prepared after the last reply went out (the reader
    // stands after its entries): the result from the status on, for the arguments it assumed,
    // valid while no procedure has changed anything since it was begun.
    struct Prepared {
      std::vector<uint8_t> body;
      uint32_t count = 0;
      bool plus = false;
      std::array<uint8_t, 8> verifier{};
      uint64_t changes = 0;
      bool eof = false;
      uint64_t next_cookie = 0;  // where the prepared reply ends
    };
    std::optional<Prepared> prepared;
  };

  // The directory index left open at cookie, when it is still the directory (dev, ino).
  std::unique_ptr<Dir> Take(uint32_t index, uint64_t cookie, dev_t dev, ino_t ino);
  // Keeps dir for the call that asks for dir->cookie.
  void Put(std::unique_ptr<Dir> dir);
  size_t size();

 private:
  void Expire(uint64_t now);  // with mu_ held
  std::mutex mu_;
  std::vector<std::unique_ptr<Dir>> open_;
};

}  // namespace quilo::nfs
