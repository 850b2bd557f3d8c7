/*
 * Handles termination signals and reads the process's own figures from /proc.
 * BlockTerminationSignals must run before WaitForTermination, which takes the same two signals
 * synchronously. The metrics collector reads memory and descriptors afresh on each exposition,
 * while the start time is computed once and kept.
 */
#include "platform/process/process.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/metrics/metrics.h"

namespace process {

namespace {

sigset_t terminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Read from /proc/self/stat: field 22 is the start time in clock ticks
// after boot; /proc/stat's btime is the boot time.
double readStartTime() {
    // Used when /proc cannot supply the start time; it is the time of this call, hence only close
    // to the start if called early.
    double fallback = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    long long btime = -1;
    if (FILE* f = std::fopen("/proc/stat", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "btime %lld", &btime) == 1) break;
        std::fclose(f);
    }
    unsigned long long ticks = 0;
    bool ok = false;
    if (FILE* f = std::fopen("/proc/self/stat", "r")) {
        char buf[1024];
        std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // The command name is in parentheses and may hold blanks: count from its end.
        char* p = nullptr;
        // The name may itself contain ')', so the last one in the buffer marks its end.
        for (char* q = buf; *q; ++q)
            if (*q == ')') p = q;
        if (p != nullptr) {
            // The name is field 2 and each blank after it opens the next field: in "42 (a b) S 1"
            // the first blank after ')' leads to field 3, "S".
            int field = 2;
            for (char* q = p + 1; *q && !ok; ++q) {
                if (*q != ' ') continue;
                ++field;
                if (field == 22) ok = std::sscanf(q + 1, "%llu", &ticks) == 1;
            }
        }
    }
    long hz = ::sysconf(_SC_CLK_TCK);
    if (btime < 0 || !ok || hz <= 0) return fallback;
    // A boot time of 1000 with 250 ticks at 100 per second gives 1002.5.
    return static_cast<double>(btime) + static_cast<double>(ticks) / static_cast<double>(hz);
}

}  // namespace

void BlockTerminationSignals() {
    // Fixes the start time now, so that even the fallback lies near the real start.
    StartTimeSeconds();
    sigset_t set = terminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTermination() {
    sigset_t set = terminationSet();
    for (;;) {
        int sig = 0;
        // A nonzero result is an error, not a signal, so the wait starts again.
        if (sigwait(&set, &sig) == 0) return sig;
    }
}

std::uint64_t ResidentMemoryBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (n != 2) return 0;
    // statm counts pages: 1000 resident pages of 4096 bytes make 4096000.
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t OpenFileDescriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    std::uint64_t n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    // Entries 0, 1, 2 and 3 give 3. The test for zero keeps the unsigned count from wrapping.
    return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

void RegisterMetrics(metrics::Registry& registry) {
    registry.Add([](metrics::Writer& w) {
        w.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        w.Sample("process_resident_memory_bytes", {}, static_cast<double>(ResidentMemoryBytes()));
        w.Family("process_open_fds", "gauge", "Number of open file descriptors.");
        w.Sample("process_open_fds", {}, static_cast<double>(OpenFileDescriptors()));
        w.Family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
        w.Sample("process_start_time_seconds", {}, StartTimeSeconds());
    });
}

double StartTimeSeconds() {
    // The static is initialised once, even when several threads make the first call together.
    static const double t = readStartTime();
    return t;
}

}  // namespace process
