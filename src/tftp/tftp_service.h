// The TFTP service thread (slot "TFTP"): receives requests on the TFTP port, runs one worker
// per transfer, reaps them and reports statistics to the console every 2 s.
#pragma once

#include <cstdint>

namespace quilo::tftp {

void tftp_service_thread();

// Console command 200: ERROR 99 to the client of that transfer; its state becomes 2.
void cancel_transfer(uint32_t transfer_number);

// Called by a worker as its last act: wakes the service thread to reap it.
void worker_ended();

// The most records in flight; one more request is dropped.
constexpr int kMaxTransferRecords = 1000;
// The most live transfers one source address may hold; one more request from it is dropped.
constexpr int kMaxTransfersPerSource = 64;

}  // namespace quilo::tftp
