/* Controller operations: the word encodings the issue routines share, the
 * per-column chain bits, and the hand-over of a batch to the port. */
#include "ndm/sch_issue.h"

#include "kplat/sched.h"
#include "port/src/module/port_api.h"
#include "sch/core/sch_freeze.h"

u64 ctlop_chan_code(u32 channel)
{
    if (channel <= 3)
        return (u64)channel << 39;
    return 0x3FF00000000ull;
}

/* Row width of the column's slice; below 2 the slice has no geometry and
 * no subchannel bits. */
static u32 row_of(const struct ndm_dev *dev, const struct mdb_col *col, u32 block)
{
    const struct nemi_nand_params *p = dev->params;
    u32 l = col->mslice < NAND_MAX_FC * NAND_MAX_META_SLICES ? p->ms_row_bits[col->mslice] : 0;
    if (l < 2 || l > 33)
        return block;
    return (u32)((u64)col->schan << (l - 2)) | block;
}

u64 ctlop_page_word1(const struct ndm_dev *dev, const struct mdb_col *col, u32 block, u32 sram_blk, u32 cmd,
                     u64 kind_bits, int two_plane)
{
    u64 r = row_of(dev, col, block);
    u64 a = sram_blk;

    if (dev->params->ctrl_4x || two_plane)
        return ((r | 0x80000000ull) << 32) | a | cmd | kind_bits;
    u64 hi = 0x80000000ull | ((a << 25) & 0x7E000000ull) | (r & 0x1FFFFFF);
    return (hi << 32) | ((r << 3) & 0x30000000ull) | cmd | kind_bits;
}

u64 ctlop_sram_field(const struct ndm_dev *dev, u32 sram_addr, u32 channel)
{
    u64 f;

    if (dev->params->ctrl_4x)
        f = ((sram_addr >> 2) & 0x3FFF) | (((u64)channel << 14) & 0xFFFF) | (1ull << 16);
    else
        f = ((sram_addr >> 2) & 0x1FFF) | ((u64)(channel & 3) << 13) | (1ull << 16) | (1ull << 17);
    return f << 32;
}

u64 ctlop_chain(struct ndm_zone *zone, u16 tag, u16 chain_tag, u8 dep_kind)
{
    if (tag == chain_tag)
        return 0;
    u64 prev = (u64)chain_tag << CTLOP_PREV_SHIFT;
    switch (dep_kind) {
    case 0:
        return prev;
    case 1:
        return prev | CTLOP_D1;
    case 2:
        return prev | CTLOP_D2;
    default:
        sch_freeze_card(zone, "Invalid dep_type %d\n", (int)dep_kind);
    }
}

u32 ctlop_cmd_word(const struct ndm_dev *dev, u32 instr)
{
    return instr < NEMI_CMD_WORDS ? dev->params->cmd_words[instr] : 0;
}

static bool is_worker(const struct gworker *gw, u8 started)
{
    return started && gw->thread && gw->thread == current;
}

void issue_op_to_hw(struct nand_fc *port, struct sch_dev_state *sds, const void *ops, u32 bytes)
{
    if (!nemi_nand_issue_ops(port, ops, bytes))
        return;
    /* The ops are in the ring; whoever is due to run next commits them. */
    if (is_worker(&sds->worker, sds->worker_started)) {
        __atomic_exchange_n(&sds->ev.b[SCH_EV_FORCE_ISSUE], (u8)1, __ATOMIC_SEQ_CST);
    } else if (is_worker(&sds->comp.worker, sds->comp.worker_started)) {
        sds->comp.force_issue_pending.store(1, std::memory_order_release);
    } else {
        sds->force_from_others.store(1);
        sds->force_issue_pending.store(1);
    }
}
