/* The third generation's flash parts and DBID classes: the second
 * generation's twenty parts, then the card's own two. The lookup and the
 * classes keep the names the carried routines call. */
#include "cardinfo_v3.h"

#include "port/src/card/cardinfo_rows.h"

struct cardinfo_v3_table {
    struct cardinfo rows[CARDINFO_V3_ROWS];
};

static constexpr cardinfo_v3_table cardinfo_v3 = [] {
    cardinfo_v3_table t{};
    int n = 0;
    for (const struct cardinfo &r : cardinfo_rows::gen2_rows)
        t.rows[n++] = r;
    for (const struct cardinfo &r : cardinfo_rows::gen3_parts)
        t.rows[n++] = r;
    return t;
}();

const struct cardinfo *cardinfo_v3_row(int i)
{
    return i >= 0 && i < CARDINFO_V3_ROWS ? &cardinfo_v3.rows[i] : nullptr;
}

const struct cardinfo *get_card_info_table_entry(u32 dbid, u32 ignored)
{
    (void)ignored;
    if (dbid == 0xFF000000)
        return &cardinfo_v3.rows[0];
    for (int i = 1; i < CARDINFO_V3_ROWS; i++)
        if (cardinfo_v3.rows[i].dbid == dbid)
            return &cardinfo_v3.rows[i];
    return nullptr;
}

int is_v2web_dbid(u32 dbid)
{
    switch (dbid) {
    case 0x04000000:
    case 0x05000000:
    case 0x06000000:
    case 0x07000000:
    case 0x0C000000:
    case 0x10000000:
    case 0x11000000:
        return 1;
    }
    return 0;
}

int is_v2_dbid(u32 dbid)
{
    return is_v2_nonweb_dbid(dbid) || is_v2web_dbid(dbid);
}

int is_v2web_odp(u32 dbid)
{
    return dbid == 0x04000000 || dbid == 0x0C000000 || dbid == 0x10000000 || dbid == 0x11000000;
}

int is_v2toggle_dbid(u32 dbid)
{
    return dbid == 0x06000000 || dbid == 0x07000000;
}
