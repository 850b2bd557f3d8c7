// The process itself: termination signals taken by one thread that waits
// for them, and the figures an operator watches (memory, descriptors,
// start time).
#pragma once

#include <cstdint>

namespace metrics {
class Registry;
}

namespace process {

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it
// starts afterwards, so that they are only taken by WaitForTermination.
// Call first in main, before any thread exists.
void BlockTerminationSignals();

// Waits until SIGTERM or SIGINT arrives; returns the signal's number.
int WaitForTermination();

// Resident memory in bytes (from /proc/self/statm); 0 when unknown.
std::uint64_t ResidentMemoryBytes();
// Open file descriptors (entries of /proc/self/fd); 0 when unknown.
std::uint64_t OpenFileDescriptors();
// When the process started, in seconds since the epoch (fixed at first call
// to any function of this header, which BlockTerminationSignals makes).
double StartTimeSeconds();

// Adds process_resident_memory_bytes, process_open_fds and
// process_start_time_seconds to `registry`.
void RegisterMetrics(metrics::Registry& registry);

}  // namespace process
