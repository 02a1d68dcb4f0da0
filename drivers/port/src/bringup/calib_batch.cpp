/* One batch of DMA entries through a controller's request ring, collected
 * by polling the response ring: what the PCIe calibration and the SRAM
 * clearing of both generations share. */
#include "port/src/bringup/calib.h"

#include <atomic>

#include "port/src/regs/chipregs.h"
#include "port/src/io/misc_intr.h"
#include "port/src/module/port_services.h"
#include "port/src/io/queues.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/sched.h"
#include "kplat/time.h"

#define RESP_STATUS_ERROR 0x8000u
#define RESP_STATUS_DONE 0x4000u
#define QPROC_INTR_STATUS 0x10110u  /* in the card's register space */

// An atomic store, because calib_run_batch spins on the flag from another context. That function
// waits for the flag but does not clear it.
void my_handler(void *arg)
{
    struct nand_fc *fc = (struct nand_fc *)arg;
    fc->intr_flag.store(1);
}

// Keeps the low 48 bits of bus and drops a length remainder below 64 bytes: len 8192 gives 128, so
// the top 16 bits hold 0x0080.
u64 calib_entry_addr(dma_addr_t bus, u32 len)
{
    return (bus & 0xFFFFFFFFFFFFull) | (u64)(len / 64) << 48;
}

// Rounds up to whole groups: n = 6 gives (6 + 3) / 4 = 2 groups and the mask 0x3.
u32 calib_resp_mask(u32 n)
{
    u32 groups = (n + CALIB_GROUP_ENTRIES - 1) / CALIB_GROUP_ENTRIES;
    return groups ? (1u << groups) - 1 : 1;
}

static s64 usecs_since(const struct plat_timeval *t0)
{
    struct plat_timeval now;
    do_gettimeofday(&now);
    return (now.tv_sec - t0->tv_sec) * 1000000ll + (now.tv_usec - t0->tv_usec);
}

// The atomic load makes each poll reread memory the card writes, and keeps the checksum read
// behind the status read.
static u16 resp_read16(const u8 *p)
{
    return std::atomic_ref<u16>(*(u16 *)p).load();
}

// Steps to the next entry, taking an entry size of 0 as 2 bytes, and starts again at 0 when the
// ring's end is reached.
static void resp_advance(struct nand_fc *fc)
{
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

    while ((u32)fc_reg_read(fc, FCR_errqueueinsertionptr) != fc->err_off) {
        if (nemi_nand_err_queue_get_info(fc, &info, nullptr))
            break;
        PXM_ERR(fc->dbg, "PCIe Calibration: %s, slicea_status 0x%llx, sliceb_status 0x%llx\n", text,
                (unsigned long long)info.status[0], (unsigned long long)info.status[1]);
    }
}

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
        for (u32 k = 0; k < CALIB_POLL_READS && !status; k++)
            status = resp_read16(fc->cur_resp);
        if (!status) {
            if (usecs_since(&t0) > CALIB_PHASE_USECS) {
                PXM_ERR(fc->dbg, "PCIe Calibration: %s, metatag 0x%x, resp_mask 0x%x, no_of_ms %d\n", t->timeout,
                        0xFFFFFFFFu, mask, (int)n);
                return -ETIME;
            }
            cond_resched();
            continue;
        }
        // Fetched before the slot is given up. Entries shorter than 4 bytes carry no checksum
        // word, so 0 stands in.
        u16 csum = fc->resp_entry_size >= 4 ? resp_read16(fc->cur_resp + 2) : 0;
        // A zero status means an empty slot. Without this the old status would pass for a new
        // response once the ring comes round.
        std::atomic_ref<u16>(*(u16 *)fc->cur_resp).store(0);
        resp_advance(fc);

        // An error clears no mask bit: the group's completion is still awaited, and it may arrive
        // in this same status word.
        if (status & RESP_STATUS_ERROR) {
            drain_err_queue(fc, t->err);
            *err_seen = 1;
        }
        if (status & RESP_STATUS_DONE) {
            u32 group = (status >> 3) & 0x1FF;
            // Status 0x4008 gives group 1. The range test comes first because shifting a u32 by 32
            // or more is undefined; the mask test catches a group outside the batch or one
            // completed twice.
            if (group >= 32 || !(mask & (1u << group))) {
                PXM_ERR(fc->dbg, "PCIe Calibration: %s, metatag 0x%x, resp_mask 0x%x, no_of_ms %d\n",
                        t->unexpected, (u32)(status & 0xFFF), mask, (int)n);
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
    while (!fc->intr_flag.load()) {
        if (usecs_since(&t0) > CALIB_PHASE_USECS) {
            PXM_ERR(fc->dbg, "PCIe Calibration: %s, metatag 0x%x, resp_mask 0x%x, no_of_ms %d\n", t->timeout,
                    0xFFFFFFFFu, 0u, (int)n);
            return -ETIME;
        }
        cond_resched();
    }
    // The removal registers are written once per batch, after the last response. The early error
    // returns leave them and the interrupt status untouched.
    if (*err_seen)
        fc_reg_write(fc, FCR_errqueueremovalpointer, fc->err_off);
    fc_reg_write(fc, FCR_responsequeueremovalpointer, fc->resp_off);
    writeq(1, (u8 __iomem *)fc->card->csr + QPROC_INTR_STATUS);
    return 0;
}
