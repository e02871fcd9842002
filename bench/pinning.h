// Keeps the calling thread on one core; a negative cpu leaves it free.
#pragma once

#include <pthread.h>
#include <sched.h>

inline void pinThisThread(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}
