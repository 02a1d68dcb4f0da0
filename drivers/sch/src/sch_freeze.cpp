#include "sch_freeze.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ndm_api.h"

void sch_freeze_card(struct ndm_zone *zone, const char *fmt, ...)
{
    char detail[1024];             /* the base module's line size */
    va_list ap;

    va_start(ap, fmt);
    vsnprintf(detail, sizeof(detail), fmt, ap);
    va_end(ap);
    /* The zone part ends the line, whatever the detail ended with. */
    size_t n = strlen(detail);
    if (n && detail[n - 1] == '\n')
        detail[n - 1] = '\0';

    if (!zone)
        pxmdebug_freeze(nullptr, 0, "%s;Invalid zone desc", detail);
    WRITE_ONCE(zone->dev->frozen, 1);
    pxmdebug_freeze(zone->ctrl, 0, "%s on device %d, Zone %s", detail, (int)zone->dev->card_no, zone->name);
}
