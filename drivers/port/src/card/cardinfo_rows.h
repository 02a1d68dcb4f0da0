/* The flash parts both generations know: the row builder and the second
 * generation's twenty rows, which the third generation's table carries
 * before its own parts. Included by the tables only. */
#pragma once

#include <initializer_list>

#include "port/src/card/cardinfo.h"

namespace cardinfo_rows {

// Builds the flash part tables at compile time. row() takes the columns that differ per part and
// derives the rest from the row index, then works out the summary fields from the ECC levels it
// was given. gen2_rows and gen3_parts are lists of row() calls, with the third generation's
// indices carrying on at 20. The index passed to row() is what selects the shared settings, so it
// has to agree with the row's place in the combined table.
constexpr u64 GiB = 1ULL << 30;

/* An ECC level that has images: its IMEM image group (four images per
 * family) and rated P/E cycles. */
struct lvl {
    // Index into max_pe and imem_idx, 0 to 4. An index outside those arrays does not compile,
    // because the tables are constant expressions.
    int level;
    u32 group;
    u32 pe;
};

/* IMEM image groups of the microcode table, by family. */
enum : u32 {
    // A group number times four is its first image index, so group 12 covers images 48 to 51.
    // Renumbering an entry therefore points its parts at other microcode.
    G_PELORN_MICRON_1TB = 0,
    G_PELORN_INTEL = 1,
    G_PELORN_NUMONYX_GW3F2 = 2,
    G_PELORN_SAMSUNGK_K9F8G = 3,
    G_PELORN_MICRON_MLC_2TB = 4,
    G_PELORN_INTEL_MLC_2TB = 5,
    G_PELORN_MICRON_512 = 6,
    G_TULK_INTEL_MLC = 7,
    G_TULK_INTEL_MLC_BCH24 = 8,
    G_INTEL_MLC_20NM_BCH32 = 12,
    G_SAMSUNG_MLC_21NM = 13,
    G_TOSHIBA_MLC_21NM = 14,
    G_TULK_INTEL_MLC_BCH32 = 15,
    G_MICRON_MLC_20NM_BCH32 = 16,
    G_MICRON_MLC_20NM_BCH22 = 17,
};

// Copies the terminating zero too and checks no length. For the tables a name longer than its
// field is a compile error, since constant evaluation rejects the write past the end.
constexpr void copy_text(char *dst, const char *src)
{
    while ((*dst++ = *src++))
        ;
}

constexpr bool in(int i, std::initializer_list<int> rows)
{
    for (int r : rows)
        if (r == i)
            return true;
    return false;
}

// The ten listed values are followed by six zeros, as entries without an initializer are zero. The
// shorter tables below rely on the same rule.
constexpr u32 rr_20nm_a[16] = {0x00000000, 0x05050500, 0x0A0A0A00, 0x00000001, 0x00000002,
                               0x00000003, 0x00000004, 0x00000005, 0x00000006, 0x00000007};
constexpr u32 rr_20nm_b[16] = {0x00000000, 0x00000005, 0x0000000A};
constexpr u32 rr_samsung_a[16] = {0x00000000, 0x050A0000, 0x2800ECD8, 0xEDF5EDE6, 0x0A0F0500, 0x0F0AFBEC,
                                  0xE8EFE8DC, 0xF1FBFEF0, 0x0A00FBEC, 0xD0E2D0C2, 0x140FFBEC, 0xE8FBE8DC,
                                  0x1E14FBEC, 0xFBFFFBF8, 0x070C0200, 0x070C0200};
constexpr u32 rr_samsung_b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x070C0200};
constexpr u32 rr_toshiba_a[16] = {0x00000000, 0x02020202, 0x7A7A7A7A, 0x06060606, 0x76767676, 0x72727272};

/* Row i of the table: the per-row columns as given, the rest by the row
 * groups they are shared by. */
constexpr struct cardinfo row(int i, u32 dbid, const char *name, u8 maker, u8 device, u32 type, u32 page, u64 gib,
                              u32 dieid_len, u32 dieid_copies, u32 slices_per_db, u32 decker,
                              std::initializer_list<lvl> levels)
{
    // Value-initialised, so fields that some rows never assign still have a defined value: rows 0
    // to 8 set no sched_vals, and rows 0 to 5 and 8 no chan_setup.
    struct cardinfo r{};
    r.dbid = dbid;
    r.maker_code = maker;
    r.device_code = device;
    copy_text(r.flash_type_name, name);
    copy_text(r.family_name, i == 8 ? "unknown" : "Mirtal");
    r.channels = 4;
    r.subchannels = i == 8 ? 1 : 4;
    r.page_size = page;
    // GiB is 64 bits wide, which the product needs: 32 GiB is 2 to the power 35.
    r.sc_capacity = gib * GiB;
    r.flash_default1 = 0x10357035;
    r.flash_default2 = 0x1037;

    // Geometry is chosen by row index, and the last branch takes whatever index is not named. A
    // new row falls there without a warning unless it is added to a group; the later index lists
    // need the same check.
    if (in(i, {0, 1, 8})) {
        r.plane_size_exp = 26, r.page_base_size = 1024, r.block_size_exp = 16;
    } else if (i == 2) {
        r.plane_size_exp = 23, r.page_base_size = 1024, r.block_size_exp = 16;
    } else if (i == 3) {
        r.plane_size_exp = 30, r.page_base_size = 1024, r.block_size_exp = 17;
    } else if (i == 4) {
        r.plane_size_exp = 29, r.page_base_size = 1024, r.block_size_exp = 17;
    } else if (i == 5) {
        r.plane_size_exp = 27, r.page_base_size = 1024, r.block_size_exp = 17;
    } else if (in(i, {15, 18, 19, 20, 21})) {
        r.plane_size_exp = 29, r.page_base_size = 16384, r.block_size_exp = 20;
    } else if (i == 16) {
        r.plane_size_exp = 29, r.page_base_size = 2048, r.block_size_exp = 17;
    } else if (i == 17) {
        r.plane_size_exp = 29, r.page_base_size = 2048, r.block_size_exp = 21;
    } else { /* 6, 7, 9-14 */
        r.plane_size_exp = 29, r.page_base_size = 1024, r.block_size_exp = 21;
    }

    r.config_count = i == 8 ? 1 : 4;
    r.dieid_len = dieid_len;
    r.slices_per_db = slices_per_db;
    r.decker_type = decker;
    // Marks every level as having no image before the listed ones are filled in. Zero would not do
    // as the mark, because 0 is the first image of group 0.
    for (auto &lv : r.imem_idx)
        for (u32 &x : lv)
            x = CARDINFO_NO_IMEM;
    // Levels not in the list keep a max_pe of 0 and the no-image mark. For level 4 with group 12,
    // imem_idx[4] becomes 48, 49, 50, 51.
    for (const lvl &l : levels) {
        r.max_pe[l.level] = l.pe;
        for (u32 k = 0; k < 4; k++)
            r.imem_idx[l.level][k] = 4 * l.group + k;
    }
    r.flash_type = type;

    r.imem_base = in(i, {0, 1, 2, 3, 5}) ? 15 : i == 8 ? 0 : 14;
    // Tested from the top, first match wins; the final 0x41 covers rows 9 and up.
    r.flash_misc_setup = i <= 2 ? 0x45
                       : in(i, {3, 5}) ? 0x55
                       : in(i, {4, 6}) ? 0xF7
                       : i == 7 ? 0x51
                       : i == 8 ? 0 : 0x41;
    r.dieid_copies = dieid_copies;
    if (in(i, {6, 7, 9, 10, 11, 12, 13, 14}))
        r.chan_setup[0] = 0, r.chan_setup[1] = 4;
    else if (i >= 15)
        r.chan_setup[0] = 11, r.chan_setup[1] = 8;

    const u32 *sched = nullptr;
    constexpr u32 s_a[3] = {54, 71, 45}, s_b[3] = {59, 76, 50}, s_c[3] = {61, 77, 47}, s_d[3] = {61, 78, 51},
                  s_e[3] = {64, 94, 73};
    if (in(i, {9, 16, 17}))
        sched = s_a;
    else if (i == 10)
        sched = s_b;
    else if (in(i, {11, 12, 14}))
        sched = s_c;
    else if (i == 13)
        sched = s_d;
    else if (in(i, {15, 18, 19, 20, 21}))
        sched = s_e;
    // Rows 0 to 8 have no schedule and keep zeros. The values are copied because the arrays above
    // end with this call.
    if (sched)
        for (int k = 0; k < 3; k++)
            r.sched_vals[k] = sched[k];

    r.web_reg_val = in(i, {15, 17, 18, 19, 20, 21}) ? 0x50000 : i == 16 ? 0x40000 : 0;

    const u32 *rra = nullptr, *rrb = nullptr;
    if (in(i, {15, 18, 19, 20, 21}))
        rra = rr_20nm_a, rrb = rr_20nm_b;
    else if (i == 16)
        rra = rr_samsung_a, rrb = rr_samsung_b;
    else if (i == 17)
        rra = rr_toshiba_a;
    // A missing table is written as zeros; row 17 has an a table but no b table.
    for (int k = 0; k < 16; k++) {
        r.readretry_a[k] = rra ? rra[k] : 0;
        r.readretry_b[k] = rrb ? rrb[k] : 0;
    }

    /* What the third generation reads of a row: its strongest level with
     * images stands for the part. */
    constexpr u16 level_bits[CARDINFO_ECC_LEVELS] = {8, 16, 22, 24, 32};
    // Indexed by level like level_bits, but not rising with it: level 2 has threshold 22 and level
    // 3 has 21. Strength is therefore compared by level_bits.
    constexpr u32 level_bch[CARDINFO_ECC_LEVELS] = {6, 13, 22, 21, 26};
    // Keeps the level with the most bits, whatever the order of the list; ecc_level starts at 0,
    // so the first entry is taken. For TULK the choice moves from 16 to 24 to 32 bits and ends
    // with threshold 26 and images 60 to 63.
    for (const lvl &l : levels) {
        if (level_bits[l.level] <= r.ecc_level)
            continue;
        r.ecc_level = level_bits[l.level];
        r.bch_threshold = level_bch[l.level];
        r.max_pe_count = l.pe;
        // Reads imem_idx, so the loop that fills it has to come first.
        for (u32 k = 0; k < 4; k++)
            r.imem_default[k] = r.imem_idx[l.level][k];
    }
    // Row 8 has no levels. Without this its default images would read as image 0, a real one.
    if (levels.size() == 0)
        for (u32 &x : r.imem_default)
            x = CARDINFO_NO_IMEM;
    // Copied from config_count, which must be set by now: 1 for row 8, 4 for the others.
    r.planes = r.config_count;
    r.flash_info[0] = maker, r.flash_info[1] = device, r.flash_info[2] = (u8)type, r.flash_info[3] = (u8)decker;
    r.cfg_flags = (in(i, {20, 21}) ? CARDINFO_F_CAP8 : 0) |
                  (in(i, {15, 19, 20, 21}) ? CARDINFO_F_WOW : 0) |
                  (in(i, {13, 14}) ? CARDINFO_F_IMEM_ALT : 0);
    return r;
}

// Levels 1, 3 and 4 share one P/E rating and use images 28 to 31, 32 to 35 and 60 to 63.
#define TULK(pe) {{1, G_TULK_INTEL_MLC, pe}, {3, G_TULK_INTEL_MLC_BCH24, pe}, {4, G_TULK_INTEL_MLC_BCH32, pe}}
// Row 19 writes out its own list since its level 4 uses group 16, images 64 to 67, in place of
// group 12.
#define INTEL_20NM {{2, G_MICRON_MLC_20NM_BCH22, 6000}, {4, G_INTEL_MLC_20NM_BCH32, 10000}}

// Keep each first argument equal to the position in the array; nothing checks it, and a mismatch
// gives a part another row's settings. Rows 0 and 1 differ in their dbid alone.
inline constexpr struct cardinfo gen2_rows[CARDINFO_ROWS] = {
    row(0, 0xFF000000, "numonyx-gw3f2", 0x20, 0xD3, 1, 4096, 1, 16, 1, 2, 1, {{0, G_PELORN_NUMONYX_GW3F2, 200000}}),
    row(1, 0xF0000000, "numonyx-gw3f2", 0x20, 0xD3, 1, 4096, 1, 16, 1, 2, 1, {{0, G_PELORN_NUMONYX_GW3F2, 200000}}),
    row(2, 0x40000000, "samsungk-k9f8g", 0xEC, 0xD5, 1, 4096, 2, 32, 8, 1, 2, {{0, G_PELORN_SAMSUNGK_K9F8G, 200000}}),
    row(3, 0x81000000, "micron-slc-64", 0x2C, 0x68, 1, 4096, 4, 32, 8, 1, 2, {{1, G_PELORN_MICRON_1TB, 150000}}),
    row(4, 0x80000000, "micron-slc-32", 0x2C, 0x68, 1, 4096, 2, 32, 8, 1, 2, {{1, G_PELORN_MICRON_512, 150000}}),
    row(5, 0x20000000, "intel", 0x89, 0x48, 1, 4096, 2, 32, 8, 1, 2, {{1, G_PELORN_INTEL, 200000}}),
    row(6, 0x89000000, "micron-mlc-2tb", 0x2C, 0xA8, 2, 8192, 8, 32, 8, 1, 2, {{1, G_PELORN_MICRON_MLC_2TB, 7000}}),
    row(7, 0x21000000, "intel-mlc-2tb", 0x89, 0x88, 2, 8192, 8, 32, 8, 1, 2, {{1, G_PELORN_INTEL_MLC_2TB, 9000}}),
    row(8, 0x00000000, "unknown", 0x20, 0xD5, 0, 4096, 4, 0, 1, 0, 0, {}),
    row(9, 0x01000000, "intel-mlc-v2", 0x89, 0x88, 4, 8192, 8, 32, 8, 1, 2, TULK(15000)),
    row(10, 0x02000000, "intel-mlc-odp-v2", 0x89, 0xA8, 4, 8192, 16, 32, 8, 1, 2, TULK(12500)),
    row(11, 0x0A000000, "micron-emlc-odp-v2", 0x2C, 0xA8, 4, 8192, 16, 32, 8, 1, 1, TULK(12500)),
    row(12, 0x09000000, "micron-emlc-qdp-v2", 0x2C, 0xA8, 4, 8192, 8, 32, 8, 1, 1, TULK(15000)),
    row(13, 0x08000000, "micron-mlc-plus-odp-v2", 0x2C, 0xA8, 4, 8192, 16, 32, 8, 1, 1, TULK(12500)),
    row(14, 0x0B000000, "micron-mlc-plus-qdp-v2", 0x2C, 0x88, 4, 8192, 8, 32, 8, 1, 1, TULK(15000)),
    row(15, 0x04000000, "intel-mlc-20nm", 0x89, 0xA4, 5, 16384, 32, 32, 8, 1, 2, INTEL_20NM),
    row(16, 0x06000000, "samsung_21nm_v2_mlc_odp", 0xEC, 0x1A, 5, 8192, 16, 32, 8, 1, 2,
        {{4, G_SAMSUNG_MLC_21NM, 10000}}),
    row(17, 0x07000000, "toshiba_21nm_v2_mlc_odp", 0x98, 0x3A, 5, 8192, 16, 32, 8, 1, 2,
        {{4, G_TOSHIBA_MLC_21NM, 10000}}),
    row(18, 0x05000000, "intel-mlc-20nm-qdp", 0x89, 0x84, 5, 16384, 16, 32, 8, 1, 2, INTEL_20NM),
    row(19, 0x0C000000, "micron-mlc-20nm-odp", 0x2C, 0xA4, 5, 16384, 32, 32, 8, 1, 2,
        {{2, G_MICRON_MLC_20NM_BCH22, 6000}, {4, G_MICRON_MLC_20NM_BCH32, 10000}}),
};

/* The third generation's own parts, after the twenty. */
inline constexpr struct cardinfo gen3_parts[2] = {
    row(20, 0x10000000, "ztc-mlc-g3b", 0x5A, 0xB2, 5, 16384, 32, 32, 8, 1, 2, INTEL_20NM),
    row(21, 0x11000000, "ztc-mlc-g3", 0x5A, 0xB1, 5, 16384, 32, 32, 8, 1, 2, INTEL_20NM),
};

#undef TULK
#undef INTEL_20NM

} // namespace cardinfo_rows
