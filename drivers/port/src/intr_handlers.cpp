/* The card's interrupt handler record: the scheduler's handlers swapped in
 * and out, the default one put back once the rings are drained. */
#include "port_api.h"

#include "kplat/time.h"

#include "diagnostic/pxmdebug.h"
#include "queues.h"

/* Rings normally drain in microseconds; a card that stops answering must
 * not hang the scheduler's exit. */
#define NEMI_DRAIN_LIMIT_NS (10ULL * 1000000000ULL)

static bool fc_present(const struct nand_st *st, u32 i) { return st->fc_mask & (1u << i); }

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

static bool drain_ring(struct nand_fc *fc, u32 ins, u32 rem)
{
    u64 start = now_ns();
    while (ring_reg_read(fc, ins) != ring_reg_read(fc, rem)) {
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
        if (!drain_ring(fc, RING_RESP_INS, RING_RESP_REM))
            PXM_ERR(fc->dbg, "resp q of controller %d did not drain: ins 0x%llx rem 0x%llx\n", (int)i,
                    (unsigned long long)ring_reg_read(fc, RING_RESP_INS),
                    (unsigned long long)ring_reg_read(fc, RING_RESP_REM));
        if (!drain_ring(fc, RING_ERR_INS, RING_ERR_REM))
            PXM_ERR(fc->dbg, "err q of controller %d did not drain: ins 0x%llx rem 0x%llx\n", (int)i,
                    (unsigned long long)ring_reg_read(fc, RING_ERR_INS),
                    (unsigned long long)ring_reg_read(fc, RING_ERR_REM));
    }
    st->intr_handler.exchange(&st->default_intr);
}
