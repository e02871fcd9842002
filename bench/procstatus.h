// Small readings of this process's own state for the benchmark harnesses.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

namespace BenchProc {

// VmRSS of this process in KiB, or -1.
inline long residentKiB()
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kib = std::atol(line + 6);
            break;
        }
    }
    std::fclose(status);
    return kib;
}

// A thousand clients need a thousand descriptors.
inline void raiseOpenFileLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace BenchProc
