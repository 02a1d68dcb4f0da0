/*
 * Formats the caller's detail into a stack buffer, raises the card's frozen flag and hands the
 * line to pxmdebug_freeze. The flag has to be stored first, because nothing after that call runs.
 */
#include "sch/core/sch_freeze.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ndm/ndm_api.h"

namespace {

/* The line's detail; the freeze line's own part ends the line, whatever
 * the detail ended with. */
void format_detail(char *detail, size_t size, const char *fmt, va_list ap)
{
    vsnprintf(detail, size, fmt, ap);
    size_t n = strlen(detail);
    // One trailing newline is dropped so that text appended later, such as the device and zone,
    // stays on the same line. A detail longer than the buffer has already been cut and terminated
    // by vsnprintf.
    if (n && detail[n - 1] == '\n')
        detail[n - 1] = '\0';
}

} // namespace

void sch_freeze_card(struct ndm_zone *zone, const char *fmt, ...)
{
    char detail[1024];             /* the base module's line size */
    va_list ap;

    va_start(ap, fmt);
    format_detail(detail, sizeof(detail), fmt, ap);
    va_end(ap);

    if (!zone)
        pxmdebug_freeze(nullptr, 0, "%s;Invalid zone desc", detail);
    __atomic_store_n(&zone->dev->frozen, 1, __ATOMIC_RELEASE);
    pxmdebug_freeze(zone->ctrl, 0, "%s on device %d, Zone %s", detail, (int)zone->dev->card_no, zone->name);
}

void sch_freeze_dev(struct ndm_dev *dev, const char *fmt, ...)
{
    char detail[1024];
    va_list ap;

    va_start(ap, fmt);
    format_detail(detail, sizeof(detail), fmt, ap);
    va_end(ap);
    __atomic_store_n(&dev->frozen, 1, __ATOMIC_RELEASE);
    pxmdebug_freeze(dev->ctrl, 0, "%s", detail);
}
