/* Subchannel status words into back-end status bits. Device data never
 * stops the host: what cannot happen is refused with a defined value, and
 * an impossible combination freezes the card and returns, so the caller
 * stops on the frozen flag instead of parking inside the decoder. */
#include "port_v3/src/port_sched.h"

#include "diagnostic/pxmdebug.h"
#include "port/src/regs/nand_regs.h"

#define SCS_ERROR (1u << 31)
#define SCS_DATA (1u << 30)
#define SCS_TIMEOUT (1u << 29)
#define SCS_EXTENDED (1u << 28)
#define SCS_COLLISION (1u << 27)
#define SCS_ALT (1u << 26)
#define SCS_ERASED (1u << 24)
#define SCS_NOT_EXECUTED (1u << 13)

#define MSG_DISCARDED_OP 0x801AE
#define MSG_ALT_NOT_USED 0x801BF
#define FEATURE_BIT3 8

static const u32 nemi_nand_corvel_status_tout_src[4] = {512, 1, 128, BRELAN_ST_TIMEOUT_IMPOSSIBLE};
static const u32 nemi_nand_corvel_status_alt_used[4] = {0, 2048, 4096, 8192};

static u32 source_index(u32 s)
{
    return (s >> 14) & 3;
}

u32 nemi_nand_parse_subchn_status(const struct sb_eqe *e, u32 *plane_mask)
{
    u32 s = sb_eqe_word(e, 1);
    if ((s & SCS_NOT_EXECUTED) || (s >> 25) == 0x40)
        return 2;
    if (s & SCS_ERROR)
        return s & SCS_DATA ? 32 : 2;
    if (s & SCS_ALT)
        return nemi_nand_corvel_status_alt_used[source_index(s)];
    if (s & SCS_TIMEOUT)
        return nemi_nand_corvel_status_tout_src[source_index(s)];
    if (s & SCS_DATA)
        return s & SCS_ERASED ? 1024 : 4;
    if (s & SCS_COLLISION)
        return 16;
    if (s & (3u << 16)) {
        /* The error-entry decoder wants only the bit; it stores nothing. */
        if (plane_mask)
            *plane_mask = (s & (1u << 17) ? 2 : 0) | (s & (1u << 16) ? 1 : 0);
        return BRELAN_ST_PLANE;
    }
    return 4;
}

/* The two detail bytes of a slice's place: plane bits and the detail field. */
static void store_detail(struct err_queue_info *info, u32 order, u8 first, u32 s)
{
    info->plane_err[order * 2] = first;
    info->plane_err[order * 2 + 1] = (u8)((s >> 16) & 0x3F);
}

u32 intr_resp_parse_subchannel_status_slow(struct nand_fc *fc, u32 order, u32 slice, u32 channel, u32 subch,
                                           u32 s, struct err_queue_info *info, u32 *frozen)
{
    if (s & SCS_ERROR) {
        if (s & SCS_DATA) {
            info->extra[order] = s & 0x1F;
            return 32;
        }
        return s & SCS_ERASED ? 1024 : s & SCS_EXTENDED ? 8 : 0;
    }
    if (!(s & SCS_ALT)) {
        if (s & SCS_TIMEOUT) {
            u32 r = nemi_nand_corvel_status_tout_src[source_index(s)];
            if (r == BRELAN_ST_TIMEOUT_IMPOSSIBLE) {
                port_freeze(fc, frozen, 1, "INTR_STATUS_TIMEOUT received; schannel_status \t\t\t\t\t\t\t0x%x\n", s);
                return r;
            }
            store_detail(info, order, (u8)((s >> 16) & 3), s);
            return r;
        }
        if (s & SCS_DATA)
            return s & SCS_ERASED ? 1024 : 4;
        if (!(s & SCS_COLLISION))
            return 0;
        u32 op = info->raw[order ? 6 : 3];
        u32 w = nemi_nand_get_lba_bits(fc, slice, channel);
        u32 lba_mask = w >= 2 && w - 2 < 26 ? (1u << (w - 2)) - 1 : 0x3FFFFFF;
        u32 lba = op & 0x3FFFFFF & lba_mask, opcode = (op >> 26) & 0xF;
        info->extra[order * 2] = lba;
        info->extra[order * 2 + 1] = opcode;
        PXMDEBUG_LOG(fc->dbg, 3, 'E', FEATURE_BIT3, MSG_DISCARDED_OP, "",
                     "Discarded OP Register for slice %u, channel %u, subch %u is 0x%x(count %u, op 0x%x, LBA 0x%x)\n",
                     slice, channel, subch, op, (u32)-1, opcode, lba);
        port_freeze(fc, frozen, 1, "INTR_STATUS_COLLISION received; schannel_status \t\t\t\t0x%x\n", s);
        return 16;
    }
    u32 a = source_index(s);
    if (!a) {
        PXMDEBUG_LOG(fc->dbg, 3, 'E', FEATURE_BIT3, MSG_ALT_NOT_USED, "",
                     "EWT Interrupt with ALT LOC NOT USED. intr_status 0x%x, alt used [22..21] 0x%x\n", s, a);
        port_freeze(fc, frozen, 1, "Conflicting schannel status %d and alternate used %d\n", (int)s, (int)a);
        return 0;
    }
    store_detail(info, order, 3, s);
    return nemi_nand_corvel_status_alt_used[a] | (s & SCS_EXTENDED ? 0x8000 : 0);
}
