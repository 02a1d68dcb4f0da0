/* The frozen card: what the scheduler core does when device data or the
 * card's state breaks a rule that the host cannot repair. */
#pragma once

#include "kplat/kernel.h"

struct ndm_dev;

/* Sets the card's frozen flag and the port controller's, logs a backtrace
 * and the frozen-state line with the detail behind it, and returns: the
 * caller stops working on the card by itself (a thread parks stoppably, a
 * poller or a parse returns an error), so a frozen card never stops the
 * host or a thread's stop. Every call logs its own detail. */
void sch3_freeze_card(struct ndm_dev *dev, const char *fmt, ...) __printf(2, 3);

/* Whether the card was frozen; seen by any thread after the freeze's store. */
bool sch3_card_frozen(const struct ndm_dev *dev);
