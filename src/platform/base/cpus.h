// How many CPUs the process may use: its affinity set (taskset, cpusets),
// capped by the CPU quota of its cgroup v2 (cpu.max, the smallest on the
// way from its cgroup to the root, rounded up). Thread counts and the
// database connection budget are sized from it.
#pragma once

#include <string>

namespace base {

// At least 1; worked out once.
int UsableCpus();

// The parts of the figure, for tests: `affinity` CPUs in the set, and the
// cgroup v2 hierarchy mounted at `cgroupRoot` with the process in `cgroup`
// (the path of the "0::" line of /proc/self/cgroup).
int CpusWithin(int affinity, const std::string& cgroupRoot, const std::string& cgroup);

}  // namespace base
