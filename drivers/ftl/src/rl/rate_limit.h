/* Credit rate limiters: a module-wide service that couples consumers, which
 * take credits before they work, with producers, which add credits as they
 * make room. Credits and ratios are signed 16.16 fixed point; unit counts
 * are whole. Ids run 1 .. 255; 0 is never handed out. */
#pragma once

#include "kplat/types.h"

struct seq_file;

#define RATE_LIMIT_MAX_IDS 256
#define RATE_LIMIT_ONE 65536LL /* one unit in 16.16 */

/* Flags of rate_limit_producer_wait. */
#define RATE_LIMIT_PW_A_LOW 0x1
#define RATE_LIMIT_PW_B_LOW 0x2

int rate_limit_module_init(void);
void rate_limit_module_exit(void);

/* can_wait 1: consumers sleep until served; 0: a short take is refused
 * with -11. Returns the id, -12 or -1 (no free slot). */
int init_rate_limit(int can_wait);
void deinit_rate_limit(int id);

void turn_on_rate_limit(int id);
/* Ratio and balance 0, every waiter released. */
void turn_off_rate_limit(int id);

/* (b * 65536) / a. */
s64 calc_add_ratio(s64 a, u64 b);
void rate_limit_set_ratio(int id, s64 ratio);
void rate_limit_set_max_credits(int id, s64 units);
void rate_limit_set_remote(int id, int remote_id);
void rate_limit_set_producer_wait(int id, int units);

/* Consumer: takes units * 65536. 0 once taken (at once when the limiter is
 * off or unallocated), -11 from a non-blocking limiter that is short. */
int rate_limit_get_credit(int id, u64 units);

/* Producers: add units * ratio (ceiling checked), units * (ratio + 65536)
 * for units that needed no work, or units * 65536 given back. */
void rate_limit_add_credit(int id, s64 units);
void rate_limit_add_credit_dropped(int id, s64 units);
void rate_limit_return_credit(int id, s64 units);

/* Producer pacing on limiters a and b: the ticks left of a sleep of at most
 * 1000 ticks, 1 or 1000 when no sleep was needed, 0 on timeout, -512 on a
 * signal. *flags gets RATE_LIMIT_PW_* of the limiters that are low (3 when
 * the calling thread is being stopped). */
long rate_limit_producer_wait(int a, int b, void *unused, u32 *flags);

/* Counter index 0 .. 7 (added units, got units, got count, wait count,
 * rwait count, cur waiters, raw balance, ratio); all ones otherwise. */
u64 rate_limit_stats(int id, int index);
void rate_limit_show_stats_seq(int id, struct seq_file *m, const char *prefix);
