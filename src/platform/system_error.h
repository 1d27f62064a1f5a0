// The system's text for an error number, as error reports show it.
#pragma once

namespace quilo {

// Text for err (default: the calling thread's errno), at most 511 characters,
// cut at the first carriage return or line feed. The buffer belongs to the
// calling thread and is overwritten by its next call.
const char* system_error_text(int err);
const char* system_error_text();

}  // namespace quilo
