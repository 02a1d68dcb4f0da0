/* Flash-part tables and the CFI and die-ID identification passes. */
#include "cardinfo.h"

#include <string.h>

#include <initializer_list>

#include "diagnostic/pxmdebug.h"
#include "imem.h"
#include "nand_regs.h"
#include "nemi_util.h"

namespace {

constexpr u64 GiB = 1ULL << 30;

/* An ECC level that has images: its IMEM image group (four images per
 * family) and rated P/E cycles. */
struct lvl {
    int level;
    u32 group;
    u32 pe;
};

/* IMEM image groups of the microcode table, by family. */
enum : u32 {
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
    struct cardinfo r{};
    r.dbid = dbid;
    r.maker_code = maker;
    r.device_code = device;
    copy_text(r.flash_type_name, name);
    copy_text(r.family_name, i == 8 ? "unknown" : "Mirtal");
    r.channels = 4;
    r.subchannels = i == 8 ? 1 : 4;
    r.page_size = page;
    r.sc_capacity = gib * GiB;
    r.flash_default1 = 0x10357035;
    r.flash_default2 = 0x1037;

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
    } else if (in(i, {15, 18, 19})) {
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
    for (auto &lv : r.imem_idx)
        for (u32 &x : lv)
            x = CARDINFO_NO_IMEM;
    for (const lvl &l : levels) {
        r.max_pe[l.level] = l.pe;
        for (u32 k = 0; k < 4; k++)
            r.imem_idx[l.level][k] = 4 * l.group + k;
    }
    r.flash_type = type;

    r.imem_base = in(i, {0, 1, 2, 3, 5}) ? 15 : i == 8 ? 0 : 14;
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
    else if (in(i, {15, 18, 19}))
        sched = s_e;
    if (sched)
        for (int k = 0; k < 3; k++)
            r.sched_vals[k] = sched[k];

    r.web_reg_val = in(i, {15, 17, 18, 19}) ? 0x50000 : i == 16 ? 0x40000 : 0;

    const u32 *rra = nullptr, *rrb = nullptr;
    if (in(i, {15, 18, 19}))
        rra = rr_20nm_a, rrb = rr_20nm_b;
    else if (i == 16)
        rra = rr_samsung_a, rrb = rr_samsung_b;
    else if (i == 17)
        rra = rr_toshiba_a;
    for (int k = 0; k < 16; k++) {
        r.readretry_a[k] = rra ? rra[k] : 0;
        r.readretry_b[k] = rrb ? rrb[k] : 0;
    }
    return r;
}

#define TULK(pe) {{1, G_TULK_INTEL_MLC, pe}, {3, G_TULK_INTEL_MLC_BCH24, pe}, {4, G_TULK_INTEL_MLC_BCH32, pe}}
#define INTEL_20NM {{2, G_MICRON_MLC_20NM_BCH22, 6000}, {4, G_INTEL_MLC_20NM_BCH32, 10000}}

} // namespace

/* Hides the type name `cardinfo` from here on: the struct is spelt out. */
static constexpr struct cardinfo cardinfo[CARDINFO_ROWS] = {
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
    if (dbid == 0xFF000000)
        return &cardinfo[0];
    for (int i = 1; i < CARDINFO_ROWS; i++)
        if (cardinfo[i].dbid == dbid)
            return &cardinfo[i];
    return nullptr;
}

const struct per_ecclvl_cardinfo *get_per_ecclvl_cardinfo(s32 level)
{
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

int is_v2_dbid(u32 dbid)
{
    switch (dbid) {
    case 0x01000000:
    case 0x02000000:
    case 0x08000000:
    case 0x09000000:
    case 0x0A000000:
    case 0x0B000000:
        return 1;
    }
    return is_v2web_dbid(dbid);
}

int is_v2web_odp(u32 dbid)
{
    return dbid == 0x04000000 || dbid == 0x0C000000;
}

int is_v2toggle_dbid(u32 dbid)
{
    return dbid == 0x06000000 || dbid == 0x07000000;
}

/* ---- Map data ------------------------------------------------------------ */

static u32 mapdata_addr(const struct nand_fc *fc, u32 channel, u32 k, u64 slice_mask)
{
    if (fc->card->is_v2)
        return 0x400000 | ((channel << 20) & 0x300000) | ((k << 6) & 0xFFFC0);
    return 0x400000 | ((channel << 14) & 0xFFFF) | ((u32)(slice_mask & 0xFF) << 24) | ((k << 6) & 0x3FC0);
}

static void mapdata_clear(struct nand_fc *fc, u32 channel, u32 regs, u64 slice_mask)
{
    const u32 zeros[NAND_MAX_SLICES] = {};
    for (u32 k = 0; k < regs; k++)
        direct_write_all(fc, mapdata_addr(fc, channel, k, slice_mask), slice_mask, zeros);
}

/* Register k of slice i lands at word k x n + i. */
static void mapdata_read(struct nand_fc *fc, u32 channel, u32 regs, u64 slice_mask, u32 *buf)
{
    u32 n = fc->slices;
    for (u32 k = 0; k < regs; k++) {
        u32 vals[NAND_MAX_SLICES] = {};
        direct_read_all(fc, mapdata_addr(fc, channel, k, slice_mask), slice_mask, vals);
        for (u32 i = 0; i < n; i++)
            buf[k * n + i] = vals[i];
    }
}

/* Runs identification routine `routine` on subchannel s of channel c of
 * the masked slices and polls for its end. */
static void run_id_routine(struct nand_fc *fc, u32 channel, u32 subch, u64 slice_mask, u32 routine,
                           struct subchan_status *status)
{
    u32 subchs[NAND_MAX_SLICES] = {}, blocks[NAND_MAX_SLICES] = {}, lba[NAND_MAX_SLICES] = {};
    u32 words[NAND_MAX_SLICES] = {};
    for (u32 i = 0; i < NAND_MAX_SLICES; i++)
        subchs[i] = (slice_mask >> i) & 1 ? subch : 0;
    reset_subchan_status(fc, subch, channel, slice_mask);
    get_channel_lba_values(fc, channel, subchs, blocks, lba);
    write_dma_control(fc, channel, slice_mask, imem_get_instr_offset(fc, routine), 0, 0xFFFFF, lba, words);
    write_dma_descriptor(fc, words, channel, slice_mask, lba);
    memset(status, 0, sizeof(*status));
    check_subchan_status2(fc, subch, channel, status, slice_mask, 50, 1000);
}

/* ---- CFI ------------------------------------------------------------------- */

void copy_mapdata_to_cfi(const u8 *src, u8 *dst, int is_v2)
{
    if (is_v2) {
        for (int j = 0; j < 6; j++)
            dst[j] = src[2 * j];
    } else {
        memcpy(dst, src, 5);
    }
}

void cfi_print(struct pxmdebug_ctrl *dbg, const struct nand_cfi *cfi, u32 channel, u32 subch, const char *prefix)
{
    PXM_ERR(dbg, "%sCFI (channel = %d, subchannel = %d)\n", prefix, (int)channel, (int)subch);
    PXM_ERR(dbg, "    cfi.maker        0x%02x\n", cfi->maker);
    PXM_ERR(dbg, "    cfi.device       0x%02x\n", cfi->device);
    PXM_ERR(dbg, "    cfi.chip num     0x%02x\n", cfi->chip_num);
    PXM_ERR(dbg, "    cfi.cell type    0x%02x\n", cfi->cell_type);
    PXM_ERR(dbg, "    cfi.pgm pages    0x%02x\n", cfi->pgm_pages);
    PXM_ERR(dbg, "    cfi.interleave   0x%02x\n", cfi->interleave);
    PXM_ERR(dbg, "    cfi.cache pgm    0x%02x\n", cfi->cache_pgm);
    PXM_ERR(dbg, "    cfi.red size     0x%02x\n", cfi->red_size);
    PXM_ERR(dbg, "    cfi.chip org     0x%02x\n", cfi->chip_org);
    PXM_ERR(dbg, "    cfi.serial       0x%02x\n", cfi->serial);
    PXM_ERR(dbg, "    cfi.plane num    0x%02x\n", cfi->plane_num);
    PXM_ERR(dbg, "    cfi.plane size   0x%016llx\n", (unsigned long long)cfi->plane_size);
    PXM_ERR(dbg, "    cfi.eb size      0x%08x\n", cfi->eb_size);
    PXM_ERR(dbg, "    cfi.wb size      0x%08x\n", (u32)cfi->wb_size);
}

int nemi_nand_cfi_read(struct nand_fc *fc, u32 channel, u32 subch, u32 *buf, u64 slice_mask)
{
    struct subchan_status status;
    mapdata_clear(fc, channel, fc->card->cfi_regs, slice_mask);
    run_id_routine(fc, channel, subch, slice_mask, 9, &status);
    if ((status.succeeded & slice_mask) != slice_mask)
        PXM_INFO(fc->dbg, "cfi rd : %p, chan %u, schan %u, succ 0x%08x, err 0x%08x, unk 0x%08x, base 0x%08llx\n",
                 (void *)buf, channel, subch, status.succeeded, status.failed, status.pending,
                 (unsigned long long)(uintptr_t)fc->csr);
    mapdata_read(fc, channel, fc->card->cfi_regs, slice_mask, buf);
    return 0;
}

static void slice_id_bytes(const struct nand_fc *fc, const u32 *buf, u32 i, u8 *id)
{
    u32 n = fc->slices;
    u8 src[12];
    for (u32 k = 0; k < 3; k++) {
        u32 w = buf[k * n + i];
        for (u32 b = 0; b < 4; b++)
            src[4 * k + b] = (u8)(w >> (8 * b));
    }
    memset(id, 0, 8);
    copy_mapdata_to_cfi(src, id, fc->card->is_v2);
}

void nemi_nand_cfi_process_data(const struct cardinfo *row, const u32 *buf, struct nand_cfi *cfi, u64 slice_mask,
                                u64 *match_mask, u8 *raw, u32 channel, u32 subch, struct nand_fc *fc)
{
    memset(cfi, 0, sizeof(*cfi));
    *match_mask = 0;
    u8 ref[8] = {};
    bool found = false;
    for (u32 i = 0; i < fc->slices && !found; i++) {
        if (!((slice_mask >> i) & 1))
            continue;
        slice_id_bytes(fc, buf, i, ref);
        found = ref[0] == row->maker_code && ref[1] == row->device_code;
    }
    if (!found)
        return;

    memcpy(raw, ref, 8);
    u8 b3 = ref[2], b4 = ref[3], b5 = ref[4];
    cfi->maker = ref[0];
    cfi->device = ref[1];
    cfi->chip_num = (u8)(1u << (b3 & 3));
    cfi->cell_type = (u8)(1u << (((b3 >> 2) & 3) + 1));
    cfi->pgm_pages = (u8)(1u << ((b3 >> 4) & 3));
    cfi->interleave = (b3 >> 6) & 1;
    cfi->cache_pgm = (b3 >> 7) & 1;
    cfi->red_size = (b4 & 0x04) ? 16 : 8;
    cfi->chip_org = (b4 & 0x40) ? 16 : 8;
    cfi->serial = (b4 >> 3) & 1;
    cfi->plane_num = (u8)(1u << ((b5 >> 2) & 3));
    cfi->plane_size = 1ULL << ((row->plane_size_exp + ((b5 >> 4) & 7)) & 63);
    cfi->eb_size = 1u << ((row->block_size_exp + ((b4 >> 4) & 3)) & 31);
    cfi->wb_size = (u16)(row->page_base_size << (b4 & 3));

    if (!cfi->maker || !cfi->device)
        return;
    for (u32 i = 0; i < fc->slices; i++) {
        if (!((slice_mask >> i) & 1))
            continue;
        u8 id[8];
        slice_id_bytes(fc, buf, i, id);
        if (id[0] == cfi->maker && id[1] == cfi->device)
            *match_mask |= 1ULL << i;
        else if (id[0] || id[1])
            PXM_ERR(fc->dbg, "CFI maker code mismatch at slice %d channel %d subch %d. Found %d, %d, expected %d, %d\n",
                    (int)i, (int)channel, (int)subch, id[0], id[1], cfi->maker, cfi->device);
    }
}

int cfi_read_all_chans_subchans(struct nand_fc *fc, struct nand_cfi *master, u64 probe_mask, u64 *working_mask,
                                u32 channels, u32 subchannels, u32 *sch_slice_masks)
{
    const u32 buf_bytes = 192;
    u32 *buf = (u32 *)nemi_kzalloc_aligned(buf_bytes, GFP_KERNEL);
    if (!buf) {
        PXM_ERR(fc->dbg, "CFI flash read failed. rc=%d\n", -12);
        return -12;
    }
    bool master_printed = false;
    for (u32 c = 0; c < channels; c++) {
        for (u32 s = 0; s < subchannels; s++) {
            u32 idx = c * subchannels + s;
            struct nand_cfi cfi;
            u64 match = 0;
            u8 raw[8] = {};
            memset(&cfi, 0, sizeof(cfi));
            memset(buf, 0, buf_bytes);
            int rc = nemi_nand_cfi_read(fc, c, s, buf, probe_mask);
            if (rc) {
                sch_slice_masks[idx] = 0;
                PXM_ERR(fc->dbg, "CFI read for channel %d, subchannel %d failed. rc=%d\n", (int)c, (int)s, rc);
                continue;
            }
            nemi_nand_cfi_process_data(fc->part_row, buf, &cfi, probe_mask, &match, raw, c, s, fc);

            bool narrow = false;
            if (match != probe_mask) {
                PXM_INFO(fc->dbg, "CFI slicemask of 0x%llx for channel %d subch %d differs from master-slicemask of 0x%llx\n",
                         (unsigned long long)match, (int)c, (int)s, (unsigned long long)probe_mask);
                narrow = true;
            }
            if (c == 0 && s == 0) {
                *master = cfi;
                memcpy(fc->master_cfi, raw, sizeof(fc->master_cfi));
            } else if (memcmp(&cfi, master, sizeof(cfi))) {
                PXM_ERR(fc->dbg, "CFI for channel %d, subchannel %d does not match the master CFI\n", (int)c, (int)s);
                if (!master_printed)
                    cfi_print(fc->dbg, master, 0, 0, "Master ");
                master_printed = true;
                cfi_print(fc->dbg, &cfi, c, s, "");
                narrow = true;
            }
            if (narrow) {
                *working_mask &= match;
                sch_slice_masks[idx] &= (u32)match;
            }
        }
    }
    nemi_kfree_aligned(buf);
    return 0;
}

/* ---- Die IDs --------------------------------------------------------------- */

int nemi_nand_dieid_read(struct nand_fc *fc, u32 channel, u32 subch, u32 *buf, u32 bytes, u64 slice_mask,
                         struct subchan_status *status)
{
    u32 words = bytes / 4;
    if (bytes >= 4)
        mapdata_clear(fc, channel, words, slice_mask);
    run_id_routine(fc, channel, subch, slice_mask, 10, status);
    if (bytes >= 4)
        mapdata_read(fc, channel, words, slice_mask, buf);
    return 0;
}

int dieid_check_dieid_and_complement_one(struct nand_fc *fc, u32 slice, u32 channel, u32 subch, u32 copy)
{
    u32 len = fc->part_row->dieid_len, h = len / 2;
    const u8 *b = &fc->dieid_current[dieid_offset(slice, channel, subch)];
    u32 j = 0;
    while (j < h && (u8)(b[h + j] ^ b[j]) == 0xFF)
        j++;
    if (j == h)
        return 0;

    char text[256];
    int at = 0;
    for (u32 k = 0; k < len; k++)
        at += pxm_scnprintf(text + at, sizeof(text) - at, "%02x ", b[k]);
    text[at] = 0;
    PXM_INFO(fc->dbg, "DIEID copy %d for drive '%s' slice %d channel %2d subchannel %2d  has a differing complement\n",
             (int)copy, fc->card->name, (int)slice, (int)channel, (int)subch);
    PXM_INFO(fc->dbg, "dieid-compl bytes %s for copy %d\n", text, (int)copy);
    return 1;
}

int dieid_read_all_chans_subchans(struct nand_fc *fc, u64 slice_mask, u32 channels, u32 subchannels,
                                  u32 *sch_slice_masks)
{
    const struct cardinfo *row = fc->part_row;
    u32 len = row->dieid_len, copies = row->dieid_copies, n = fc->slices;
    size_t size = (size_t)copies * 512;
    u32 *buf = (u32 *)nemi_kzalloc_aligned(size, GFP_KERNEL);
    if (!buf) {
        PXM_ERR(fc->dbg, "Memory allocation of %zu failed for %s\n", size, "dieid DMA Buffer");
        return -12;
    }
    for (u32 c = 0; c < channels; c++) {
        for (u32 s = 0; s < subchannels; s++) {
            u32 idx = c * subchannels + s;
            struct subchan_status status;
            memset(buf, 0, size);
            nemi_nand_dieid_read(fc, c, s, buf, copies * len, slice_mask, &status);
            PXM_INFO(fc->dbg, "dieid rd : %p, chan %u, schan %u, succ 0x%08x, err 0x%08x, unk 0x%08x, base 0x%08llx\n",
                     (void *)buf, c, s, status.succeeded, status.failed, status.pending,
                     (unsigned long long)(uintptr_t)fc->csr);
            u32 succ = status.succeeded;
            if (fc->card->cap_mask & 0x200)
                succ = (succ | (succ << 1) | (succ << 2)) & 0xFFFF;
            sch_slice_masks[idx] &= succ;

            if (!copies)
                continue;
            for (u32 i = 0; i < n; i++) {
                if (!((slice_mask >> i) & 1))
                    continue;
                u8 *dst = &fc->dieid_current[dieid_offset(i, c, s)];
                bool passed = false;
                for (u32 k = 0; k < copies && !passed; k++) {
                    const u32 *block = buf + (size_t)k * n * len / 4;
                    for (u32 w = 0; w < len / 4; w++)
                        memcpy(dst + 4 * w, &block[w * n + i], 4);
                    passed = !dieid_check_dieid_and_complement_one(fc, i, c, s, k);
                }
                if (!passed)
                    sch_slice_masks[idx] &= ~(1u << i);
            }
        }
    }
    nemi_kfree_aligned(buf);
    return 0;
}
