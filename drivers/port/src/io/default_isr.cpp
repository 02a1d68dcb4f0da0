/* The interrupt handler in force while no scheduler is attached: it dumps
 * what a controller holds and consumes the legacy rings' entries. */
#include "port/src/io/default_isr.h"

#include <cstdio>
#include <cstring>

#include "port/src/regs/chipregs.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/atomic.h"
#include "kplat/io.h"
#include "port/src/io/misc_intr.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/io/queues.h"

namespace {

constexpr u32 REG_QPROC_INTR = 0x10110;   /* queue-process interrupt status */
constexpr u32 REG_GLOBAL_STATUS = 0x8040;

bool fc_present(const struct nand_st *st, int i)
{
    return st->fc_mask & (1u << i);
}

} // namespace

/* ---- Interrupt service without a scheduler -------------------------------- */

namespace {

u16 ring_u16(const u8 *p)
{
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
        {"0x10010", ring_reg_read(fc, RING_OP_INS)},
        {"0x10020", ring_reg_read(fc, RING_OP_REM)},
        {"0x10050", ring_reg_read(fc, RING_RESP_INS)},
        {"0x10060", ring_reg_read(fc, RING_RESP_REM)},
        {"0x10090", ring_reg_read(fc, RING_ERR_INS)},
        {"0x100A0", ring_reg_read(fc, RING_ERR_REM)},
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
    for (size_t i = 0; i < sizeof(regs) / sizeof(regs[0]) && n < (int)sizeof(line); i++)
        n += snprintf(line + n, sizeof(line) - n, "%s%s = 0x%016llx", i ? ", " : "", regs[i].name,
                      (unsigned long long)regs[i].v);
    PXM_ERR(st->dbg, "%s\n", line);
}

/* Consumes response words up to the first zero one; true when any was. */
bool consume_responses(struct nand_st *st, struct nand_fc *fc)
{
    u32 size = fc->resp_entry_size ? fc->resp_entry_size : 2;

    if (ring_reg_read(fc, RING_RESP_INS) == fc->resp_off)
        return false;
    for (u32 n = 0; n < QUEUE_RING_BYTES / size; n++) {
        u8 *p = fc->resp_ring + fc->resp_off;
        u16 w = ring_u16(p);
        if (!w)
            break;
        u16 sum = size >= 4 ? ring_u16(p + 2) : 0;
        WRITE_ONCE(p[0], 0);
        WRITE_ONCE(p[1], 0);
        fc->resp_off = (u16)((fc->resp_off + size) % QUEUE_RING_BYTES);
        if (!fc->resp_off)
            fc->loop_around++;
        PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' : ctrlr %d, tag %u, misc %u, error-code %u, check-sum %u\n",
                st->serial, st->name, (int)fc->index, (unsigned)(w & 0xFFF), (unsigned)(w & 0x1000),
                (unsigned)(w & 0xE000), (unsigned)sum);
    }
    ring_reg_write(fc, RING_RESP_REM, fc->resp_off);
    return true;
}

/* 0, or ERRQ_FROZEN when the decoder froze the card. */
int consume_errors(struct nand_st *st, struct nand_fc *fc)
{
    if (ring_reg_read(fc, RING_ERR_INS) == fc->err_off)
        return 0;
    for (u32 n = 0; n < ERR_ENTRIES; n++) {
        struct err_queue_info info;
        u32 frozen = 0;
        memset(&info, 0, sizeof(info));
        int rc = nemi_nand_err_queue_get_info_nopark(fc, &info, &frozen);
        if (rc == ERRQ_FROZEN || frozen) {
            /* The decoder has logged the frozen state. */
            WRITE_ONCE(fc->freeze, 1u);
            return ERRQ_FROZEN;
        }
        if (rc)
            break;
        PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' : ctrlr %d, tag %u, is-esr %u, resp-type %u\n", st->serial,
                st->name, (int)fc->index, (unsigned)info.tag, (unsigned)info.no_esr, (unsigned)info.resp_type);
    }
    ring_reg_write(fc, RING_ERR_REM, fc->err_off);
    return 0;
}

void dump_global_status(struct nand_st *st, struct nand_fc *fc)
{
    u32 vals[NAND_MAX_SLICES] = {};
    u32 addr = REG_GLOBAL_STATUS;

    if (!st->is_v2)
        addr |= (u32)(fc->working_mask << 24);
    direct_read_all(fc, addr, fc->working_mask, vals);
    for (u32 s = 0; s < NAND_MAX_SLICES; s++)
        if (fc->working_mask & (1ull << s))
            PXM_ERR(st->dbg, "SN %s: CRITICAL. Drive '%s' : ctrlr %d, slice %u, global-status 0x%08x\n", st->serial,
                    st->name, (int)fc->index, s, vals[s]);
}

} // namespace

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
