/* Stand-ins for the scheduler entry and the completion side, which come
 * with their own issues: they record what submission hands over and play
 * the end of a request. */
#pragma once

#include <vector>

#include "sch/src/submit.h"

struct submit_call {
    struct zio *z;
    u32 first, nreqs;
    u16 count2;
    u8 is_first, is_last, do_comp_work;
};

struct standins {
    std::vector<submit_call> calls;
    std::vector<submit_call> aggr_calls;
    u32 aggr_accept = 0;
    int wlc_rc = 0;
    int wlc_calls = 0;
    std::vector<u32> force_setup;   /* n of each setup call */
    int force_wakes = 0;
    int polls = 0;
};
extern struct standins sch_standin;

/* Resets the records and installs the stand-ins as the scheduler entry. */
void standins_install(void);
void standins_remove(void);

/* Completion of n MSC requests of z with status: the request ends once, after
 * its last part, when every submitted MSC request has completed. */
void standin_complete(struct zio *z, u32 n, int status);
