/* Error-response packets of a third-generation controller. */
#include "port_v3/src/err_queue_v3.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "kplat/irq.h"
#include "port/src/io/queues.h"
#include "port_v3/src/port_sched.h"

// Decodes the packet at a controller's current error-ring position into an err_queue_info and then
// steps the ring forward. The response type picks fixed status values, a per-slice decode or a
// refusal. Only a packet that decodes fully is consumed; every error return leaves cur_err and
// err_off alone, so the next call sees the same packet again. The ring position lives in the
// controller and is changed here without a lock.
#define PKT_VALID 0xFFu
#define STATUS_ABSENT (1u << 13)
#define STATUS_NOT_RUN 0x80u       /* top byte: the slice did not run the op */

namespace {

u32 le32_at(const u8 *p)
{
    // Builds the word byte by byte, so neither alignment nor host byte order matters: 01 02 00 00
    // gives 0x201.
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

void log_packet(struct nand_fc *fc, bool info_level, const u32 *w)
{
    if (info_level)
        PXM_INFO(fc->dbg, "ERRP : Offset %5d H %08x %08x %08x %08x %08x %08x %08x %08x L\n", (int)fc->err_off, w[7],
                 w[6], w[5], w[4], w[3], w[2], w[1], w[0]);
    else
        PXM_ERR(fc->dbg, "ERRP : Offset %5d H %08x %08x %08x %08x %08x %08x %08x %08x L\n", (int)fc->err_off, w[7],
                w[6], w[5], w[4], w[3], w[2], w[1], w[0]);
}

/* Type 0x600000: each slice of the meta-slice that reported. 0, or
 * ERRQ_FROZEN when the decoder froze the card. */
int decode_status_report(struct nand_fc *fc, const u32 *w, struct err_queue_info *info, u32 *frozen)
{
    const u32 ms = (w[0] >> 28) & 7;
    const u32 slices[2] = {fc->ms2sl[ms].first, fc->ms2sl[ms].second};
    const u32 base = fc->card->gen3_flash_config ? 0x7FFFFFu : 0xFFFFFFFFu;
    for (u32 order = 0; order < 2; order++) {
        // The first slice reports in words 1 and 2, the second in words 4 and 5.
        const u32 s = w[order ? 4 : 1];
        // The absent slice keeps the zero status and position set by the caller; only its bit in
        // no_esr tells it apart.
        if (s & STATUS_ABSENT) {
            info->no_esr |= (u8)(1u << order);
            continue;
        }
        // A slice that did not run the operation bypasses the slow decoder but still gets a
        // position below.
        if ((s >> 24) == STATUS_NOT_RUN) {
            info->status[order] = 2;
        } else {
            u32 lf = 0;
            info->status[order] = intr_resp_parse_subchannel_status_slow(fc, order, slices[order], (w[0] >> 26) & 3,
                                                                         (w[0] >> 24) & 3, s, info, &lf);
            if (lf) {
                if (frozen)
                    __atomic_store_n(frozen, 1u, __ATOMIC_RELEASE);
                return ERRQ_FROZEN;
            }
        }
        // The packet counts down in units of 8 from the base: a field of 0x10 with base 0x7FFFFF
        // gives 0x7FFF7F.
        info->position[order] = (u32)(base - (w[order ? 5 : 2] & 0x7FFFFF) * 8);
    }
    return 0;
}

} // namespace

int nemi_nand_err_queue_get_info(struct nand_fc *fc, struct err_queue_info *info, u32 *frozen)
{
    u32 w[8];
    for (int i = 0; i < 8; i++)
        w[i] = le32_at(fc->cur_err + 4 * i);
    // The top byte of word 7 is byte 31 of the packet, the one cleared below once the packet is
    // taken.
    if ((w[7] >> 24) != PKT_VALID) {
        log_packet(fc, false, w);
        return -ENOENT;
    }
    memcpy(info->raw, w, sizeof(info->raw));
    info->tag = (u16)(w[0] & 0xFFF);
    info->no_esr = 0;
    info->resp_type = w[0] & ERRQ_RESP_TYPE_MASK;
    info->status[0] = info->status[1] = 0;
    info->position[0] = info->position[1] = 0;
    memset(info->plane_err, 0, sizeof(info->plane_err));

    switch (info->resp_type) {
    case 0:
        break;
    case 0x400000:
    case 0x800000:
    case 0xC00000:
        // Each of the two type bits marks one slice: 0x400000 gives 256 and 4, 0x800000 gives 4
        // and 256, and 0xC00000 gives 256 for both.
        info->status[0] = info->resp_type & 0x400000 ? 256 : 4;
        info->status[1] = info->resp_type & 0x800000 ? 256 : 4;
        break;
    case 0x600000: {
        int rc = decode_status_report(fc, w, info, frozen);
        if (rc)
            return rc;
        break;
    }
    case 0x200000:
        info->status[0] = 32768;
        dump_stack();
        return -EINVAL;
    default:
        /* The freeze logs the backtrace. */
        port_freeze(fc, frozen, 1, "Unknown resp-type %d in error packet", (int)info->resp_type);
        return ERRQ_FROZEN;
    }

    // Values 1 and 2 mean exactly one slice was absent. This is only logged, and the packet is
    // still consumed.
    if (info->no_esr == 1 || info->no_esr == 2) {
        log_packet(fc, true, w);
        PXM_INFO(fc->dbg, "Unexpected ESR on one slice of meta-slice(esr_info=0x%x)\n", info->no_esr);
    }
    // Clearing the valid byte keeps this packet from being taken again when the ring comes round.
    fc->cur_err[31] = 0;
    // The 16-bit cast wraps the offset from 65536 to 0, which brings cur_err back to the ring's
    // start without a compare.
    fc->err_off = (u16)(fc->err_off + ERR_ENTRY_BYTES);
    fc->cur_err = fc->err_ring + fc->err_off;
    return 0;
}

int nemi_nand_err_queue_get_info_nopark(struct nand_fc *fc, struct err_queue_info *info, u32 *frozen)
{
    return nemi_nand_err_queue_get_info(fc, info, frozen);
}
