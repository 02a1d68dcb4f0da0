/* User plus system time of the whole process: the model's and the stack's
 * threads count as much as the submitters. */
#pragma once

#include <sys/resource.h>

inline double bench_cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
