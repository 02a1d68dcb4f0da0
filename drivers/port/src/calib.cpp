/* PCIe DMA calibration: a known pattern to every working meta slice's SRAM
 * and back through the request ring, timed in CPU cycles. */
#include "calib.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "card_types.h"
#include "chipregs.h"
#include "gw_list.h"
#include "misc_intr.h"
#include "nemi_util.h"
#include "port_api.h"
#include "queues.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/dma.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "kplat/time.h"

// Times one write batch and one read batch between host memory and SRAM and stores the cycle
// counts in the controller. pcie_calib owns the buffers and the interrupt handler and runs
// calib_write before calib_read, which reads back what the write left and needs its checksum. Both
// build their entries with calib_build_entries and hand them to calib_run_batch, which issues
// them, polls the response ring and then waits for the flag that my_handler sets. That flag has to
// be cleared before each batch.
#define DPP_SECTOR 512u
#define CALIB_DBUF_SPAN 65536u
#define RESP_STATUS_ERROR 0x8000u
#define RESP_STATUS_DONE 0x4000u
#define QPROC_INTR_STATUS 0x10110u  /* in the card's register space */

// Subtracts the CRC of each full 512-byte sector from the running value, modulo 65536, so calls
// can be chained over several buffers. From 0xFFFF, a sector CRC of 0x1234 leaves 0xEDCB. A tail
// shorter than a sector is not counted.
void calculate_checksum(const u32 *buf, u16 len, u16 *val)
{
    const u8 *p = (const u8 *)buf;
    u16 v = *val;

    for (u32 off = 0; off + DPP_SECTOR <= len; off += DPP_SECTOR)
        v = (u16)(v - dpp_crc16(0xFFFF, p + off, DPP_SECTOR));
    *val = v;
}

// The flag is atomic because calib_run_batch polls it while this handler may set it.
void my_handler(void *arg)
{
    struct nand_fc *fc = (struct nand_fc *)arg;
    fc->intr_flag.store(1);
}

// Packs the meta slice at bit 60, the opcode at bit 48 and the SRAM address at bit 32. The low
// bits carry a tag, position plus 8 times group, which calib_run_batch decodes from the response:
// position 2 in group 1 gives 10, and 10 >> 3 is group 1 again.
u64 calib_entry_cmd(u32 ms, u32 op, u32 sram_addr, u32 i, u32 n)
{
    u32 group = i / CALIB_GROUP_ENTRIES, pos = i % CALIB_GROUP_ENTRIES;
    u64 w = (u64)(ms & 0xF) << 60 | (u64)(op & 0xFF) << 48 | (u64)(sram_addr & 0xFFFF) << 32;

    // The first entry of a group also carries the byte count of the whole group; a last, partly
    // filled group counts just the entries left.
    if (!pos)
        w |= (u64)std::min(CALIB_GROUP_ENTRIES, n - i) * CALIB_MS_BYTES;
    return w | (pos + 8 * group);
}

// The length goes above the 48 address bits in units of 64 bytes, so 8192 bytes become 128. A
// remainder below 64 would be lost.
u64 calib_entry_addr(dma_addr_t bus, u32 len)
{
    return (bus & 0xFFFFFFFFFFFFull) | (u64)(len / 64) << 48;
}

// One bit per group, rounded up: two groups give 3. An n of zero gives 1, not an empty mask. The
// shift needs fewer than 32 groups.
u32 calib_resp_mask(u32 n)
{
    u32 groups = (n + CALIB_GROUP_ENTRIES - 1) / CALIB_GROUP_ENTRIES;
    return groups ? (1u << groups) - 1 : 1;
}

static s64 usecs_since(const struct plat_timeval *t0)
{
    struct plat_timeval now;
    do_gettimeofday(&now);
    // The microsecond part may be negative and still come out right: from 1 s 900000 to 2 s 100000
    // is 1000000 - 800000 = 200000.
    return (now.tv_sec - t0->tv_sec) * 1000000ll + (now.tv_usec - t0->tv_usec);
}

// The device writes this memory, so each poll has to be a real load that the compiler cannot
// reuse.
static u16 resp_read16(const u8 *p)
{
    return std::atomic_ref<u16>(*(u16 *)p).load();
}

static void resp_advance(struct nand_fc *fc)
{
    // Worked out in 32 bits so that the end of the ring is seen before the offset is cut to 16. An
    // entry size of 0 counts as 2 bytes.
    u32 next = (u32)fc->resp_off + (fc->resp_entry_size ? fc->resp_entry_size : 2);
    if (next >= QUEUE_RING_BYTES) {
        next = 0;
        fc->loop_around++;
    }
    fc->resp_off = (u16)next;
    fc->cur_resp = fc->resp_ring + next;
}

static void drain_err_queue(struct nand_fc *fc, const char *text)
{
    struct err_queue_info info = {};

    // Runs until the insertion pointer equals err_off or the getter returns nonzero. This loop
    // does not move err_off itself.
    while ((u32)fc_reg_read(fc, FCR_errqueueinsertionptr) != fc->err_off) {
        if (nemi_nand_err_queue_get_info(fc, &info, nullptr))
            break;
        PXM_ERR(fc->dbg, "PCIe Calibration: %s, slicea_status 0x%llx, sliceb_status 0x%llx\n", text,
                (unsigned long long)info.status[0], (unsigned long long)info.status[1]);
    }
}

// Returns 0, the issue error, -ETIME or -EINVAL. Error responses and checksum mismatches do not
// end the batch; they are reported through err_seen and mismatch, which the caller must have set
// to 0. Each entry is two 64-bit words, hence n * 16 bytes.
int calib_run_batch(struct nand_fc *fc, const void *ops, u32 n, const struct calib_texts *t, const u16 *dpp_expect,
                    int *mismatch, int *err_seen, u64 *cycles)
{
    u32 mask = calib_resp_mask(n);
    struct plat_timeval t0;
    u64 c0;

    int rc = nemi_nand_nofail_issue_ops(fc, ops, n * 16);
    if (rc)
        return rc;
    do_gettimeofday(&t0);
    c0 = get_cycles();

    while (mask) {
        u16 status = 0;
        // A zero status means that no response has arrived. Many reads are made between two looks
        // at the clock, which keeps the time check out of the fast path.
        for (u32 k = 0; k < CALIB_POLL_READS && !status; k++)
            status = resp_read16(fc->cur_resp);
        if (!status) {
            if (usecs_since(&t0) > CALIB_PHASE_USECS) {
                PXM_ERR(fc->dbg, "PCIe Calibration: %s, metatag 0x%x, resp_mask 0x%x, no_of_ms %d\n", t->timeout,
                        0xFFFFFFFFu, mask, (int)std::popcount(fc->working_meta_mask));
                return -ETIME;
            }
            cond_resched();
            continue;
        }
        // The checksum must be fetched before resp_advance moves cur_resp to the next entry.
        u16 csum = fc->resp_entry_size >= 4 ? resp_read16(fc->cur_resp + 2) : 0;
        // Zeroing the consumed status keeps it from passing for a new response when the ring comes
        // round again.
        std::atomic_ref<u16>(*(u16 *)fc->cur_resp).store(0);
        resp_advance(fc);

        if (status & RESP_STATUS_ERROR) {
            drain_err_queue(fc, t->err);
            *err_seen = 1;
        }
        if (status & RESP_STATUS_DONE) {
            u32 group = (status >> 3) & 0x1FF;
            // The range test comes first because a shift by 32 or more is undefined. A bit that is
            // already clear means a group that was not issued or has answered before. Status
            // 0x4008 is group 1.
            if (group >= 32 || !(mask & (1u << group))) {
                PXM_ERR(fc->dbg, "PCIe Calibration: %s, metatag 0x%x, resp_mask 0x%x, no_of_ms %d\n",
                        t->unexpected, (u32)(status & 0xFFF), mask, (int)std::popcount(fc->working_meta_mask));
                return -EINVAL;
            }
            if (dpp_expect && csum != *dpp_expect) {
                PXM_ERR(fc->dbg, "Checksum doesnt seem to  match for Calib.Expected 0x%x, Found 0x%x\n",
                        (u32)*dpp_expect, (u32)csum);
                *mismatch = 1;
            }
            mask &= ~(1u << group);
        }
    }
    *cycles = get_cycles() - c0;

    /* A lost interrupt must not hang complete init. */
    do_gettimeofday(&t0);
    // This wait gets a fresh time limit and is not part of the measured cycles.
    while (!fc->intr_flag.load()) {
        if (usecs_since(&t0) > CALIB_PHASE_USECS) {
            PXM_ERR(fc->dbg, "PCIe Calibration: %s, metatag 0x%x, resp_mask 0x%x, no_of_ms %d\n", t->timeout,
                    0xFFFFFFFFu, 0u, (int)std::popcount(fc->working_meta_mask));
            return -ETIME;
        }
        cond_resched();
    }
    if (*err_seen)
        fc_reg_write(fc, FCR_errqueueremovalpointer, fc->err_off);
    // The controller learns the new removal offset only after all groups have answered and the
    // interrupt has come.
    fc_reg_write(fc, FCR_responsequeueremovalpointer, fc->resp_off);
    writeq(1, (u8 __iomem *)fc->card->csr + QPROC_INTR_STATUS);
    return 0;
}

// Buffer pieces follow the entry index, not the meta slice number: a mask of 0b101 sends meta
// slices 0 and 2 with pieces 0 and 1. Returns the number of entries, two words each in ops.
u32 calib_build_entries(struct nand_fc *fc, u64 *ops, u32 op, u32 sram_addr, dma_addr_t bus, u32 len)
{
    u32 n = 0, ms[NAND_MAX_META_SLICES];

    /* The 128-byte buffer and the 64 KB span hold eight entries. */
    for (u32 m = 0; m < NAND_MAX_META_SLICES; m++)
        if (fc->working_meta_mask & (1ull << m))
            ms[n++] = m;
    for (u32 i = 0; i < n; i++) {
        ops[2 * i] = calib_entry_cmd(ms[i], op, sram_addr, i, n);
        ops[2 * i + 1] = calib_entry_addr(bus + (dma_addr_t)i * len, len);
    }
    return n;
}

static u32 calib_dbuf_len(void)
{
    // The extra bytes leave room to move the start up to a 64-byte or packet boundary and still
    // have the full span. A packet size of 128 gives 65664.
    return (u32)std::max<s32>(pcie_pkt_size, 64) + CALIB_DBUF_SPAN;
}

static void calib_nomem(struct nand_fc *fc, size_t len, const char *what)
{
    PXM_ERR(fc->dbg, "Memory allocation of %zu failed for %s\n", len, what);
}

// State carried from the write to the read. Both map the same dbuf, one after the other and in
// opposite directions, and rebuild ops; expect is set by the write and compared by the read.
struct calib_ctx {
    struct nand_fc *fc;
    struct device *dev;
    u8 *dbuf;
    u32 dbuf_len;
    u64 *ops;
    u16 expect;
};

static int calib_write(struct calib_ctx *c)
{
    static const struct calib_texts texts = {"did not get a response in calib_write",
                                             "Unexpected response, got response for the metatag",
                                             "SRAM Write Failed"};
    struct nand_fc *fc = c->fc;
    u32 op = fc->card->is_v2 ? 0x49 : 0x4B;
    int mismatch = 0, err_seen = 0;
    u64 cycles = 0;

    dma_addr_t bus = dma_map_single(c->dev, c->dbuf, c->dbuf_len, DMA_TO_DEVICE);
    if (dma_mapping_error(c->dev, bus)) {
        calib_nomem(fc, c->dbuf_len, "Dram BUS Buffer in calib_write");
        return -ENOMEM;
    }
    dma_addr_t abus = (bus + 63) & ~(dma_addr_t)63;
    // The CPU pointer moves by the same distance as the bus address, so the checksum covers the
    // very bytes the device fetches. Bus 0x1010 goes up to 0x1040, and host to dbuf + 0x30.
    const u8 *host = c->dbuf + (abus - bus);

    u32 n = calib_build_entries(fc, c->ops, op, 0, abus, CALIB_MS_BYTES);
    c->expect = 0xFFFF;
    for (u32 i = 0; i < n; i++)
        calculate_checksum((const u32 *)(host + i * CALIB_MS_BYTES), CALIB_MS_BYTES, &c->expect);

    int rc = calib_run_batch(fc, c->ops, n, &texts, nullptr, &mismatch, &err_seen, &cycles);
    // A run with error responses keeps the former cycle count, though it still returns 0.
    if (!rc && !err_seen)
        fc->calib_write_cycles = cycles;
    dma_unmap_single(c->dev, bus, c->dbuf_len, DMA_TO_DEVICE);
    return rc;
}

static int calib_read(struct calib_ctx *c, u8 key)
{
    static const struct calib_texts texts = {"did not get a response in calib_read",
                                             "Unexpected response, got a response for the metatag",
                                             "SRAM Read Failed"};
    struct nand_fc *fc = c->fc;
    u32 op = fc->card->is_v2 ? 0x09 : 0x0B;
    // At least 1, as the value is used as a divisor below.
    u32 pkt = (u32)std::max<s32>(pcie_pkt_size, 1);
    int mismatch = 0, err_seen = 0;
    u64 cycles = 0;

    // The write batch left the flag set; without this the read would not wait for its own
    // interrupt.
    fc->intr_flag.store(0);
    dma_addr_t bus = dma_map_single(c->dev, c->dbuf, c->dbuf_len, DMA_FROM_DEVICE);
    if (dma_mapping_error(c->dev, bus)) {
        calib_nomem(fc, c->dbuf_len, "Dram Dma Buffer in calib_read");
        return -ENOMEM;
    }
    // Division rounds up for packet sizes that are not a power of two as well: bus 0x1010 with 128
    // gives 0x1080.
    dma_addr_t abus = (bus + pkt - 1) / pkt * pkt;

    u32 n = calib_build_entries(fc, c->ops, op, 0, abus, CALIB_MS_BYTES);
    const u16 *check = fc->card->is_v2 && fc->dpp_enabled ? &c->expect : nullptr;
    int rc = calib_run_batch(fc, c->ops, n, &texts, check, &mismatch, &err_seen, &cycles);
    if (!rc && !err_seen)
        fc->calib_read_cycles = cycles;
    dma_unmap_single(c->dev, bus, c->dbuf_len, DMA_FROM_DEVICE);
    // A mismatch becomes an error here, after the buffer has been unmapped.
    if (!rc && mismatch) {
        PXM_ERR(fc->dbg, "Failure checksum key val 0x%hx\n", (unsigned short)key);
        rc = -EINVAL;
    }
    return rc;
}

int pcie_calib(struct nand_fc *fc)
{
    struct nand_st *st = fc->card;
    struct calib_ctx c = {};

    c.fc = fc;
    c.dev = &st->pdev->dev;
    c.dbuf_len = calib_dbuf_len();
    c.ops = (u64 *)kzalloc(CALIB_OPBUF_BYTES, GFP_KERNEL);
    if (!c.ops) {
        calib_nomem(fc, CALIB_OPBUF_BYTES, "Request Queue Buffer");
        return -ENOMEM;
    }
    c.dbuf = (u8 *)nemi_kzalloc_aligned(c.dbuf_len, GFP_KERNEL);
    if (!c.dbuf) {
        calib_nomem(fc, c.dbuf_len, "Dma Buffer");
        kfree(c.ops);
        return -ENOMEM;
    }
    // The low byte of the cycle counter makes the fill pattern vary between runs.
    u8 key = (u8)get_cycles();
    memset(c.dbuf, key, c.dbuf_len);

    st->calib_intr.handler = my_handler;
    st->calib_intr.arg = fc;
    // Registered before the first batch is issued, since calib_run_batch fails with -ETIME if the
    // handler has not set the flag in time.
    nemi_nand_register_interrupt_handlers(st, &st->calib_intr);
    dpp_utils_init();
    fc->intr_flag.store(0);

    int rc = calib_write(&c);
    if (!rc)
        rc = calib_read(&c, key);

    nemi_nand_unregister_interrupt_handlers(st);
    nemi_kfree_aligned(c.dbuf);
    kfree(c.ops);
    return rc;
}
