/* The third generation's NOR chip driver: the flash loader registers of the
 * card's window, the newer command set (unlock once per erase block, the
 * 1024-word program buffer, block erase, read) and the word program, with
 * this module's partition tables, per-card state and the NOR-only
 * submodule's devices and register files. */
#include "port_v3/enor/enor_lib.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "port/enor/enor.h"
#include "port/enor/ynor_int.h"

#define V3_AR_OFF 0x80
#define V3_DA_OFF 0x88
#define V3_LC_OFF 0x90
#define V3_ST_OFF 0x98

#define V3_BUSY_BIT 0x80000000u
#define V3_ST_FAILED 0x80
#define V3_ADDR_MASK 0x7FFFFFFu
#define V3_UNLOCK 0x60000000u
#define V3_PROGRAM_BUFFER 0x30000000u
#define V3_BLOCK_ERASE 0x40000000u
#define V3_WORD_PROGRAM 0x28000000u
#define V3_BUF_WORDS 1024
#define V3_WAIT_TICKS 600
#define V3_ERASE 0x80000

u32 mfgnor;

/* ---- Partition tables ------------------------------------------------------ */

static const struct ynor_flash_partition v3_hw_flash_partitions[YNOR_TABLE_ROWS] = {
    {0x2000000, 0x4000000, V3_ERASE, "v2_image", nullptr, nullptr},
    {0x2000000, 0x6000000, V3_ERASE, "v2_secondary_image", nullptr, nullptr},
    {0, 0, 0, nullptr, nullptr, nullptr},
};

static const struct ynor_flash_partition v3_sw_flash_partitions[YNOR_TABLE_ROWS] = {
    {0x100000, 0x100000, V3_ERASE, "diags", nullptr, nullptr},
    {0x800000, 0x800000, V3_ERASE, "pecounts", nullptr, nullptr},
    {0x600000, 0x200000, V3_ERASE, "bb", nullptr, nullptr},
    {0x100000, 0, V3_ERASE, "vformat", nullptr, nullptr},
    {0x80000, 0x1000000, V3_ERASE, "dieid", nullptr, nullptr},
    {0x80000, 0x1080000, V3_ERASE, "serial_info", nullptr, nullptr},
    {0x80000, 0x3C00000, V3_ERASE, "oem_info", nullptr, nullptr},
    {0x400000, 0x2000000, V3_ERASE, "option_rom", nullptr, nullptr},
    {0, 0, 0, nullptr, nullptr, nullptr},
};

static const char *const v3_part_names[YNOR_MAX_PARTS] = {
    "v2_image", "v2_secondary_image", "pecounts", "bb", "dieid", nullptr,
    "serial_info", "vformat", "diags", nullptr, "oem_info", "option_rom",
};

const struct ynor_chip_ops v2_fns = {ynor_read_v2, ynor_buffered_program_v2, ynor_block_erase_v2, ynor_program};

static const struct ynor_gen_tables v3_tables = {v3_hw_flash_partitions, v3_sw_flash_partitions, v3_part_names,
                                                 &v2_fns};

/* The chip operations take 0x40-0x43 and 0x50; only 0x50 has this module's tables. */
static bool v2_chip(u32 device)
{
    return (device >= 0x40 && device <= 0x43) || device == 0x50;
}

const struct ynor_gen_tables *ynor_gen_tables(u32 device)
{
    return device == 0x50 ? &v3_tables : nullptr;
}

/* The NOR-only submodule binds these. */
const u32 enor_mod_devices[] = {0x50};
const int enor_mod_ndevices = 1;

/* No register file beside the partition layer's three. */
int enor_gen_init_stats(struct enor_device *, struct pxmdebug_ctrl *)
{
    return 0;
}

/* ---- Registers and waits ----------------------------------------------------- */

static u32 nor_rd(struct nor_per_gw *g, u32 off)
{
    return readl((char __iomem *)g->bar0 + off);
}

static void nor_wr(struct nor_per_gw *g, u32 off, u32 val)
{
    writel(val, (char __iomem *)g->bar0 + off);
}

/* Polls ST until its busy bit clears, for up to 600 ticks, spinning or
 * sleeping sleep_ms between reads: 0, or -ETIMEDOUT (*silent when ST read
 * all ones, logged once). */
static int v3_poll(struct nor_per_gw *g, u32 st_off, unsigned sleep_ms, bool *silent)
{
    unsigned long deadline = jiffies + V3_WAIT_TICKS;
    unsigned long long polls = 0;
    *silent = false;
    for (;;) {
        u32 st = nor_rd(g, st_off);
        polls++;
        if (st == 0xFFFFFFFFu) {
            PXM_ERR(nullptr, "GW returned all FFs. counter:%llu\n", polls);
            *silent = true;
            return -ETIMEDOUT;
        }
        if (!(st & V3_BUSY_BIT))
            return 0;
        if (time_after(jiffies, deadline))
            return -ETIMEDOUT;
        if (sleep_ms)
            msleep(sleep_ms);
        else
            cpu_relax();
    }
}

int FLASH_CHECK_BUSY_FLAG_TULK(struct nor_per_gw *g, u32 st_off, bool *silent)
{
    return v3_poll(g, st_off, 0, silent);
}

int FLASH_STATUS_READ(struct nor_per_gw *g, u32 st_off)
{
    u32 st = nor_rd(g, st_off);
    if (((st >> 16) & 0xFF) != V3_ST_FAILED)
        return 0;
    PXM_ERR(nullptr, "Programming Error. Error = 0x%llx\n", (unsigned long long)st);
    return -1;
}

void dump_nor_reg(struct ynor_flash_table *t, u32, struct nor_per_gw *g)
{
    printk("\n Address(%x) = %x, Data(%x) = %x, Status(%x) = %x", t->ar_off, nor_rd(g, t->ar_off), t->da_off,
           nor_rd(g, t->da_off), t->st_off, nor_rd(g, t->st_off));
}

/* A wait that did not end: the frozen line, the card's NOR frozen for this
 * load; the operation ends with -ETIMEDOUT. */
static int v3_freeze(struct ynor_flash_partition *p, const char *step, u64 off)
{
    struct nor_per_gw *g = p->table->gw;
    PXM_ERR(nullptr,
            "Busy flag check timedout while %s operation to RFlash. Drive %s part %s offset %llu pid %d AR 0x%x "
            "DA 0x%x ST 0x%x\n",
            step, g->name, p->name, (unsigned long long)off, (int)current->pid, nor_rd(g, p->table->ar_off),
            nor_rd(g, p->table->da_off), nor_rd(g, p->table->st_off));
    dump_stack();
    PXMDEBUG_LOG(nullptr, 3, 'E', 0, PXMDEBUG_FREEZE_MSGNO, "",
                 "CRITICAL. The card is in frozen state (detail:%d). Capture diagnostic information using ztc-diags "
                 "utility. Then, replace this card.Drive %s, put in FREEZE state due to RFlash operation timing out\n",
                 (int)current->pid, g->name);
    ynor_set_frozen(g->gwid);
    return -ETIMEDOUT;
}

/* A silent card (all ones) is not frozen: its link may come back. */
static int v3_wait_polled(struct ynor_flash_partition *p, const char *step, u64 off, unsigned sleep_ms)
{
    bool silent;
    int rc = v3_poll(p->table->gw, p->table->st_off, sleep_ms, &silent);
    return !rc || silent ? rc : v3_freeze(p, step, off);
}

static int v3_wait(struct ynor_flash_partition *p, const char *step, u64 off)
{
    return v3_wait_polled(p, step, off, 0);
}

static u32 word_addr(struct ynor_flash_partition *p, u64 rel)
{
    return (u32)((p->offset + rel) >> 1) & V3_ADDR_MASK;
}

/* ---- Operations --------------------------------------------------------------- */

int ynor_read_v2(struct ynor_flash_partition *p, void *buf, u64 off, u64 len)
{
    struct nor_per_gw *g = p->table->gw;
    u8 *out = (u8 *)buf;
    u64 last_yield = get_cycles();

    int refused = ynor_check_op(p, off, len, "read");
    if (refused)
        return refused;
    /* Whole 16-bit units are read; only the bytes asked for are copied. */
    for (u64 pos = off, end = off + len; pos < end;) {
        u64 unit = pos & ~1ull;
        int rc = ynor_lock(g);
        if (rc)
            return rc;
        nor_wr(g, p->table->ar_off, word_addr(p, unit));
        rc = v3_wait(p, "Read", pos);
        u32 da = rc ? 0 : nor_rd(g, p->table->da_off);
        ynor_unlock(g);
        if (rc)
            return rc;
        u8 bytes[2] = {(u8)(da >> 16), (u8)(da >> 24)};
        for (u64 b = pos - unit; b < 2 && pos < end; b++, pos++)
            *out++ = bytes[b];
        ynor_maybe_yield(&last_yield);
    }
    return 0;
}

/* Unlocks the erase block holding byte `rel` on its first program or erase
 * since the chip was initialised. */
static int v3_unlock_block(struct ynor_flash_partition *p, u64 rel, const char *step)
{
    u64 blk = rel / p->erase_size;
    if (p->lock_flags[blk])
        return 0;
    nor_wr(p->table->gw, p->table->ar_off, V3_UNLOCK | word_addr(p, rel));
    int rc = v3_wait(p, step, rel);
    if (!rc)
        p->lock_flags[blk] = 1;
    return rc;
}

static bool v3_program_args_ok(struct ynor_flash_partition *p, u64 off, u64 len)
{
    return !((off | len) % p->table->write_unit);
}

int ynor_buffered_program_v2(struct ynor_flash_partition *p, const void *buf, u64 off, u64 len)
{
    struct nor_per_gw *g = p->table->gw;
    const u8 *in = (const u8 *)buf;
    u64 last_yield = get_cycles();

    int refused = ynor_check_op(p, off, len, "write");
    if (refused)
        return refused;
    if (!v3_program_args_ok(p, off, len))
        return -EINVAL;
    int rc = ynor_lock(g);
    if (rc)
        return rc;
    u64 words = len / 2, first = off;
    for (u64 i = 0; i < words; i++) {
        u64 rel = off + 2 * i;
        u32 data = (u32)in[2 * i] | (u32)in[2 * i + 1] << 8;
        rc = v3_unlock_block(p, rel, "UnlockW");
        if (rc)
            goto out;
        nor_wr(g, p->table->da_off, (u32)(i % V3_BUF_WORDS) << 16 | data);
        if (i % V3_BUF_WORDS != V3_BUF_WORDS - 1 && i + 1 < words)
            continue;
        nor_wr(g, p->table->ar_off, V3_PROGRAM_BUFFER | word_addr(p, first));
        rc = v3_wait(p, "Write", first);
        if (rc)
            goto out;
        if (FLASH_STATUS_READ(g, p->table->st_off)) {
            PXM_ERR(nullptr,
                    "Write of Rflash failed. Drive = %s, part = %s, offset = %llu, len = %u, data = 0x%x, pid = %d, "
                    "AR 0x%x , DA 0x%x , ST 0x%x, LK 0x%x\n",
                    g->name, p->name, (unsigned long long)off, (u32)len, data, (int)current->pid,
                    nor_rd(g, p->table->ar_off), nor_rd(g, p->table->da_off), nor_rd(g, p->table->st_off),
                    p->lock_flags[rel / p->erase_size]);
            rc = -1;
            goto out;
        }
        first = rel + 2;
        ynor_maybe_yield(&last_yield);
    }
    rc = 0;
out:
    ynor_unlock(g);
    return rc;
}

int ynor_block_erase_v2(struct ynor_flash_partition *p, u64 off, u64 len)
{
    struct nor_per_gw *g = p->table->gw;

    int refused = ynor_check_op(p, off, len, "erase");
    if (refused)
        return refused;
    if (!ynor_one_block(p, off, len))
        return -EINVAL;
    int rc = ynor_lock(g);
    if (rc)
        return rc;
    rc = v3_unlock_block(p, off, "UnlockE");
    if (rc)
        goto out;
    nor_wr(g, p->table->ar_off, V3_BLOCK_ERASE | word_addr(p, off));
    /* Polled once a millisecond. */
    rc = v3_wait_polled(p, "Erase", off, 1);
    if (rc)
        goto out;
    if (FLASH_STATUS_READ(g, p->table->st_off)) {
        PXM_ERR(nullptr,
                "Erase of Rflash failed. Drive = %s, part = %s, offset = %llu, len = %llu, pid = %d, AR 0x%x , ST "
                "0x%x, LK 0x%x\n",
                g->name, p->name, (unsigned long long)off, (unsigned long long)len, (int)current->pid,
                nor_rd(g, p->table->ar_off), nor_rd(g, p->table->st_off), p->lock_flags[off / p->erase_size]);
        rc = -1;
        goto out;
    }
    rc = 0;
out:
    ynor_unlock(g);
    return rc;
}

int ynor_program(struct ynor_flash_partition *p, const void *buf, u64 off, u64 len)
{
    struct nor_per_gw *g = p->table->gw;
    const u8 *in = (const u8 *)buf;
    u64 last_yield = get_cycles();

    int refused = ynor_check_op(p, off, len, "write");
    if (refused)
        return refused;
    if (p->table->index == 0 && mfgnor != ENOR_MFG_UNLOCK) {
        PXM_ERR(nullptr,
                "Attempting to write into MFG NOR flash. Drive = %s, part = %s, offset = %llu, len = %llu, pid = %d\n",
                g->name, p->name, (unsigned long long)off, (unsigned long long)len, (int)current->pid);
        dump_stack();
        return -ENOSYS;
    }
    if (!v3_program_args_ok(p, off, len))
        return -EINVAL;
    for (u64 i = 0; i < len / 2; i++) {
        u64 rel = off + 2 * i;
        int rc = ynor_lock(g);
        if (rc)
            return rc;
        rc = v3_unlock_block(p, rel, "UnlockW");
        if (!rc) {
            nor_wr(g, p->table->ar_off, V3_WORD_PROGRAM | word_addr(p, rel));
            nor_wr(g, p->table->da_off, (u32)in[2 * i] | (u32)in[2 * i + 1] << 8);
            rc = v3_wait(p, "Write", rel);
        }
        /* A failed word must not read as written: a lost bad-block mark would. */
        if (!rc)
            rc = FLASH_STATUS_READ(g, p->table->st_off);
        ynor_unlock(g);
        if (rc)
            return rc;
        ynor_maybe_yield(&last_yield);
    }
    return 0;
}

/* ---- Cards ---------------------------------------------------------------------- */

int ynor_init_one(u32 gwid, u32 index, u32 device)
{
    struct nor_per_gw *g = ynor_card(gwid);
    struct ynor_flash_table *t = &g->tables[index];
    (void)device;
    t->ar_off = V3_AR_OFF;
    t->da_off = V3_DA_OFF;
    t->st_off = V3_ST_OFF;
    t->ctr_off = V3_LC_OFF;
    t->write_unit = 2;
    t->read_unit = 2;
    t->addr_unit = 2;
    t->index = index;
    t->gw = g;
    int rc = ynor_alloc_lock_flags(t);
    if (rc)
        return rc;
    t->initialised = 1;
    return 0;
}

void ynor_cleanup_one(u32 gwid, u32 index, u32 device)
{
    (void)device;
    struct ynor_flash_table *t = &ynor_card(gwid)->tables[index];
    ynor_free_lock_flags(t);
    t->initialised = 0;
}

int ynor_init(u32 gwid, void __iomem *bar0, struct pci_dev *pdev)
{
    if (gwid >= YNOR_MAX_GWS || !pdev)
        return -EINVAL;
    u32 device = pdev->device;
    if (!v2_chip(device) || !ynor_gen_tables(device))
        return -EINVAL;
    struct nor_per_gw *g = ynor_card_start(gwid, bar0, pdev);
    ynor_fill_hw_geo(g);
    int rc = ynor_init_one(gwid, 0, device);
    if (rc)
        return rc;
    ynor_fill_sw_geo(g);
    rc = ynor_init_one(gwid, 1, device);
    if (rc) {
        ynor_cleanup_one(gwid, 0, device);
        return rc;
    }
    ynor_init_part_id_to_part_table(g);
    return 0;
}

void ynor_shutdown(u32 gwid, struct pci_dev *)
{
    if (gwid >= YNOR_MAX_GWS)
        return;
    struct nor_per_gw *g = ynor_card(gwid);
    ynor_clear_part_ids(gwid);
    ynor_cleanup_one(gwid, 0, g->device);
    ynor_cleanup_one(gwid, 1, g->device);
}
