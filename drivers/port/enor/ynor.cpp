/* The NOR chip driver: partition tables per card generation,
 * the chip's commands through AR/DA/ST/CTR in BAR0, bounded busy waits with
 * timing statistics, and the freeze of a card whose chip stopped answering. */
#include "port/enor/ynor_int.h"

#include <atomic>
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"

// The same bit has opposite senses: set in ST it means the V2 chip is busy, while v1_ready() needs
// it set in AR to call the V1 chip ready.
#define YNOR_BUSY_BIT 0x80000000u
#define YNOR_ST_READY 0x80
#define YNOR_ST_LOCKED_ERASE 0xA2
#define YNOR_V1_BANK_BIT 0x8000u
// 512 words of 2 bytes each, so one buffered program covers at most 1024 bytes.
#define YNOR_PROG_BUF_WORDS 512
// V2 commands carry a 27-bit byte address. The highest partition ends at 0x6000000 + 0x2000000 =
// 0x8000000, exactly the range this mask can hold.
#define YNOR_V2_ADDR_MASK 0x7FFFFFFu
// V1 commands carry a 22-bit word address, so the callers shift the byte offset right by one
// first. 0x400000 words span 0x800000 bytes per bank.
#define YNOR_V1_ADDR_MASK 0x3FFFFFu

// Command codes occupy only bits above the matching address mask, which lets a command and a
// masked address be ORed into a single AR write.
#define YNOR_V2_READ 0x00000000u
#define YNOR_V2_PROGRAM 0x30000000u
#define YNOR_V2_ERASE 0x40000000u
#define YNOR_V2_LOCK 0x58000000u
#define YNOR_V2_UNLOCK 0x60000000u
#define YNOR_V1_READ 0x52000000u
#define YNOR_V1_PROGRAM 0x53000000u
#define YNOR_V1_ERASE 0x54000000u

/* Busy budgets in microseconds of the platform clock. */
#define YNOR_SPIN_BUDGET_US 8000000ull
// Counted from the start of the sleeping phase, not from the start of the wait: a V2 wait that
// spins first can last about 8 + 240 seconds before it gives up.
#define YNOR_SLEEP_BUDGET_US 240000000ull
#define YNOR_V1_TICKS 800

/* ---- Partition tables ------------------------------------------------------ */

static const struct ynor_flash_partition fendar_hw_flash_partitions[YNOR_TABLE_ROWS] = {
    {0x530000, 0, 0x10000, "tasmel_image", nullptr, nullptr},
    {0x40000, 0x530000, 0x10000, "hw_bad_block", nullptr, nullptr},
    {0x270000, 0x580000, 0x10000, "corvel_image", nullptr, nullptr},
    {0x2000, 0x7F0000, 0x2000, "serial_info", nullptr, nullptr},
    {0, 0, 0, nullptr, nullptr, nullptr},
};

// These offsets overlap those of the hardware table (both start at 0). On V1 the two tables are
// separate banks, told apart by the bank bit in CTR and not by the address.
static const struct ynor_flash_partition fendar_sw_flash_partitions[YNOR_TABLE_ROWS] = {
    {0x100000, 0, 0x10000, "diags", nullptr, nullptr},
    {0x400000, 0x100000, 0x10000, "pecounts", nullptr, nullptr},
    {0x200000, 0x500000, 0x10000, "bb", nullptr, nullptr},
    {0x4000, 0x7F0000, 0x2000, "vformat", nullptr, nullptr},
    {0x2000, 0x7F4000, 0x2000, "dieid", nullptr, nullptr},
    {0, 0, 0, nullptr, nullptr, nullptr},
};

// V2 has no bank bit: both of its tables share one address space, with the hardware partitions
// from 0x4000000 up, so their ranges must not overlap.
static const struct ynor_flash_partition v2_hw_flash_partitions[YNOR_TABLE_ROWS] = {
    {0x2000000, 0x4000000, 0x20000, "v2_image", nullptr, nullptr},
    {0x2000000, 0x6000000, 0x20000, "v2_secondary_image", nullptr, nullptr},
    {0, 0, 0, nullptr, nullptr, nullptr},
};

// The erase size differs by row: vformat, dieid and serial_info use 0x8000, the others 0x20000.
// Block numbers are therefore relative to the partition, so vformat (0x10000 bytes) has blocks 0
// and 1.
static const struct ynor_flash_partition v2_sw_flash_partitions[YNOR_TABLE_ROWS] = {
    {0x100000, 0x100000, 0x20000, "diags", nullptr, nullptr},
    {0x800000, 0x800000, 0x20000, "pecounts", nullptr, nullptr},
    {0x600000, 0x200000, 0x20000, "bb", nullptr, nullptr},
    {0x10000, 0, 0x8000, "vformat", nullptr, nullptr},
    {0x8000, 0x10000, 0x8000, "dieid", nullptr, nullptr},
    {0x8000, 0x18000, 0x8000, "serial_info", nullptr, nullptr},
    {0x20000, 0x3C00000, 0x20000, "oem_info", nullptr, nullptr},
    {0x400000, 0x2000000, 0x20000, "option_rom", nullptr, nullptr},
    {0, 0, 0, nullptr, nullptr, nullptr},
};

/* Partition names by NOR partition id; null where the generation has none. */
static const char *const fendar_part_names[YNOR_MAX_PARTS] = {
    "tasmel_image", nullptr, "pecounts", "bb", "dieid", "corvel_image",
    "serial_info", "vformat", "diags", "hw_bad_block", nullptr, nullptr,
};
// The index is the partition id and must agree with fendar_part_names for names both generations
// have: "pecounts" is 2 and "diags" is 8 in each.
static const char *const v2_part_names[YNOR_MAX_PARTS] = {
    "v2_image", "v2_secondary_image", "pecounts", "bb", "dieid", nullptr,
    "serial_info", "vformat", "diags", nullptr, "oem_info", "option_rom",
};

/* No word program through the partition layer on these chips. */
const struct ynor_chip_ops pelorn_fns = {ynor_read, ynor_program, ynor_block_erase, nullptr};
const struct ynor_chip_ops v2_fns = {ynor_read_v2, ynor_buffered_program_v2, ynor_block_erase_v2, nullptr};

static bool is_v1(u32 device)
{
    return device == 0x31;
}

// Also decides the register handling: V2 cards get ST and CTR offsets and per-block unlock flags,
// V1 cards get the bank switch instead.
static bool is_v2(u32 device)
{
    return device == 0x40 || device == 0x41 || device == 0x42 || device == 0x43;
}

static const struct ynor_gen_tables v1_tables = {fendar_hw_flash_partitions, fendar_sw_flash_partitions,
                                                 fendar_part_names, &pelorn_fns};
static const struct ynor_gen_tables v2_tables = {v2_hw_flash_partitions, v2_sw_flash_partitions, v2_part_names,
                                                 &v2_fns};

// Returns null for a device id of neither generation. ynor_init() turns such ids away with -EINVAL
// before it sets up a card.
const struct ynor_gen_tables *ynor_gen_tables(u32 device)
{
    return is_v1(device) ? &v1_tables : is_v2(device) ? &v2_tables : nullptr;
}

/* ---- Registers and timing ------------------------------------------------------ */

static u32 nor_rd(struct nor_per_gw *g, u32 off)
{
    return readl((char __iomem *)g->bar0 + off);
}

static void nor_wr(struct nor_per_gw *g, u32 off, u32 val)
{
    writel(val, (char __iomem *)g->bar0 + off);
}

// Adds one finished wait to the counters of its operation kind. The V2 operations call this with
// the NOR lock held, which keeps these unguarded updates from colliding.
static void ynor_stats_update(struct nor_per_gw *g, int op, u64 reads, u64 tsc)
{
    struct ynor_op_stats *s = &g->stats[op];
    if (reads > s->reads_max)
        s->reads_max = reads;
    if (reads < s->reads_min)
        s->reads_min = reads;
    s->reads_total += reads;
    s->reads_last = reads;
    if (tsc > s->tsc_max)
        s->tsc_max = tsc;
    if (tsc < s->tsc_min)
        s->tsc_min = tsc;
    s->tsc_total += tsc;
    s->tsc_last = tsc;
}

static void ynor_stats_reset(struct nor_per_gw *g)
{
    for (int op = 0; op < YNOR_OPS; op++) {
        // Fields in order: reads max, min, total, last, then the same four for tsc. Both minimums
        // start at all ones so that the first sample replaces them.
        g->stats[op] = {0, ~0ull, 0, 0, 0, ~0ull, 0, 0};
        // The bound is inclusive because the histogram has YNOR_HIST_TICKS + 1 slots, the last one
        // collecting every longer wait.
        for (int i = 0; i <= YNOR_HIST_TICKS; i++)
            g->hist[op][i] = 0;
    }
}

/* V2 busy wait (FLASH_CHECK_BUSY_FLAG_TULK): spin for spin_us, then sleep
 * 1 ms between reads for up to 240 s more. The erase wait passes 0. */
static int ynor_wait_st(struct nor_per_gw *g, int op, u64 spin_us, bool report_long)
{
    unsigned long s = jiffies;
    u64 t0 = get_cycles();
    u64 bcount = 0, scount = 0;
    u32 val = YNOR_BUSY_BIT;
    bool busy = true;

    // With spin_us of 0 this phase is skipped and busy stays true, so the wait goes straight to
    // the sleeping loop.
    if (spin_us) {
        for (;;) {
            val = nor_rd(g, YNOR_ST_OFF);
            bcount++;
            if (!(val & YNOR_BUSY_BIT)) {
                busy = false;
                break;
            }
            // The clock is checked after the read, so at least one read happens even if the thread
            // was held up past the budget.
            if (ynor_cycles_to_us(get_cycles() - t0) >= spin_us)
                break;
            cpu_relax();
        }
    }
    if (busy) {
        // A fresh start time gives the sleeping phase its full budget whatever the spin used. Its
        // first read comes before any sleep.
        u64 t1 = get_cycles();
        for (;;) {
            val = nor_rd(g, YNOR_ST_OFF);
            scount++;
            if (!(val & YNOR_BUSY_BIT)) {
                busy = false;
                break;
            }
            if (ynor_cycles_to_us(get_cycles() - t1) >= YNOR_SLEEP_BUDGET_US)
                break;
            msleep(1);
        }
        // Printed whenever the sleeping phase was entered with reporting on, whether the chip then
        // finished or timed out.
        if (report_long && scount)
            PXM_INFO(nullptr,
                     "RFlash operation took long. val:0x%llx s:%lu c:%lu bto:%llu, sto:%llu, bcount: %llu, "
                     "scount:%llu\n",
                     (unsigned long long)val, s, jiffies, (unsigned long long)spin_us,
                     (unsigned long long)YNOR_SLEEP_BUDGET_US, (unsigned long long)bcount,
                     (unsigned long long)scount);
    }

    // Runs before the outcome is looked at, so timed-out waits count in the read and tsc
    // statistics. The histogram below takes only waits that succeeded.
    ynor_stats_update(g, op, bcount + scount, get_cycles() - t0);
    if (!busy) {
        unsigned long ticks = jiffies - s;
        // Slots are single jiffies, clamped at the end: a wait of 250 ticks lands in slot 250, one
        // of 1200 ticks in slot 800.
        g->hist[op][ticks < YNOR_HIST_TICKS ? ticks : YNOR_HIST_TICKS]++;
        return 0;
    }
    // A PCIe device that no longer answers reads as all ones. That value has the busy bit set, so
    // it looks like a busy chip until the budget runs out and is only told apart here.
    if (val == 0xFFFFFFFFu)
        PXM_ERR(nullptr, "Drive '%s' returned all FFs. Please check the PCIe link.\n", g->name);
    PXM_ERR(nullptr, "RFlash timeout. val:0x%llx s:%lu c:%lu bto:%llu, sto:%llu, bcount: %llu, scount:%llu\n",
            (unsigned long long)val, s, jiffies, (unsigned long long)spin_us,
            (unsigned long long)YNOR_SLEEP_BUDGET_US, (unsigned long long)bcount, (unsigned long long)scount);
    return -ETIMEDOUT;
}

// The wait for every V2 command except erase: short commands normally finish while spinning, and
// one that reaches the sleeping phase is logged.
static int flash_check_busy_flag_tulk(struct nor_per_gw *g, int op)
{
    return ynor_wait_st(g, op, YNOR_SPIN_BUDGET_US, true);
}

// Sleeps between reads from the start and logs no "took long" line, since an erase is expected to
// take the sleeping path.
static int flash_check_busy_flag_erase(struct nor_per_gw *g)
{
    return ynor_wait_st(g, YNOR_OP_ERASE, 0, false);
}

static bool v1_ready(u32 ar)
{
    // All ones has the ready bit set too, so it must be excluded or a dead link would pass for a
    // finished command.
    return (ar & YNOR_BUSY_BIT) && ar != 0xFFFFFFFFu;
}

/* V1 busy wait (FLASH_CHECK_BUSY_FLAG): ready shows in AR itself. With
 * sleep_ms the poll sleeps between reads (the erase), else it spins. */
static int flash_check_busy_flag(struct nor_per_gw *g, unsigned int sleep_ms)
{
    unsigned long s = jiffies;
    u32 ar = 0;

    for (;;) {
        // AR is read four times per poll and only the last value is judged.
        for (int i = 0; i < 4; i++)
            ar = nor_rd(g, YNOR_AR_OFF);
        if (v1_ready(ar))
            return 0;
        // time_after() stays correct when jiffies wraps. The limit is tested after a read, so the
        // chip is polled at least once.
        if (time_after(jiffies, s + YNOR_V1_TICKS))
            break;
        if (sleep_ms)
            msleep(sleep_ms);
        else
            cpu_relax();
    }
    if (ar == 0xFFFFFFFFu)
        PXM_ERR(nullptr, "Drive '%s' returned all FFs. Please check the PCIe link.\n", g->name);
    return -ETIMEDOUT;
}

/* FLASH_STATUS_READ: 0 for a clean status, else the status byte. */
static int flash_status_read(struct nor_per_gw *g)
{
    // The status byte is bits 16 to 23 of ST: 0x00800000 gives 0x80 and returns 0, while
    // 0x00A20000 gives 0xA2, which the erase compares with YNOR_ST_LOCKED_ERASE. Call it only
    // after the busy wait has succeeded.
    u32 st = nor_rd(g, YNOR_ST_OFF);
    u32 status = (st >> 16) & 0xFF;
    if (status == YNOR_ST_READY)
        return 0;
    PXM_ERR(nullptr, "NOR flash Programming Error. AR 0x%x ST 0x%x\n", nor_rd(g, YNOR_AR_OFF), st);
    return (int)status;
}

/* A busy wait ran out: the card's chip is given up until a power cycle. The
 * caller still holds the NOR lock and releases it after this. */
static int ynor_freeze(struct ynor_flash_partition *p, const char *step, u64 off)
{
    // The registers are sampled first, before anything else touches the chip, so the log shows the
    // state at the timeout.
    struct nor_per_gw *g = p->table->gw;
    u32 ar = nor_rd(g, YNOR_AR_OFF);
    u32 da = nor_rd(g, YNOR_DA_OFF);
    // V1 tables have st_off 0, meaning no ST register to read, and the message then shows 0.
    u32 st = p->table->st_off ? nor_rd(g, p->table->st_off) : 0;

    PXM_ERR(nullptr,
            "Busy flag check timedout while %s operation to RFlash. Drive %s part %s offset %llu pid %d AR 0x%x "
            "DA 0x%x ST 0x%x\n",
            step, g->name, p->name, (unsigned long long)off, (int)current->pid, ar, da, st);
    dump_stack();
    PXMDEBUG_LOG(nullptr, 3, 'E', 0, PXMDEBUG_FREEZE_MSGNO, "",
                 "CRITICAL. The card is in frozen state (detail:%d). Capture diagnostic information using "
                 "ztc-diags utility. Then, power cycle the machine.Drive %s, put in FREEZE state due to RFlash "
                 "operation timing out\n",
                 (int)current->pid, g->name);
    // Set while the caller still holds the NOR lock. The mark belongs to the gateway id and
    // survives ynor_shutdown() and ynor_init(), so reloading the card does not lift it.
    ynor_set_frozen(g->gwid);
    // Always -ETIMEDOUT, which lets callers return or store this result directly as their own
    // error.
    return -ETIMEDOUT;
}

/* ---- V2 chip operations -------------------------------------------------------- */

int ynor_read_v2(struct ynor_flash_partition *p, void *buf, u64 off, u64 len)
{
    struct nor_per_gw *g = p->table->gw;
    u8 *out = (u8 *)buf;
    u64 last_yield = get_cycles();

    // Checked before the lock is taken, so a refused request touches neither the lock nor the
    // chip.
    int refused = ynor_check_op(p, off, len, "read");
    if (refused)
        return refused;

    u64 pos = off, end = off + len;
    while (pos < end) {
        // The chip reads whole 16-bit words, so an odd position is rounded down and the unwanted
        // byte dropped. For off 3 and len 2, the first pass reads the word at 2 and keeps its
        // second byte, the next reads the word at 4 and keeps its first.
        u64 unit = pos & ~1ull;
        u32 addr = (u32)(p->offset + unit);
        // Taken and released for each word, so a long read lets other users of the chip in
        // between. An error part way leaves the bytes already read in the buffer.
        int rc = ynor_lock(g);
        if (rc)
            return rc;
        nor_wr(g, YNOR_AR_OFF, YNOR_V2_READ | (addr & YNOR_V2_ADDR_MASK));
        if (flash_check_busy_flag_tulk(g, YNOR_OP_READ)) {
            rc = ynor_freeze(p, "Read", pos);
            ynor_unlock(g);
            return rc;
        }
        // Must be read before the unlock: the next command, possibly from another thread, can
        // replace the contents of DA.
        u32 da = nor_rd(g, YNOR_DA_OFF);
        ynor_unlock(g);

        // V2 returns the word in the upper half of DA, low byte first: 0xBBAA0000 yields AA, then
        // BB. V1 uses the lower half.
        u8 bytes[2] = {(u8)(da >> 16), (u8)(da >> 24)};
        for (u64 b = pos - unit; b < 2 && pos < end; b++, pos++)
            *out++ = bytes[b];
        ynor_maybe_yield(&last_yield);
    }
    return 0;
}

/* Unlocks the erase block holding byte `rel` of the partition on its first
 * use in this load; the step names the timeout. */
static int ynor_unlock_block_v2(struct ynor_flash_partition *p, u64 rel, const char *step)
{
    // The caller must hold the NOR lock, because this issues a chip command and reads and sets the
    // shared flag array.
    struct nor_per_gw *g = p->table->gw;
    u64 blk = rel / p->erase_size;
    if (p->lock_flags[blk])
        return 0;
    nor_wr(g, YNOR_AR_OFF, YNOR_V2_UNLOCK | ((u32)(p->offset + rel) & YNOR_V2_ADDR_MASK));
    if (flash_check_busy_flag_tulk(g, YNOR_OP_UNLOCK))
        return ynor_freeze(p, step, rel);
    // Set only once the chip has finished the unlock, so a timeout leaves the block marked as
    // still locked.
    p->lock_flags[blk] = 1;
    return 0;
}

int ynor_buffered_program_v2(struct ynor_flash_partition *p, const void *buf, u64 off, u64 len)
{
    struct nor_per_gw *g = p->table->gw;
    const u8 *in = (const u8 *)buf;
    u64 last_yield = get_cycles();
    int rc;

    int refused = ynor_check_op(p, off, len, "write");
    if (refused)
        return refused;
    // ORing tests both values at once, which works because write_unit is 2, a power of two: off 4
    // with len 3 gives 7, and 7 % 2 is nonzero.
    if ((off | len) % p->table->write_unit)
        return -EINVAL;
    if (!len)
        return 0;

    // Held for the whole write, unlike the read: words loaded through DA stay in the chip's buffer
    // until the program command, and another user's command must not come between.
    rc = ynor_lock(g);
    if (rc)
        return rc;
    u64 words = len / 2;
    // Partition offset of the first word in the current batch, which is the address the program
    // command needs.
    u64 buf_start = off;
    u32 loaded = 0;
    for (u64 i = 0; i < words; i++) {
        u64 rel = off + 2 * i;
        u32 data = (u32)in[2 * i] | (u32)in[2 * i + 1] << 8;

        // Asked for each word because a write may run into the next erase block. With 0x20000-byte
        // blocks, the word at 0x20000 is the first of block 1. Once a block's flag is set this
        // costs only a lookup.
        rc = ynor_unlock_block_v2(p, rel, "UnlockW");
        if (rc)
            goto out;
        // The upper half of DA selects the buffer slot, 0 to 511, and the lower half carries the
        // word.
        nor_wr(g, YNOR_DA_OFF, (loaded % YNOR_PROG_BUF_WORDS) << 16 | data);
        loaded++;
        // Keep loading until the buffer is full or the data ends. 1500 bytes are 750 words: one
        // program of 512 words at off, then one of 238 words at off + 1024.
        if (loaded < YNOR_PROG_BUF_WORDS && i + 1 < words)
            continue;

        // This AR write starts the program, so it has to follow all the DA loads of the batch.
        nor_wr(g, YNOR_AR_OFF, YNOR_V2_PROGRAM | ((u32)(p->offset + buf_start) & YNOR_V2_ADDR_MASK));
        if (flash_check_busy_flag_tulk(g, YNOR_OP_WRITE)) {
            rc = ynor_freeze(p, "Write", buf_start);
            goto out;
        }
        // A finished busy wait only says the chip stopped working on the command; whether the
        // program succeeded shows in the status byte. Batches before the failing one are already
        // in flash.
        if (flash_status_read(g)) {
            PXM_ERR(nullptr,
                    "Write of Rflash failed. Drive = %s, part = %s, offset = %llu, len = %u, data = 0x%x, pid = %d, "
                    "AR 0x%x , DA 0x%x , ST 0x%x, CTR 0x%x LK 0x%x\n",
                    g->name, p->name, (unsigned long long)off, (u32)len, data, (int)current->pid,
                    nor_rd(g, YNOR_AR_OFF), nor_rd(g, YNOR_DA_OFF), nor_rd(g, YNOR_ST_OFF), nor_rd(g, YNOR_CTR_OFF),
                    p->lock_flags[rel / p->erase_size]);
            rc = -1;
            goto out;
        }
        loaded = 0;
        // rel is the last word of the batch just written, so the next batch begins 2 bytes further
        // on.
        buf_start = rel + 2;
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
    int rc, st;

    int refused = ynor_check_op(p, off, len, "erase");
    if (refused)
        return refused;
    // One erase command covers the whole call, so a range that ynor_one_block() rejects ends here,
    // before the lock. The V1 erase instead loops over blocks.
    if (!ynor_one_block(p, off, len))
        return -EINVAL;

    rc = ynor_lock(g);
    if (rc)
        return rc;
    u32 cmd_addr = (u32)(p->offset + off) & YNOR_V2_ADDR_MASK;

    // Skips the command if this load has already unlocked the block, which is why the chip can
    // still report it as locked below.
    rc = ynor_unlock_block_v2(p, off, "UnlockE");
    if (rc)
        goto out;
    nor_wr(g, YNOR_AR_OFF, YNOR_V2_ERASE | cmd_addr);
    if (flash_check_busy_flag_erase(g)) {
        rc = ynor_freeze(p, "Erase", off);
        goto out;
    }
    st = flash_status_read(g);
    if (st == YNOR_ST_LOCKED_ERASE) {
        /* The chip lost the block's unlock: lock, unlock and erase once more. */
        nor_wr(g, YNOR_AR_OFF, YNOR_V2_LOCK | cmd_addr);
        if (flash_check_busy_flag_tulk(g, YNOR_OP_LOCK)) {
            rc = ynor_freeze(p, "Lock2E", off);
            goto out;
        }
        // Sent directly and not through ynor_unlock_block_v2(), whose flag is already set for this
        // block and would make it return without a command.
        nor_wr(g, YNOR_AR_OFF, YNOR_V2_UNLOCK | cmd_addr);
        if (flash_check_busy_flag_tulk(g, YNOR_OP_UNLOCK)) {
            rc = ynor_freeze(p, "Unlock2E", off);
            goto out;
        }
        nor_wr(g, YNOR_AR_OFF, YNOR_V2_ERASE | cmd_addr);
        if (flash_check_busy_flag_erase(g)) {
            rc = ynor_freeze(p, "Erase2", off);
            goto out;
        }
        st = flash_status_read(g);
    }
    // Covers both the first erase and the retry. There is just one retry, so a second locked
    // status is reported as a failure like any other.
    if (st) {
        PXM_ERR(nullptr,
                "Erase of Rflash failed. Drive = %s, part = %s, offset = %llu, len = %llu, pid = %d, AR 0x%x , ST "
                "0x%x, CTR 0x%x LK 0x%x\n",
                g->name, p->name, (unsigned long long)off, (unsigned long long)len, (int)current->pid,
                nor_rd(g, YNOR_AR_OFF), nor_rd(g, YNOR_ST_OFF), nor_rd(g, YNOR_CTR_OFF),
                p->lock_flags[off / p->erase_size]);
        rc = -1;
        goto out;
    }
    rc = 0;
out:
    ynor_unlock(g);
    return rc;
}

/* ---- V1 chip operations -------------------------------------------------------- */

static void v1_select_bank(struct nor_per_gw *g, u32 index)
{
    // Read, change and write back, so the other CTR bits keep their values. The NOR lock must be
    // held, or two threads could undo each other's bank choice.
    u32 ctr = nor_rd(g, YNOR_CTR_OFF);
    nor_wr(g, YNOR_CTR_OFF, index ? (ctr | YNOR_V1_BANK_BIT) : (ctr & ~YNOR_V1_BANK_BIT));
}

// Bank 0 is the resting state: the V1 operations return to it before they release the lock.
static void v1_deselect_bank(struct nor_per_gw *g)
{
    v1_select_bank(g, 0);
}

int ynor_read(struct ynor_flash_partition *p, void *buf, u64 off, u64 len)
{
    struct nor_per_gw *g = p->table->gw;
    u8 *out = (u8 *)buf;
    u64 last_yield = get_cycles();

    int refused = ynor_check_op(p, off, len, "read");
    if (refused)
        return refused;

    u64 pos = off, end = off + len;
    while (pos < end) {
        u64 unit = pos & ~1ull;
        // V1 addresses count words: byte 0x100002 of the bank becomes word 0x80001.
        u32 word = (u32)((p->offset + unit) >> 1);
        int rc = ynor_lock(g);
        if (rc)
            return rc;
        // Selected anew for each word, because the bank was put back and the lock released after
        // the previous one.
        v1_select_bank(g, p->table->index);
        nor_wr(g, YNOR_AR_OFF, YNOR_V1_READ | (word & YNOR_V1_ADDR_MASK));
        (void)nor_rd(g, YNOR_AR_OFF);
        if (flash_check_busy_flag(g, 0)) {
            rc = ynor_freeze(p, "Read", pos);
            // The bank is restored on the timeout path too, and still under the lock, before
            // ynor_unlock() lets the next user in.
            v1_deselect_bank(g);
            ynor_unlock(g);
            return rc;
        }
        u32 da = nor_rd(g, YNOR_DA_OFF);
        v1_deselect_bank(g);
        ynor_unlock(g);

        // V1 returns the word in the lower half of DA: 0x0000BBAA yields AA, then BB.
        u8 bytes[2] = {(u8)da, (u8)(da >> 8)};
        for (u64 b = pos - unit; b < 2 && pos < end; b++, pos++)
            *out++ = bytes[b];
        ynor_maybe_yield(&last_yield);
    }
    return 0;
}

int ynor_program(struct ynor_flash_partition *p, const void *buf, u64 off, u64 len)
{
    struct nor_per_gw *g = p->table->gw;
    const u8 *in = (const u8 *)buf;
    u64 last_yield = get_cycles();

    int refused = ynor_check_op(p, off, len, "write");
    if (refused)
        return refused;
    // Table 0, the hardware partitions, is read-only on V1. The refusal comes before the alignment
    // check and the lock, so even an empty write gets -ENOSYS.
    if (p->table->index == 0) {
        PXM_ERR(nullptr, "Attempting to write into MFG NOR flash. Drive = %s, part = %s, offset = %llu, len = %llu, "
                         "pid = %d\n",
                g->name, p->name, (unsigned long long)off, (unsigned long long)len, (int)current->pid);
        dump_stack();
        return -ENOSYS;
    }
    if ((off | len) % p->table->write_unit)
        return -EINVAL;

    // One command per word with the lock released in between, so another operation can run in the
    // middle of a long write. A zero length skips the loop and returns 0.
    for (u64 i = 0; i < len / 2; i++) {
        u64 rel = off + 2 * i;
        u32 word = (u32)((p->offset + rel) >> 1);
        u32 data = (u32)in[2 * i] | (u32)in[2 * i + 1] << 8;
        int rc = ynor_lock(g);
        if (rc)
            return rc;
        v1_select_bank(g, p->table->index);
        // Data goes in before the command, since the AR write starts the program with whatever DA
        // holds.
        nor_wr(g, YNOR_DA_OFF, data);
        nor_wr(g, YNOR_AR_OFF, YNOR_V1_PROGRAM | (word & YNOR_V1_ADDR_MASK));
        if (flash_check_busy_flag(g, 0)) {
            rc = ynor_freeze(p, "Write", rel);
            v1_deselect_bank(g);
            ynor_unlock(g);
            return rc;
        }
        v1_deselect_bank(g);
        ynor_unlock(g);
        ynor_maybe_yield(&last_yield);
    }
    return 0;
}

int ynor_block_erase(struct ynor_flash_partition *p, u64 off, u64 len)
{
    struct nor_per_gw *g = p->table->gw;
    int rc;

    int refused = ynor_check_op(p, off, len, "erase");
    if (refused)
        return refused;
    // Same rule as in ynor_program(): the hardware table cannot be changed on V1.
    if (p->table->index == 0) {
        PXM_ERR(nullptr, "Attempting to erase MFG NOR flash. Drive = %s, part = %s, offset = %llu, len = %llu, pid = %d\n",
                g->name, p->name, (unsigned long long)off, (unsigned long long)len, (int)current->pid);
        dump_stack();
        return -ENOSYS;
    }

    // Held across the grant and all the block erases, so no other command can come between the
    // grant sequence and the erases that depend on it.
    rc = ynor_lock(g);
    if (rc)
        return rc;
    v1_select_bank(g, p->table->index);

    /* The access grant: the chip takes erases only after this sequence. */
    nor_wr(g, YNOR_AR_OFF, 0);
    nor_wr(g, YNOR_AR_OFF, 0x50000000u);
    nor_wr(g, YNOR_AR_OFF, 0x57000000u);
    udelay(50);
    nor_wr(g, YNOR_AR_OFF, 0);
    nor_wr(g, YNOR_AR_OFF, 0x50000000u);
    if (flash_check_busy_flag(g, 0)) {
        rc = ynor_freeze(p, "Grant", off);
        goto out;
    }

    {
        u64 blk_words = p->erase_size >> 1;
        u64 start = (p->offset + off) >> 1;
        // The length is rounded up to whole blocks: with 0x10000-byte blocks, len 0x18000 gives 2
        // blocks, each 0x8000 words, so w takes two values.
        u64 end = start + ((len + p->erase_size - 1) / p->erase_size) * blk_words;
        for (u64 w = start; w < end; w += blk_words) {
            nor_wr(g, YNOR_AR_OFF, YNOR_V1_ERASE | ((u32)w & YNOR_V1_ADDR_MASK));
            // Polls with a 1 ms sleep between reads, as a block erase is long compared with a word
            // command.
            if (flash_check_busy_flag(g, 1)) {
                // Converts the word distance back to bytes, so the log names the block that timed
                // out and not the start of the request.
                rc = ynor_freeze(p, "Erase", off + ((w - start) << 1));
                goto out;
            }
        }
    }
    rc = 0;
out:
    v1_deselect_bank(g);
    ynor_unlock(g);
    return rc;
}

/* ---- Tables and cards ------------------------------------------------------------ */

/* V1: the bank bit of a table, set under the NOR lock. */
static void v1_set_bank_locked(struct nor_per_gw *g, u32 index)
{
    // A frozen card's registers are left alone. Setup and shutdown pass through here as well, and
    // the freeze mark may date from an earlier load.
    if (ynor_frozen(g->gwid))
        return;
    down(&g->lock);
    v1_select_bank(g, index);
    up(&g->lock);
}

static int ynor_init_one(u32 gwid, u32 index, u32 device)
{
    struct nor_per_gw *g = ynor_card(gwid);
    struct ynor_flash_table *t = &g->tables[index];

    t->ar_off = YNOR_AR_OFF;
    t->da_off = YNOR_DA_OFF;
    // 0 records that the table has no such register; ynor_freeze() relies on this to skip the ST
    // read. The V1 bank switch uses YNOR_CTR_OFF directly, not ctr_off.
    t->st_off = is_v1(device) ? 0 : YNOR_ST_OFF;
    t->ctr_off = is_v1(device) ? 0 : YNOR_CTR_OFF;
    t->write_unit = 2;
    t->read_unit = 2;
    t->addr_unit = 2;
    // Doubles as the V1 bank number and as the test for write protection in ynor_program() and
    // ynor_block_erase().
    t->index = index;
    t->gw = g;

    if (is_v1(device)) {
        v1_set_bank_locked(g, index);
    } else {
        int rc = ynor_alloc_lock_flags(t);
        if (rc)
            return rc;
    }
    // Set last, so a table whose flag allocation failed never counts as initialised.
    t->initialised = 1;
    return 0;
}

static void ynor_cleanup_one(u32 gwid, u32 index, u32 device)
{
    struct nor_per_gw *g = ynor_card(gwid);
    struct ynor_flash_table *t = &g->tables[index];

    if (!is_v1(device))
        ynor_free_lock_flags(t);
    t->initialised = 0;
    // Leaves the bank bit at this table's index, so after table 1 the caller has to put bank 0
    // back itself.
    if (is_v1(device))
        v1_set_bank_locked(g, index);
}

int ynor_init(u32 gwid, void __iomem *bar0, struct pci_dev *pdev)
{
    if (gwid >= YNOR_MAX_GWS || !pdev)
        return -EINVAL;
    u32 device = pdev->device;
    if (!is_v1(device) && !is_v2(device))
        return -EINVAL;

    // Prepares the card record first, since the later steps find the card through it.
    struct nor_per_gw *g = ynor_card_start(gwid, bar0, pdev);
    ynor_fill_hw_geo(g);
    int rc = ynor_init_one(gwid, 0, device);
    if (rc)
        return rc;
    ynor_fill_sw_geo(g);
    rc = ynor_init_one(gwid, 1, device);
    if (rc) {
        // Undoes table 0, whose setup had succeeded, so a failed init does not keep its unlock
        // flags allocated.
        ynor_cleanup_one(gwid, 0, device);
        return rc;
    }
    if (is_v1(device))
        v1_set_bank_locked(g, 0);
    // The ids are mapped only after both tables are complete, so an id cannot lead to a half-built
    // table.
    ynor_init_part_id_to_part_table(g);
    ynor_stats_reset(g);
    return 0;
}

void ynor_shutdown(u32 gwid, struct pci_dev *pdev)
{
    (void)pdev;
    if (gwid >= YNOR_MAX_GWS)
        return;
    struct nor_per_gw *g = ynor_card(gwid);
    // Reverse of the setup order: the id mapping goes before the tables it refers to, and before
    // their unlock flags are freed.
    ynor_clear_part_ids(gwid);
    // Uses the device id saved in the card record, so pdev is not needed here.
    ynor_cleanup_one(gwid, 0, g->device);
    ynor_cleanup_one(gwid, 1, g->device);
    if (is_v1(g->device))
        v1_set_bank_locked(g, 0);
}

/* ---- enor_optimes ------------------------------------------------------------- */

int nor_optime_show(struct vreg *r, char *buf, size_t len)
{
    struct nor_per_gw *g = (struct nor_per_gw *)r->priv;
    int n = 0;

    // Without a card record the file reads as empty.
    if (!g)
        return 0;
    for (int op = YNOR_OP_READ; op <= YNOR_OP_LOCK; op++) {
        const char *name = get_op_string(op);
        n += pxm_scnprintf(buf + n, len - n, "Status cleared for %s operation with in %d secs and more:", name, 8);
        // Each of the eight columns sums 100 one-tick slots: a wait of 250 ticks shows in the
        // third. The ninth number, printed after the loop, counts waits of 800 ticks or more.
        for (int s = 0; s < 8; s++) {
            long long sum = 0;
            for (int i = s * 100; i < (s + 1) * 100; i++)
                sum += (long long)g->hist[op][i];
            n += pxm_scnprintf(buf + n, len - n, " %lld", sum);
        }
        n += pxm_scnprintf(buf + n, len - n, " %lld\n", (long long)g->hist[op][YNOR_HIST_TICKS]);
        const struct ynor_op_stats *s = &g->stats[op];
        // Before the first operation of a kind, its minimum is still all ones and prints as -1
        // through the signed cast.
        n += pxm_scnprintf(buf + n, len - n, "%s status-read-counts Min/Max/Total/Last: %lld/%lld/%lld/%lld\n", name,
                           (long long)s->reads_min, (long long)s->reads_max, (long long)s->reads_total,
                           (long long)s->reads_last);
        n += pxm_scnprintf(buf + n, len - n, "%s tsc Min/Max/Total/Last: %lld/%lld/%lld/%lld\n", name,
                           (long long)s->tsc_min, (long long)s->tsc_max, (long long)s->tsc_total,
                           (long long)s->tsc_last);
    }
    return n;
}
