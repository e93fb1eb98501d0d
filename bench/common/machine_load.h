#pragma once
// The machine line every benchmark prints when it starts and when it ends: the online CPUs and
// the 1-minute load average. A figure taken while other work ran is not a quiet machine's figure,
// and a ratio to a same-run baseline hides that only in part (the baseline's own tail grows under
// load), so the reader gets the load beside the figures. Plain C++; any thread.

#include <optional>

namespace sv::bench {

struct MachineLoad {
    int cpus = 0;               // online; 0 when the system does not say
    std::optional<double> load; // 1-minute load average
};

MachineLoad machine_load();

// Prints "machine: 8 CPUs, load 0.42 at start" when made and
// "machine: 8 CPUs, load 0.42 at start, 0.61 at end" when destroyed, on standard output.
// Made first in a benchmark's main, so that it ends after everything the benchmark measured.
class MachineLoadReport {
public:
    MachineLoadReport();
    ~MachineLoadReport();
    MachineLoadReport(const MachineLoadReport &) = delete;
    MachineLoadReport &operator=(const MachineLoadReport &) = delete;

private:
    MachineLoad _start;
};

} // namespace sv::bench
