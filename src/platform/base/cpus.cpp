/*
 * Takes the CPU count from the scheduler affinity mask, then lowers it to the smallest quota met
 * while walking from the process's cgroup up to the root. UsableCpus passes both system readings
 * to CpusWithin and keeps the first answer in a static, so later quota changes go unnoticed. A
 * missing or unreadable quota leaves the count as it was.
 */
#include "platform/base/cpus.h"

#include <sched.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace base {

namespace {

int affinityCount() {
    // Sets larger than the default cpu_set_t (more than 1024 CPUs) too.
    for (int n = 1024; n <= 1 << 16; n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (set == nullptr) break;
        std::size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        // The kernel refuses a mask smaller than its own, so a failure (-1) retries with twice the
        // size.
        int got = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : -1;
        CPU_FREE(set);
        if (got > 0) return got;
        if (got == 0) break;
    }
    return static_cast<int>(std::thread::hardware_concurrency());
}

std::string ownCgroup() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("0::")) return line.substr(3);
    return {};
}

// The CPUs a cpu.max text allows ("max 100000", "150000 100000"); 0: no limit.
int quotaCpus(const std::string& text) {
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
    long long q = 0;
    try {
        q = std::stoll(quota);
    } catch (...) {
        return 0;
    }
    if (q <= 0) return 0;
    // Rounds up: "150000 100000" gives (150000 + 99999) / 100000 = 2.
    return static_cast<int>((q + period - 1) / period);
}

}  // namespace

int CpusWithin(int affinity, const std::string& cgroupRoot, const std::string& cgroup) {
    // hardware_concurrency may report 0, hence the floor of 1.
    int cpus = affinity > 0 ? affinity : 1;
    if (cgroup.empty() || cgroup[0] != '/') return cpus;
    // The quota of every cgroup on the way up applies.
    std::string path = cgroup;
    for (;;) {
        std::ifstream in(cgroupRoot + (path == "/" ? "" : path) + "/cpu.max");
        std::string text;
        if (in && std::getline(in, text)) {
            int q = quotaCpus(text);
            if (q > 0 && q < cpus) cpus = q;
        }
        if (path == "/") break;
        auto slash = path.find_last_of('/');
        // "/a/b" becomes "/a", then "/", which is read last.
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return cpus;
}

int UsableCpus() {
    static const int n = CpusWithin(affinityCount(), "/sys/fs/cgroup", ownCgroup());
    return n;
}

}  // namespace base
