/* Freezing a card at a broken invariant. */
#pragma once

#include "kplat/kernel.h"

struct ndm_dev;
struct ndm_zone;

/* Sets the card's main frozen flag, logs the frozen-state line with the
 * detail and the zone it happened on, then parks the calling thread for
 * good. Without a zone there is no card to flag: only the line is logged. */
[[noreturn]] void sch_freeze_card(struct ndm_zone *zone, const char *fmt, ...) __printf(2, 3);
/* The same for what no zone is tied to (a response naming no request, the
 * completion's own faults): the card's flag and the line with the detail. */
[[noreturn]] void sch_freeze_dev(struct ndm_dev *dev, const char *fmt, ...) __printf(2, 3);
