/* Services of the port both generations hand the scheduler alike:
 * interrupt-record exchange, operation submission, the format write-back
 * under the card's vformat lock, controller feature switches and the
 * reboot/power-cycle state. */
#include "port/src/module/port_services.h"

#include "kplat/atomic.h"
#include "kplat/irq.h"
#include "kplat/time.h"

#include "diagnostic/pxmdebug.h"
#include "port/enor/enor.h"
#include "port/src/card/card_types.h"
#include "port/src/regs/chipregs.h"
#include "port/src/card/flashcfg.h"
#include "port/src/io/gw_list.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/io/queues.h"

/* Rings normally drain in microseconds; a card that stops answering must
 * not hang the scheduler's exit. */
#define NEMI_DRAIN_LIMIT_NS (10ULL * 1000000000ULL)

#define MC_FLASH_MISC_SETUP 0x8640
#define CAP_GROUPED_SLICES (1u << 13)
#define DMA_PARITY_IMAGE_SCRUB_INTR (1ull << 4)
#define MISC_INTR_CRAM_ERROR (1ull << 0)

static bool fc_present(const struct nand_st *st, u32 i) { return st->fc_mask & (1u << i); }

bool nemi_nand_is_build_match(u32 build) { return build == 0; }

int nemi_nand_flash_format(struct nand_st *st)
{
    int rc = nemi_nand_vformat_lock(st->gw_id);
    if (rc)
        return rc;
    rc = enor_write(st->nor_vformat, st->vformat_buf, 0, st->vformat_len);
    nemi_nand_vformat_unlock(st->gw_id);
    if (rc < 0)
        PXM_ERR(st->dbg, "Configure: Write failed. rc=%d\n", rc);
    return rc;
}

void nemi_nand_get_clear_reboot_pwrcycle_state(struct nand_st *st, u32 *reboot, u32 *pwrcycle)
{
    *reboot = st->reboot_pending ? 1 : 0;
    *pwrcycle = st->pwrcycle_pending ? 1 : 0;
    st->reboot_pending = 0;
    st->pwrcycle_pending = 0;
}

/* ---- Interrupts and operations ------------------------------------------ */

void nemi_nand_register_interrupt_handlers(struct nand_st *st, struct nemi_nand_intr_handler *rec)
{
    st->intr_handler.exchange(rec);
}

/* Spins until the ring's two registers agree; false after the bound. */
static u64 now_ns(void)
{
    struct timespec64 ts;
    ktime_get_ts64(&ts);
    return (u64)ts.tv_sec * 1000000000ULL + (u64)ts.tv_nsec;
}

static bool drain_ring(struct nand_fc *fc, enum fc_reg_id ins, enum fc_reg_id rem)
{
    u64 start = now_ns();
    while (fc_reg_read(fc, ins) != fc_reg_read(fc, rem)) {
        if (now_ns() - start > NEMI_DRAIN_LIMIT_NS)
            return false;
        cpu_relax();
    }
    return true;
}

void nemi_nand_unregister_interrupt_handlers(struct nand_st *st)
{
    for (u32 i = 0; i < st->num_fc; i++) {
        struct nand_fc *fc = &st->fc[i];
        if (!fc_present(st, i))
            continue;
        if (!drain_ring(fc, FCR_responsequeueinsertionptr, FCR_responsequeueremovalpointer))
            PXM_ERR(fc->dbg, "resp q of controller %d did not drain: ins 0x%llx rem 0x%llx\n", (int)i,
                    (unsigned long long)fc_reg_read(fc, FCR_responsequeueinsertionptr),
                    (unsigned long long)fc_reg_read(fc, FCR_responsequeueremovalpointer));
        if (!drain_ring(fc, FCR_errqueueinsertionptr, FCR_errqueueremovalpointer))
            PXM_ERR(fc->dbg, "err q of controller %d did not drain: ins 0x%llx rem 0x%llx\n", (int)i,
                    (unsigned long long)fc_reg_read(fc, FCR_errqueueinsertionptr),
                    (unsigned long long)fc_reg_read(fc, FCR_errqueueremovalpointer));
    }
    st->intr_handler.exchange(&st->default_intr);
    /* An interrupt pass that took the old handler may still be in it: the
     * caller frees what that handler reaches once this returns. */
    if (st->pdev)
        synchronize_irq(st->pdev->irq);
}

static int issue_ops(struct nand_fc *fc, const void *ops, u32 len, int nofail)
{
    u32 n = len / OPQ_SLOT_BYTES;
    u64 first = get_opq_slot(fc->opq, n);
    fill_opq_slots(fc->opq, ops, first, n);
    return commit_opq_slots(fc->opq, first, n, nofail);
}

int nemi_nand_issue_ops(struct nand_fc *fc, const void *ops, u32 len) { return issue_ops(fc, ops, len, 0); }

int nemi_nand_nofail_issue_ops(struct nand_fc *fc, const void *ops, u32 len) { return issue_ops(fc, ops, len, 1); }

int nemi_nand_force_issue_ops(struct nand_fc *fc) { return force_commit_opq_slots(fc->opq); }

#define MC_CTRL_ESR 0x100

void nemi_nand_enable_esr(struct nand_fc *fc, u32 slice_mask) { init_modif_corvel_ctrl(fc, slice_mask, MC_CTRL_ESR, 1); }

void nemi_nand_disable_esr(struct nand_fc *fc, u32 slice_mask) { init_modif_corvel_ctrl(fc, slice_mask, MC_CTRL_ESR, 0); }

int nemi_nand_enable_power_alert_intr(struct nand_st *st)
{
    fc_reg_write(&st->fc[0], FCR_AlertIntEnable, 1);
    return 0;
}

int nemi_nand_disable_power_alert_intr(struct nand_st *st)
{
    fc_reg_write(&st->fc[0], FCR_AlertIntEnable, 0);
    return 0;
}

void nemi_nand_clear_alert_status(struct nand_fc *fc) { fc_reg_write(fc, FCR_AlertStatus, 1); }

int nemi_nand_enable_image_scrub_intr(struct nand_st *st) { return image_scrub_intr_control(st, 1); }

int nemi_nand_disable_image_scrub_intr(struct nand_st *st) { return image_scrub_intr_control(st, 0); }

/* ---- Vformat lock -------------------------------------------------------- */

int nemi_nand_vformat_lock(u32 gwid)
{
    struct nand_st *st = gwid < NAND_MAX_GWS ? name_to_fc[gwid] : nullptr;
    if (!st)
        return -ENODEV;
    mutex_lock(&st->vformat_mutex);
    return 0;
}

void nemi_nand_vformat_unlock(u32 gwid)
{
    struct nand_st *st = gwid < NAND_MAX_GWS ? name_to_fc[gwid] : nullptr;
    if (st)
        mutex_unlock(&st->vformat_mutex);
}

/* ---- Controller switches ------------------------------------------------- */

int image_scrub_intr_control(struct nand_st *st, int enable)
{
    if (!st->is_v2 || !enable_cram || !st->num_fc)
        return 0;
    for (u32 i = 0; i < NAND_MAX_FC; i++) {
        if (!(st->fc_mask & (1u << i)))
            continue;
        struct nand_fc *fc = &st->fc[i];
        u64 v = fc_reg_read(fc, FCR_DmaReadParityDetection);
        if (!enable) {
            fc_reg_write(fc, FCR_DmaReadParityDetection, v & ~DMA_PARITY_IMAGE_SCRUB_INTR);
            continue;
        }
        fc_reg_write(fc, FCR_DmaReadParityDetection, v | DMA_PARITY_IMAGE_SCRUB_INTR);
        u64 status = fc_reg_read(fc, FCR_MiscIntrStatus);
        if (status & MISC_INTR_CRAM_ERROR) {
            PXM_ERR(st->dbg,
                    "SN %s: CRITICAL. Drive '%s' HW Error(CRAM): All I/O operations would be stopped (Power Cycle "
                    "Needed) (val 0x%llx)\n",
                    st->serial, st->name, (unsigned long long)status);
            return -4;
        }
    }
    return 0;
}

void init_modif_corvel_ctrl(struct nand_fc *fc, u64 mask, u32 bits, s32 set)
{
    u32 w[NAND_MAX_SLICES] = {};
    u32 n = fc->slices < NAND_MAX_SLICES ? fc->slices : NAND_MAX_SLICES;
    bool grouped = fc->card->cap_mask & CAP_GROUPED_SLICES;
    u64 read_mask = mask;

    /* A group's first slice carries the group's word even when the mask
     * leaves it out; an unread word would be written back as 0. */
    if (grouped)
        for (u32 i = 0; i < n; i++)
            if (mask & (1ull << i))
                read_mask |= 1ull << (3 * (i / 3));
    direct_read_all(fc, MC_FLASH_MISC_SETUP, read_mask, w);
    if (grouped)
        for (u32 i = 0; i < n; i++)
            w[i] = w[3 * (i / 3)];
    for (u32 i = 0; i < n; i++) {
        if (!(mask & (1ull << i)))
            continue;
        if (set == 1)
            w[i] |= bits;
        else
            w[i] &= ~bits;
    }
    direct_write_all(fc, MC_FLASH_MISC_SETUP, mask, w);
}
