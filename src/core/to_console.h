// The service side of the console link: the Console thread, console_send and the dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "records/console_messages.h"

namespace quilo {

// Hands a message to the console. Without wait: queued (queue 2) and the Console thread woken;
// returns 1 when there is a session, 0 otherwise (dropped). With wait: delivered in order
// after everything queued before it; returns once the Console thread has sent it.
int console_send(uint32_t code, const void* bytes, size_t length, bool wait);

// The console logged in now (a number that differs for each login), or 0 when there is none:
// for senders whose message takes work to build.
uint64_t console_session();

// True once the Console thread has ended (after a full stop): log lines are dropped from then on.
bool console_thread_ended();

// Console thread routine (slot "Console").
void console_thread();

// Handles one received command (code + payload) on the connection fd: direct replies are sent
// on fd. Exposed for tests.
void console_dispatch(int fd, uint32_t code, const uint8_t* payload, size_t length);

}  // namespace quilo
