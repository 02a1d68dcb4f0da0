/* The background work's rate limiters, as the space layer takes credits from
 * them. The limiters belong to the background-work library; until it is in
 * the tree the tests and the stand-in link a settable version. */
#pragma once

#include "kplat/types.h"

enum { RATE_LIMIT_GC = 1 };

/* 0 once the credits are taken (0 at once with the limiter off), else a
 * negative errno. */
int rate_limit_get_credit(int id, u32 credits);
