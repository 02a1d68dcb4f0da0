/* The kernel clock: ticks of 10 ms, kernel time, time of day and a cycle
 * counter. Every timed wait of the kernel services follows this clock, which
 * runs in real time, N times faster, or (in tests) only when advanced. */
#pragma once

#include "kplat/types.h"

#define HZ 100

unsigned long plat_jiffies(void);
#define jiffies (plat_jiffies())

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))

static inline unsigned long msecs_to_jiffies(unsigned int ms) { return (ms + 1000 / HZ - 1) / (1000 / HZ); }
static inline unsigned long usecs_to_jiffies(unsigned int us) { return (us + 10000 - 1) / 10000; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }
static inline unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * (1000000 / HZ)); }

struct timespec64 {
    s64 tv_sec;
    long tv_nsec;
};
struct plat_timeval {
    s64 tv_sec;
    long tv_usec;
};

/* Kernel time: time since the host started, in seconds and nanoseconds. */
void ktime_get_ts64(struct timespec64 *ts);
/* Time of day: seconds and microseconds since the epoch, on the same clock. */
void do_gettimeofday(struct plat_timeval *tv);
/* The cycle counter and its rate in cycles per second of clock time. */
u64 get_cycles(void);
u64 plat_cycles_per_sec(void);

/* Busy waits. On a manual clock they advance it by their own delay. */
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);
/* One turn of a polling loop; on a manual clock it advances time by 10 us so
 * that a poll with a time budget ends. */
void cpu_relax(void);
