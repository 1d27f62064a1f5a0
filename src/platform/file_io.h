// Whole reads and writes on a file descriptor: loops over short transfers and EINTR.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quilo {

// Writes all n bytes. False with errno set on failure (ENOSPC when the file takes no more).
bool write_all(int fd, const uint8_t* p, size_t n);

// Reads n bytes at offset, fewer only where the file ends. -1 with errno set on an error.
ssize_t pread_full(int fd, uint8_t* p, size_t n, uint64_t offset);

}  // namespace quilo
