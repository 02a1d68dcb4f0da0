/* Misc interrupts, error-queue entries and the frozen state. */
#include "port/src/io/misc_intr.h"

#include <cstdarg>
#include <cstring>

#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/regs/chipregs.h"
#include "port/src/card/flashcfg.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/io/queues.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/irq.h"

/* ---- Misc interrupts ----------------------------------------------------- */

u32 nemi_nand_get_misc_intr_type(struct nand_fc *fc, u64 *timer_status, int check_alerts, u32 *frozen)
{
    struct nand_st *st = fc->card;
    u32 res = 0;

    u64 ts = fc_reg_read(fc, FCR_gwtimerstatus);
    if (timer_status)
        *timer_status = ts;
    if (ts)
        res |= MISC_INTR_GWTIMER;
    if (!st->is_v2)
        return res;
    if (check_alerts && fc_reg_read(fc, FCR_AlertStatus) == 1)
        res |= MISC_INTR_ALERT;

    u64 m = fc_reg_read(fc, FCR_MiscIntrStatus);
    if (!m)
        return res;
    static const struct {
        u64 bit;
        u32 result;
        const char *name;
    } fatal[] = {
        {MISC_STATUS_CRAM, MISC_INTR_CRAM, "CRAM"},
        {MISC_STATUS_DPARITY, MISC_INTR_DPARITY, "DPARITY"},
        {MISC_STATUS_SPARITY, 0, "SPARITY"},
    };
    bool any = false;
    for (const auto &f : fatal) {
        if (!(m & f.bit) || (f.bit == MISC_STATUS_CRAM && !enable_cram))
            continue;
        PXM_ERR(fc->dbg,
                "SN %s: CRITICAL. Drive '%s' HW Error(%s): All I/O operations would be stopped (Power Cycle Needed) "
                "(val 0x%llx)",
                st->serial, st->name, f.name, (unsigned long long)m);
        res |= f.result;
        any = true;
    }
    if (any) {
        store_miscintr_state(fc, m);
        port_freeze_pc(fc, frozen, 0, "Drive %s stopped (HW Error : Power Cycle Needed)", st->name);
    }
    return res;
}

/* ---- Error queue --------------------------------------------------------- */

static u32 le32_at(const u8 *p)
{
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

static void log_errp(struct nand_fc *fc, int info, const u32 *w)
{
    if (info)
        PXM_INFO(fc->dbg, "ERRP : Offset %5d H %08x %08x %08x %08x %08x %08x %08x %08x L", (int)fc->err_off, w[7],
                 w[6], w[5], w[4], w[3], w[2], w[1], w[0]);
    else
        PXM_ERR(fc->dbg, "ERRP : Offset %5d H %08x %08x %08x %08x %08x %08x %08x %08x L", (int)fc->err_off, w[7],
                w[6], w[5], w[4], w[3], w[2], w[1], w[0]);
}

#define ESR_VALID (1u << 31)
#define ESR_BIT24 (1u << 24)
#define ESR_NO_REPORT (1u << 13)

/* Plane and code of one slice's ESR word, or -1 where the word gives none. */
static void decode_esr(struct nand_fc *fc, u32 esr, s32 *plane, s32 *code)
{
    u32 dbid = fc->part_row ? fc->part_row->dbid : 0;
    u32 src = (esr >> 8) & 0xF;

    *plane = -1;
    *code = -1;
    if (!is_v2_dbid(dbid) || (src != fc->esr_src[0] && src != fc->esr_src[1]))
        return;
    if ((esr & ESR_VALID) && !(esr & ESR_BIT24))
        *code = (s32)(esr & 0x1F);
    if (is_v2web_dbid(dbid))
        *plane = (s32)((esr >> 5) & 7);
}

static int err_queue_get_info(struct nand_fc *fc, struct err_queue_info *info, u32 *frozen, int nopark)
{
    const u8 *e = fc->cur_err;
    u32 w[8];
    u32 lf = 0;

    for (int i = 0; i < 8; i++)
        w[i] = le32_at(e + 4 * i);
    if ((w[7] >> 24) != 0xFF) {
        log_errp(fc, 0, w);
        return -ENOENT;
    }
    memcpy(info->raw, w, sizeof(info->raw));
    info->tag = (u16)(w[0] & 0xFFF);
    info->resp_type = w[0] & ERRQ_RESP_TYPE_MASK;
    info->no_esr = 0;
    memset(info->plane_err, 0, sizeof(info->plane_err));

    switch ((w[0] & ERRQ_RESP_TYPE_MASK) >> ERRQ_RESP_TYPE_SHIFT) {
    case 0:
        decode_esr(fc, w[1], &info->plane[0], &info->code[0]);
        decode_esr(fc, w[4], &info->plane[1], &info->code[1]);
        break;
    case 1:
        info->status[0] = 0x8000;
        dump_stack();
        return -EINVAL;
    case 2:
        info->status[0] = 0x100;
        info->status[1] = 4;
        break;
    case 3: {
        u32 ms = (w[0] >> 28) & 7;
        const u32 slices[2] = {fc->ms2sl[ms].first, fc->ms2sl[ms].second};
        const u32 base = fc->card->is_v2 ? 0x7FFFFF : 0xFFFFF;
        for (u32 order = 0; order < 2; order++) {
            u32 esr = w[order ? 4 : 1];
            if (esr & ESR_NO_REPORT) {
                info->no_esr |= (u8)(1u << order);
                continue;
            }
            if ((esr >> 24) == 0x80) {
                info->status[order] = 2;
            } else {
                info->status[order] = intr_resp_parse_subchannel_status(fc, order, slices[order], (w[0] >> 26) & 3,
                                                                        (w[0] >> 24) & 3, esr, info, &lf, nopark);
                if (lf) {
                    if (frozen)
                        __atomic_store_n(frozen, 1u, __ATOMIC_RELEASE);
                    return ERRQ_FROZEN;
                }
            }
            decode_esr(fc, esr, &info->plane[order], &info->code[order]);
            info->position[order] = (u32)(base - 8 * (w[order ? 5 : 2] & 0x7FFFFF));
        }
        break;
    }
    case 4:
        info->status[0] = 4;
        info->status[1] = 0x100;
        break;
    case 6:
        info->status[0] = 0x100;
        info->status[1] = 0x100;
        break;
    default:
        port_freeze(fc, frozen, nopark, "Unknown resp-type %d in error packet", (int)info->resp_type);
        return ERRQ_FROZEN;
    }

    if (info->no_esr == 1 || info->no_esr == 2) {
        log_errp(fc, 1, w);
        PXM_INFO(fc->dbg, "Unexpected ESR on one slice of meta-slice(esr_info=0x%x)", info->no_esr);
    }
    fc->cur_err[31] = 0;
    fc->err_off = (u16)(fc->err_off + ERR_ENTRY_BYTES);
    fc->cur_err = fc->err_ring + fc->err_off;
    return 0;
}

int nemi_nand_err_queue_get_info(struct nand_fc *fc, struct err_queue_info *info, u32 *frozen)
{
    return err_queue_get_info(fc, info, frozen, 0);
}

int nemi_nand_err_queue_get_info_nopark(struct nand_fc *fc, struct err_queue_info *info, u32 *frozen)
{
    return err_queue_get_info(fc, info, frozen, 1);
}

/* ---- Triple-copy block numbers ------------------------------------------- */

/* What the controller's data randomiser leaves in an unwritten block, for
 * its eight seeds: three copies of a 32-bit word each. */
static const u8 randomiser_patterns[8][12] = {
    {0xFF, 0x3C, 0x96, 0x5A, 0xC3, 0x69, 0xA5, 0x0F, 0xF0, 0x1E, 0x87, 0x4B},
    {0xFF, 0x7E, 0x2D, 0xB4, 0x81, 0xD2, 0x4B, 0x1E, 0xE1, 0x3C, 0x0F, 0x96},
    {0xFF, 0xB5, 0x6A, 0xD4, 0xA9, 0x53, 0xA6, 0x4D, 0x9A, 0x35, 0x6B, 0xD6},
    {0xFF, 0x1F, 0xF8, 0xC7, 0x3E, 0xF1, 0x8F, 0x7C, 0xE3, 0x1F, 0xF8, 0xC7},
    {0xFF, 0xE0, 0x07, 0x38, 0xC1, 0x0E, 0x70, 0x83, 0x1C, 0xE0, 0x07, 0x38},
    {0xFF, 0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0, 0x66, 0x99, 0x5A, 0xA5, 0x3C},
    {0xFF, 0x92, 0x49, 0x24, 0x92, 0x49, 0x24, 0x92, 0x49, 0x24, 0x92, 0x49},
    {0xFF, 0x0A, 0x50, 0x05, 0xA0, 0x0A, 0x50, 0x05, 0xA0, 0x0A, 0x50, 0x05},
};

u32 nemi_nand_get_orig_pbn(struct nand_fc *fc, u32 rps, const u32 *copies)
{
    if (enable_randomiser) {
        u8 bytes[12];
        memcpy(bytes, copies, sizeof(bytes));
        for (const auto &p : randomiser_patterns)
            if (!memcmp(bytes, p, sizeof(bytes)))
                return 0xFFFFFFFFu;
    }
    u32 bits = compute_lba_bits(rps, fc->scsz);
    u32 w = bits >= 2 ? bits - 2 : 0;
    u32 mask = w >= 32 ? 0xFFFFFFFFu : (1u << w) - 1;
    u32 a = copies[0] & mask, b = copies[1] & mask, c = copies[2] & mask;
    u32 v = (a & b) | (a & c) | (b & c);
    return v == mask ? 0xFFFFFFFFu : v;
}
