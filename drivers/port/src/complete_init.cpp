/*
 * Brings a card into service, answers its interrupt when the default handler is installed, and
 * takes it down again. chip_complete_init sets up each present controller, hooks the card's
 * interrupt, calibrates the controllers that remain and sums them into card-wide totals. The bits
 * of fc_mask are the shared record of which controllers are alive: a failing controller clears its
 * own bit, and later loops skip it. Interrupt service drains the response and error rings into the
 * log. chip_shutdown runs in roughly the reverse order, starting with the interrupt and ending
 * with the card structure itself.
 */
#include "complete_init.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "busif/htgw.h"
#include "calib.h"
#include "chip_init.h"
#include "chipregs.h"
#include "diagnostic/nemi_malloc.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "gw_list.h"
#include "kplat/atomic.h"
#include "kplat/io.h"
#include "kplat/time.h"
#include "misc_intr.h"
#include "nand_regs.h"
#include "port/enor/enor.h"
#include "port_api.h"
#include "port_mod.h"
#include "pseudo_regs.h"
#include "queues.h"
#include "sram.h"

namespace {

constexpr u32 REG_QPROC_INTR = 0x10110;   /* queue-process interrupt status */
constexpr u32 REG_GLOBAL_STATUS = 0x8040;
// DPP_ENABLE includes DPP_BIT. If the register keeps what was written, a later init finds the bit
// set and does not refuse because of traffic that ran with DPP on.
constexpr u64 DPP_BIT = 0x100;
constexpr u64 DPP_ENABLE = 0x101;

/* Room for the set's entries, never below the record's own size. */
size_t pseudo_table_bytes(size_t want, int entries)
{
    // With want 4096 and 100 entries of 48 bytes the result is 4800; with 50 such entries it stays
    // 4096.
    return std::max(want, (size_t)entries * sizeof(struct vreg));
}

// Divides by max_fc, not num_fc, so a controller's slices keep their place in the card-wide
// numbering however many controllers there are. 16 slices and max_fc 2 give 8, and controller 1
// starts at slice 8. A zero max_fc yields the undivided count instead of a division by zero.
u32 slices_per_fc(const struct nand_st *st)
{
    return st->max_fc ? st->slices / st->max_fc : st->slices;
}

u32 metas_per_fc(const struct nand_st *st)
{
    return st->max_fc ? st->meta_slices / st->max_fc : st->meta_slices;
}

// Also runs on the failure path before the table was allocated; kfree accepts null. The cleanup
// comes before the free so that it can still reach the table, and the pointer is cleared so that a
// second pass does not free it twice.
void drop_pseudo_regs(struct nand_fc *fc)
{
    cleanup_fc_pseudo_regs(fc);
    kfree(fc->pseudo_regs_mem);
    fc->pseudo_regs_mem = nullptr;
}

void drop_queues(struct nand_fc *fc)
{
    // Init can fail in the pool allocation, before the queue configuration has run, so the
    // configuration is undone only if opq is set. The pool is released either way.
    if (fc->opq)
        cleanup_queue_config(fc);
    init_queue_free_pool(fc);
}

/* Step 3 of complete init for one controller. On failure everything it set
 * up is undone and stage 1 has run. */
int init_one_controller(struct nand_st *st, struct nand_fc *fc)
{
    int rc;

    // Provisional choice: the first controller to get here. chip_complete_init picks again from
    // fc_mask once it knows which controllers survived.
    if (!st->primary_fc)
        st->primary_fc = fc;

    rc = init_queue_alloc_pool(fc);
    if (rc) {
        PXM_ERR(fc->dbg, "FC: Controller queue data allocation failed. rc=%d\n", rc);
        goto fail;
    }
    rc = init_queue_config(fc);
    if (rc) {
        PXM_ERR(fc->dbg, "FC: Controller %u queue initialization failed. rc=%d\n", (unsigned)fc->index, rc);
        goto fail;
    }

    fc->dpp_enabled = 0;
    if (st->is_v2) {
        u64 dpp = fc_reg_read(fc, FCR_DmaReadParityDetection);
        u64 reqp = fc_reg_read(fc, FCR_operationqueueinsertionptr);
        // DPP can be switched on only before any traffic. A non-zero insertion pointer or response
        // offset shows that entries have already moved, so with the bit clear and reqp at 8 the
        // init ends in -ENOSYS. If the bit is already set, earlier traffic does not matter.
        if (!(dpp & DPP_BIT) && (reqp || fc->resp_off)) {
            PXM_ERR(fc->dbg,
                    "DPP cant be enabled in this HW state(Some IOs have happened without DPP) REQP %u, RESPQ %u, DPP "
                    "0x%x. Please Reboot the system to enable dpp\n",
                    (unsigned)reqp, (unsigned)fc->resp_off, (unsigned)dpp);
            rc = -ENOSYS;
            goto fail;
        }
        fc->dpp_enabled = 1;
        fc_reg_write(fc, FCR_DmaReadParityDetection, DPP_ENABLE);
    }
    // A response is a 2-byte word; with DPP a 2-byte check-sum follows it. consume_responses steps
    // through the ring by this size, so it must match what the hardware writes.
    fc->resp_entry_size = fc->dpp_enabled ? 4 : 2;

    // The record sits in the card structure, so the registration stays valid after this function
    // returns. A second controller stores the same values again.
    st->default_intr.handler = default_isr;
    st->default_intr.arg = st;
    nemi_nand_register_interrupt_handlers(st, &st->default_intr);

    if (st->is_v2)
        fc_reg_write(fc, FCR_respqueueintrenable, 1);
    // The card's window gets this write for whichever controller is being set up; controller 1
    // gets it in its own window as well.
    writel(1, (u8 __iomem *)st->csr + REG_QPROC_INTR);
    if (fc->index == 1)
        writel(1, (u8 __iomem *)fc->csr + REG_QPROC_INTR);

    {
        // The extra block limits the scope of bytes: C++ rejects a goto that jumps past an
        // initialised variable into its scope, and earlier errors jump to fail.
        size_t bytes = pseudo_table_bytes(FC_PSEUDO_TABLE_BYTES, FC_PSEUDO_REGS);
        fc->pseudo_regs_mem = (struct vreg *)kzalloc(bytes, GFP_KERNEL);
        if (!fc->pseudo_regs_mem) {
            PXM_ERR(fc->dbg, "Memory allocation of %zu failed for %s\n", (size_t)FC_PSEUDO_TABLE_BYTES,
                    "fc->pseudo_regs");
            rc = -ENOMEM;
            goto fail;
        }
    }
    fc->pseudo_regs = init_fc_pseudo_regs(fc, fc->csr, fc->dbg, fc->pseudo_regs_mem, st->is_v2);
    if (!fc->pseudo_regs) {
        PXM_ERR(fc->dbg, "Initialization of FC %d Pseudo Regs failed\n", (int)fc->index);
        rc = -EINVAL;
        goto fail;
    }
    return 0;

// Reached from any step, so the helpers have to cope with parts that were never set up. Clearing
// the bit hides the controller from later loops: for index 1 a mask of 0b11 becomes 0b01.
fail:
    drop_pseudo_regs(fc);
    drop_queues(fc);
    st->fc_mask &= ~(1u << fc->index);
    cleanup_one_controller_stage1(fc);
    return rc;
}

// Clears the bit as it goes, which is fine inside the callers' loops because they test the mask
// afresh for each index.
void drop_controller(struct nand_st *st, struct nand_fc *fc)
{
    cleanup_one_controller_stage2(fc);
    st->fc_mask &= ~(1u << fc->index);
}

bool fc_present(const struct nand_st *st, int i)
{
    return st->fc_mask & (1u << i);
}

// Rebuilds the card's totals from the surviving controllers. The sums start from zero, so a
// repeated call does not count a controller twice. With 8 slices per controller, a working mask of
// 0x0F on controller 1 lands in the card mask as 0x0F00.
void sum_card(struct nand_st *st)
{
    u32 spf = slices_per_fc(st), mpf = metas_per_fc(st);

    st->total_bytes = 0;
    st->working_slice_mask = 0;
    st->working_meta_mask = 0;
    for (int c = 0; c < st->num_fc; c++) {
        if (!fc_present(st, c))
            continue;
        struct nand_fc *fc = &st->fc[c];
        st->total_bytes += fc->capacity;
        st->working_slice_mask |= fc->working_mask << (c * spf);
        st->working_meta_mask |= fc->working_meta_mask << (c * mpf);
        /* The tables keep 512 bytes per card-wide slice, whatever the
         * controller's channel and subchannel counts; a lone controller
         * carries every slice of the card. */
        size_t at = std::min((size_t)c * spf * NAND_DIEID_PER_SLICE, sizeof(st->dieid_current));
        // The offset is already capped at the table size, so this subtraction cannot wrap; an
        // offset at the end gives a length of 0. Both copies use limits taken from dieid_current,
        // so dieid_persist must be at least as large.
        size_t len = std::min((size_t)fc->slices * NAND_DIEID_PER_SLICE, sizeof(st->dieid_current) - at);
        memcpy(st->dieid_current + at, fc->dieid_current, len);
        memcpy(st->dieid_persist + at, fc->dieid_persist, len);
    }
}

u64 now_usecs()
{
    struct plat_timeval tv;
    do_gettimeofday(&tv);
    // The cast comes before the multiplication so that it is done in 64 bits. 2 s and 5 us give
    // 2000005.
    return (u64)tv.tv_sec * 1000000ull + (u64)tv.tv_usec;
}

} // namespace

// Returns 0 without calling anything if no callback is registered or the card is not ready, so a
// card running with fewer controllers than it has is not announced.
int chip_call_init_callback(struct nand_st *st)
{
    if (!init_callback || !st->ready)
        return 0;
    return init_callback(st->gw_id, st, init_callback_data);
}

// Returns 0 as long as one controller survives and the card's table is built, even if others
// failed; their errors are then only in the log. rc keeps the latest failure and is returned when
// no controller is left.
int chip_complete_init(u64 bus_priv, u32 lock)
{
    struct nand_st *st = find_gateway_by_priv(bus_priv);
    int rc = 0;

    if (!st) {
        PXM_ERR(nullptr, "Shutdown failed. NULL ptr received as argument for gateway 0x%llx\n",
                (unsigned long long)bus_priv);
        return -ENOENT;
    }
    st->primary_fc = nullptr;
    if (!st->num_fc)
        return -ENODEV;

    for (int c = 0; c < st->num_fc; c++) {
        if (!fc_present(st, c))
            continue;
        int r = init_one_controller(st, &st->fc[c]);
        if (r)
            rc = r;
    }

    // Hooked after the queues exist, because the handler walks the rings. If hooking fails, the
    // remaining controllers are dropped, the mask becomes empty and hrc is returned below.
    int hrc = gw_set_isr_priv(st->gw_id, st, (int)lock);
    if (hrc) {
        rc = hrc;
        for (int c = 0; c < st->num_fc; c++)
            if (fc_present(st, c))
                drop_controller(st, &st->fc[c]);
    } else {
        bool failed = false;
        for (int c = 0; c < st->num_fc; c++) {
            if (!fc_present(st, c))
                continue;
            struct nand_fc *fc = &st->fc[c];
            int r = pcie_calib(fc);
            if (r) {
                // A calibration failure skips the SRAM step, and r carries either error to the
                // common drop below.
                PXM_ERR(fc->dbg, "PCIe Calibration failed. Return val %d\n", r);
            } else if (st->is_v2) {
                r = sram_init(fc);
                if (r)
                    PXM_ERR(fc->dbg, "Zeroing of SRAM failed. rc=%d\n", r);
            }
            if (r) {
                rc = r;
                failed = true;
                drop_controller(st, fc);
            }
        }
        /* The card keeps its interrupt while any controller is left. */
        if (failed && !st->fc_mask)
            gw_set_isr_priv(st->gw_id, nullptr, (int)lock);
        else if (st->fc_mask)
            nemi_nand_register_interrupt_handlers(st, &st->default_intr);
    }

    // Past this point the mask must be non-zero: countr_zero of an empty mask gives the full bit
    // width, an index far outside st->fc. A mask of 0b10 selects controller 1.
    if (!st->fc_mask)
        return rc ? rc : -ENODEV;

    /* The reference controller is the first one left. */
    st->primary_fc = &st->fc[std::countr_zero(st->fc_mask)];
    sum_card(st);

    size_t bytes = pseudo_table_bytes(GW_PSEUDO_TABLE_BYTES, GW_PSEUDO_REGS);
    st->gw_pseudoregs = (struct vreg *)kzalloc(bytes, GFP_KERNEL);
    if (!st->gw_pseudoregs) {
        PXM_ERR(st->dbg, "Memory allocation of %zu failed for %s\n", (size_t)GW_PSEUDO_TABLE_BYTES, "gw_pseudoregs");
        return -ENOMEM;
    }
    st->gw_pseudo_regs = init_gw_pseudo_regs(st, st->dbg, st->gw_pseudoregs, st->is_v2);
    if (!st->gw_pseudo_regs) {
        PXM_ERR(st->dbg, "Initilization of drive Pseudo Regs failed\n");
        // Cleared after the free so that chip_shutdown, which also frees this pointer, finds null.
        kfree(st->gw_pseudoregs);
        st->gw_pseudoregs = nullptr;
        return -EINVAL;
    }

    // The card is ready only at full strength. With num_fc 2 and mask 0b01 it stays not ready and
    // the callback is skipped, yet init still completes and returns 0.
    if (!st->hw_error_state && std::popcount(st->fc_mask) == st->num_fc)
        st->ready = 1;
    chip_call_init_callback(st);

    st->complete_init_time = now_usecs();
    st->complete_init_done = 1;
    return 0;
}

/* ---- Interrupt service without a scheduler -------------------------------- */

namespace {

u16 ring_u16(const u8 *p)
{
    // The hardware fills the ring behind the compiler's back, so READ_ONCE forces real loads. Low
    // byte first: bytes 0x05, 0x10 give 0x1005.
    return (u16)(READ_ONCE(p[0]) | (READ_ONCE(p[1]) << 8));
}

void dump_registers(struct nand_st *st, struct nand_fc *fc)
{
    bool v2 = st->is_v2;
    struct {
        const char *name;
        u64 v;
    } regs[] = {
        {"0x00900", v2 ? fc_reg_read(fc, FCR_BoardId) : 0},
        {"0x00F00", v2 ? fc_reg_read(fc, FCR_MiscIntrStatus) : 0},
        {"0x10010", fc_reg_read(fc, FCR_operationqueueinsertionptr)},
        {"0x10020", fc_reg_read(fc, FCR_operationqueueremovalpointer)},
        {"0x10050", fc_reg_read(fc, FCR_responsequeueinsertionptr)},
        {"0x10060", fc_reg_read(fc, FCR_responsequeueremovalpointer)},
        {"0x10090", fc_reg_read(fc, FCR_errqueueinsertionptr)},
        {"0x100A0", fc_reg_read(fc, FCR_errqueueremovalpointer)},
        {"0x10110", fc_reg_read(fc, FCR_queueprocessintrstatus)},
        {"0x40000", v2 ? fc_reg_read(fc, FCR_IntrRequsted) : 0},
        {"0x40010", v2 ? fc_reg_read(fc, FCR_IntrAcked) : 0},
        {"0x40020", v2 ? fc_reg_read(fc, FCR_IntrSummaryWrites) : 0},
        {"0x70200", fc_reg_read(fc, FCR_gatewaydiagread)},
        {"0x70900", fc_reg_read(fc, FCR_gatewayrtlrev)},
    };
    char line[768];
    int n = snprintf(line, sizeof(line), "SN %s: CRITICAL. Drive '%s' : ctrlr %d, ", st->serial, st->name,
                     (int)fc->index);
    // snprintf returns the length it wanted, so n can pass the end of the buffer; the test stops
    // the loop before the remaining size would go negative. The 14 registers take about 420
    // characters, which leaves room for the names in front.
    for (size_t i = 0; i < sizeof(regs) / sizeof(regs[0]) && n < (int)sizeof(line); i++)
        n += snprintf(line + n, sizeof(line) - n, "%s%s = 0x%016llx", i ? ", " : "", regs[i].name,
                      (unsigned long long)regs[i].v);
    PXM_ERR(st->dbg, "%s\n", line);
}

/* Consumes response words up to the first zero one; true when any was. */
bool consume_responses(struct nand_st *st, struct nand_fc *fc)
{
    // An entry size not yet set falls back to 2, which also keeps the loop bound from dividing by
    // zero.
    u32 size = fc->resp_entry_size ? fc->resp_entry_size : 2;

    // Equal pointers mean an empty ring. Once they differ the result is true, and default_isr_run
    // then acknowledges the interrupt.
    if (fc_reg_read(fc, FCR_responsequeueinsertionptr) == fc->resp_off)
        return false;
    // At most one lap, so the handler ends even if the hardware keeps adding responses.
    for (u32 n = 0; n < QUEUE_RING_BYTES / size; n++) {
        u8 *p = fc->resp_ring + fc->resp_off;
        u16 w = ring_u16(p);
        if (!w)
            break;
        u16 sum = size >= 4 ? ring_u16(p + 2) : 0;
        // A zero word marks a free slot. Without clearing it, the next lap would take the old
        // response for a new one. The check-sum was read just before.
        WRITE_ONCE(p[0], 0);
        WRITE_ONCE(p[1], 0);
        // The last entry of the ring wraps to offset 0, and that is when loop_around counts a lap.
        fc->resp_off = (u16)((fc->resp_off + size) % QUEUE_RING_BYTES);
        if (!fc->resp_off)
            fc->loop_around++;
        // The fields are masked but not shifted: 0x3005 prints as tag 5, misc 4096, error-code
        // 8192.
        PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' : ctrlr %d, tag %u, misc %u, error-code %u, check-sum %u\n",
                st->serial, st->name, (int)fc->index, (unsigned)(w & 0xFFF), (unsigned)(w & 0x1000),
                (unsigned)(w & 0xE000), (unsigned)sum);
    }
    // Written once, after the slots have been cleared, so the hardware does not get a slot back
    // while it still holds an old word.
    fc_reg_write(fc, FCR_responsequeueremovalpointer, fc->resp_off);
    return true;
}

/* 0, or ERRQ_FROZEN when the decoder froze the card. */
int consume_errors(struct nand_st *st, struct nand_fc *fc)
{
    if (fc_reg_read(fc, FCR_errqueueinsertionptr) == fc->err_off)
        return 0;
    for (u32 n = 0; n < ERR_ENTRIES; n++) {
        struct err_queue_info info;
        u32 frozen = 0;
        // Cleared on each pass so that nothing from the previous entry shows up in the next log
        // line.
        memset(&info, 0, sizeof(info));
        int rc = nemi_nand_err_queue_get_info_nopark(fc, &info, &frozen);
        if (rc == ERRQ_FROZEN || frozen) {
            /* The decoder has logged the frozen state. */
            WRITE_ONCE(fc->freeze, 1u);
            return ERRQ_FROZEN;
        }
        // Any other non-zero result ends the drain. err_off is not advanced in this function; the
        // value written below is the one the decoder leaves behind.
        if (rc)
            break;
        PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' : ctrlr %d, tag %u, is-esr %u, resp-type %u\n", st->serial,
                st->name, (int)fc->index, (unsigned)info.tag, (unsigned)info.no_esr, (unsigned)info.resp_type);
    }
    fc_reg_write(fc, FCR_errqueueremovalpointer, fc->err_off);
    return 0;
}

void dump_global_status(struct nand_st *st, struct nand_fc *fc)
{
    u32 vals[NAND_MAX_SLICES] = {};
    u32 addr = REG_GLOBAL_STATUS;

    // Cards before version 2 take the slice mask in the top byte of the address: a mask of 0x0F
    // gives 0x0F008040. Version 2 passes it as an argument alone.
    if (!st->is_v2)
        addr |= (u32)(fc->working_mask << 24);
    direct_read_all(fc, addr, fc->working_mask, vals);
    for (u32 s = 0; s < NAND_MAX_SLICES; s++)
        if (fc->working_mask & (1ull << s))
            PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' : ctrlr %d, slice %u, global-status 0x%08x\n", st->serial,
                    st->name, (int)fc->index, s, vals[s]);
}

} // namespace

// Logs the state of each present controller and drains its queues. A frozen controller ends the
// run with -EIO at once, so later controllers are not visited and the acknowledge below is not
// written.
int default_isr_run(struct nand_st *st)
{
    bool ack = false;

    for (int c = 0; c < st->num_fc; c++) {
        if (!fc_present(st, c))
            continue;
        struct nand_fc *fc = &st->fc[c];
        dump_registers(st, fc);
        if (consume_responses(st, fc))
            ack = true;
        /* Parking here would hold the card's interrupt and free_irq for
         * good: stay frozen, return instead. */
        if (consume_errors(st, fc))
            return -EIO;
        dump_global_status(st, fc);
    }
    if (ack)
        writel(1, (u8 __iomem *)st->csr + REG_QPROC_INTR);
    PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' : ctrlr %d : Not enabling interrupt !!\n", st->serial, st->name,
            (int)st->num_fc);
    return 0;
}

void default_isr(void *card)
{
    default_isr_run((struct nand_st *)card);
}

/* ---- Shutdown -------------------------------------------------------------- */

void cleanup_one_controller_stage2(struct nand_fc *fc)
{
    // The register writes here need the card's window, so this has to run before chip_shutdown
    // unmaps it.
    drop_pseudo_regs(fc);
    drop_queues(fc);
    fc_reg_write(fc, FCR_dimmreset, 0);
    cleanup_one_controller_stage1(fc);
}

// On 0 the card structure has been freed and the caller must not touch st again.
int chip_shutdown(struct nand_st *st, u32 lock)
{
    /* Unhooked before the rings go: free_irq waits for a handler in flight,
     * and none may start on freed rings. */
    gw_set_isr_priv(st->gw_id, nullptr, (int)lock);
    st->complete_init_done = 0;
    cleanup_gw_pseudo_regs(st);
    kfree(st->gw_pseudoregs);
    st->gw_pseudoregs = nullptr;

    for (int c = 0; c < st->num_fc; c++)
        if (fc_present(st, c))
            drop_controller(st, &st->fc[c]);
    st->init_marks &= ~CM_CTRLS;
    st->ready = 0;
    st->primary_fc = nullptr;

    chip_release_card_services(st);

    int rc = cleanup_nor_info(st);
    // On this early return st is still allocated and mapped, though its controllers are already
    // gone.
    if (rc)
        return rc;

    // Pulses bit 29: low, high, low. The first write makes sure that the second one is a rising
    // edge. It has to come before the unmap.
    if (!st->is_v2) {
        writel(0, (u8 __iomem *)st->csr + 0xF0000);
        writel(0x20000000, (u8 __iomem *)st->csr + 0xF0000);
        writel(0, (u8 __iomem *)st->csr + 0xF0000);
    }
    // The range test guards the index, and the entry is cleared only while it still points to this
    // card.
    if (st->gw_id < NAND_MAX_GWS && name_to_fc[st->gw_id] == st)
        name_to_fc[st->gw_id] = nullptr;
    iounmap(st->csr);
    st->csr = nullptr;
    fc_remove_gateway(st);
    PXM_IMP(nullptr, "SN %s: INFO. Device ztc%s has been shutdown.\n", st->serial, st->name);
    kfree(st);
    return 0;
}
