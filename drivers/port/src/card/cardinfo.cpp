/* Flash-part tables of the second generation. */
#include "port/src/card/cardinfo.h"

#include "port/src/card/cardinfo_rows.h"

/* Hides the type name `cardinfo` from here on: the struct is spelt out. */
static constexpr const struct cardinfo (&cardinfo)[CARDINFO_ROWS] = cardinfo_rows::gen2_rows;

// The row index is the level itself, so rows must stay in level order for get_per_ecclvl_cardinfo.
static constexpr struct per_ecclvl_cardinfo per_ecclvl_cardinfo[ECCLVL_ROWS] = {
    {0, 13, 0, 13, 6, 1, "ecc8"},
    {1, 26, 0, 26, 13, 4, "ecc16"},
    {2, 36, 0, 36, 22, 8, "ecc22"},
    {3, 39, 1, 40, 21, 4, "ecc24"},
    {4, 52, 1, 52, 26, 8, "ecc32"},
};

const struct cardinfo *get_card_info_table_entry(u32 dbid, u32 ignored)
{
    (void)ignored;
    // Row 0 is reached through this id alone, which is why the search below starts at 1. The first
    // matching row wins.
    if (dbid == 0xFF000000)
        return &cardinfo[0];
    for (int i = 1; i < CARDINFO_ROWS; i++)
        if (cardinfo[i].dbid == dbid)
            return &cardinfo[i];
    return nullptr;
}

const struct per_ecclvl_cardinfo *get_per_ecclvl_cardinfo(s32 level)
{
    // The level is signed, so negative values have to be turned away before it is used as an
    // index.
    if (level < 0 || level >= ECCLVL_ROWS)
        return nullptr;
    return &per_ecclvl_cardinfo[level];
}

int is_slc_dbid_with_ecc16(u32 dbid)
{
    return dbid == 0x80000000 || dbid == 0x81000000 || dbid == 0x20000000;
}

int is_v2_mlc_scram_disable_dbid(u32 dbid)
{
    return dbid == 0x01000000 || dbid == 0x02000000;
}

int is_v2web_dbid(u32 dbid)
{
    return dbid == 0x04000000 || dbid == 0x05000000 || dbid == 0x06000000 || dbid == 0x07000000 ||
           dbid == 0x0C000000;
}

// Joins two separate lists; a new id has to go into one of them to count as V2.
int is_v2_dbid(u32 dbid)
{
    return is_v2_nonweb_dbid(dbid) || is_v2web_dbid(dbid);
}

int is_v2web_odp(u32 dbid)
{
    return dbid == 0x04000000 || dbid == 0x0C000000;
}

// Like the ids of is_v2web_odp, these are also in the web list, while 0x05000000 is web but in
// neither subset.
int is_v2toggle_dbid(u32 dbid)
{
    return dbid == 0x06000000 || dbid == 0x07000000;
}
