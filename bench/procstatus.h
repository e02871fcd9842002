// Small readings of this process's own state for the benchmark harnesses.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>

namespace BenchProc {

// VmRSS in KiB of a process (this one unless told), or -1.
inline long residentKiB(pid_t pid = 0)
{
    const std::string path =
        pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status");
    std::FILE *status = std::fopen(path.c_str(), "r");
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

} // namespace BenchProc
