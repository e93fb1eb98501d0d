/*
 * Samples the online CPUs and the load average when a report is made, keeps that sample, and
 * prints it again beside a freshly read load when the report is destroyed.
 */
#include "common/machine_load.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sv::bench {

namespace {

std::string load_text(const std::optional<double> &load) {
    if (!load)
        return "unknown";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", *load);
    return text;
}

void print_line(const MachineLoad &start, const std::string &end) {
    std::printf("machine: %d CPUs, load %s at start%s\n", start.cpus, load_text(start.load).c_str(),
                end.c_str());
    // Output to a pipe or file is block-buffered, so without the flush the start line could stay
    // hidden while the benchmark runs.
    std::fflush(stdout);
}

} // namespace

MachineLoad machine_load() {
    MachineLoad machine;
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure, which becomes 0 here.
    machine.cpus = cpus > 0 ? static_cast<int>(cpus) : 0;
    // getloadavg() reads /proc/loadavg on Linux and the kernel's own figure elsewhere.
    double averages[1] = {0.0};
    // Any result but 1 leaves the load empty, so it prints as "unknown" and not as a false 0.00.
    if (::getloadavg(averages, 1) == 1)
        machine.load = averages[0];
    return machine;
}

MachineLoadReport::MachineLoadReport()
    : _start(machine_load()) {
    print_line(_start, "");
}

MachineLoadReport::~MachineLoadReport() {
    print_line(_start, ", " + load_text(machine_load().load) + " at end");
}

} // namespace sv::bench
