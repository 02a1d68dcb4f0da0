/* The third generation's error-response packet: 32 bytes, valid while word
 * 7's top byte is 0xff, taken by clearing that byte. */
#include "err_queue_v3.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "port/src/queues.h"
#include "port_sched.h"

namespace {

constexpr u32 VALID_BYTE = 0xFF;
constexpr u32 NO_REPORT = 1u << 13;
constexpr u32 ADDR_BASE_V3 = 0x7fffff, ADDR_BASE = 0xffffffff;

void log_packet(struct nand_fc *fc, bool error, const u32 *w)
{
    if (error)
        PXM_ERR(fc->dbg, "ERRP : Offset %5d H %08x %08x %08x %08x %08x %08x %08x %08x L\n", (int)fc->err_off, w[7],
                w[6], w[5], w[4], w[3], w[2], w[1], w[0]);
    else
        PXM_INFO(fc->dbg, "ERRP : Offset %5d H %08x %08x %08x %08x %08x %08x %08x %08x L\n", (int)fc->err_off, w[7],
                 w[6], w[5], w[4], w[3], w[2], w[1], w[0]);
}

/* One meta-slice's status report: words 1 and 4 the slices' status, 2
 * and 5 their failing addresses. */
void decode_report(struct nand_fc *fc, const u32 *w, struct err_queue_info *info, u32 *frozen)
{
    u32 ms = (w[0] >> 28) & 7;
    u32 slices[2] = {fc->ms2sl[ms].first, fc->ms2sl[ms].second};
    u32 channel = (w[0] >> 24) & 3, subch = (w[0] >> 26) & 3;
    u32 base = fc->card->gen3_flash_config ? ADDR_BASE_V3 : ADDR_BASE;
    for (u32 k = 0; k < 2; k++) {
        u32 s = w[1 + 3 * k];
        if (s & NO_REPORT) {
            info->no_esr |= (u8)(1u << k);
            continue;
        }
        info->status[k] = (s >> 24) == 0x80
                              ? 2
                              : intr_resp_parse_subchannel_status_slow(fc, k, slices[k], channel, subch, s, info, frozen);
        info->position[k] = base - (u64)(w[2 + 3 * k] & 0x7FFFFF) * 8;
    }
}

} // namespace

int nemi_nand_err_queue_get_info(struct nand_fc *fc, struct err_queue_info *info, u32 *frozen)
{
    if (!fc->err_ring)
        return -ENOENT;
    u8 *p = fc->err_ring + fc->err_off;
    u32 w[8];
    for (int i = 0; i < 8; i++)
        w[i] = sb_eqe_word((const struct sb_eqe *)p, i);
    if ((w[7] >> 24) != VALID_BYTE) {
        log_packet(fc, true, w);
        return -ENOENT;
    }
    memset(info, 0, sizeof(*info));
    memcpy(info->raw, w, sizeof(w));
    info->tag = (u16)(w[0] & 0xFFF);
    info->resp_type = w[0] & ERRQ_RESP_TYPE_MASK;

    switch (info->resp_type) {
    case 0x400000:
    case 0x800000:
    case 0xC00000:
        info->status[0] = info->resp_type & 0x400000 ? 256 : 4;
        info->status[1] = info->resp_type & 0x800000 ? 256 : 4;
        break;
    case 0x600000:
        decode_report(fc, w, info, frozen);
        if (frozen && *frozen)
            return ERRQ_FROZEN;
        break;
    case 0x200000:
        info->status[0] = 32768;
        dump_stack();
        return -EINVAL;
    case 0:
        break;
    default:
        port_freeze(fc, frozen, 1, "Unknown resp-type %d in error packet", (int)info->resp_type);
        return ERRQ_FROZEN;
    }
    if (info->no_esr == 1 || info->no_esr == 2) {
        log_packet(fc, false, w);
        PXM_INFO(fc->dbg, "Unexpected ESR on one slice of meta-slice(esr_info=0x%x)\n", (unsigned)info->no_esr);
    }
    p[31] = 0;
    fc->err_off = (u16)((fc->err_off + ERR_ENTRY_BYTES) % QUEUE_RING_BYTES);
    fc->cur_err = fc->err_ring + fc->err_off;
    return 0;
}

/* The default handler's name for the decoder, which never parks. */
int nemi_nand_err_queue_get_info_nopark(struct nand_fc *fc, struct err_queue_info *info, u32 *frozen)
{
    return nemi_nand_err_queue_get_info(fc, info, frozen);
}
