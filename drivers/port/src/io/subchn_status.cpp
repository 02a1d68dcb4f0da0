/* The second generation's subchannel status decoding of error-queue
 * entries. */
#include "port/src/io/queues.h"

#include "port/src/io/misc_intr.h"
#include "port/src/regs/nand_regs.h"
#include "diagnostic/pxmdebug.h"

/* ---- Subchannel status --------------------------------------------------- */

#define SCS_VALID (1u << 31)
#define SCS_BIT30 (1u << 30)
#define SCS_TIMEOUT (1u << 29)
#define SCS_WOW (1u << 28)
#define SCS_COLLISION (1u << 27)
#define SCS_EWT (1u << 26)
#define SCS_BIT24 (1u << 24)

u32 update_plane_err_info(u32 status, u8 *pair, u32 cause)
{
    u32 u = (status >> 16) & 0xFF;

    pair[1] = (u8)(u & 0x3F);
    if (cause == SCS_TIMEOUT)
        pair[0] = (u8)(u & 3);
    return u & 0x3F;
}

void set_plane_fail_mask(struct err_queue_info *info, u32 order)
{
    info->plane_err[order * 2] = 3;
    info->plane_err[order * 2 + 1] = 0xFF;
}

u32 intr_resp_parse_subchannel_status(struct nand_fc *fc, u32 order, u32 slice, u32 channel, u32 subch, u32 s,
                                      struct err_queue_info *info, u32 *frozen, int nopark)
{
    u8 *pair = &info->plane_err[order * 2];
    u32 res;

    if (s & SCS_VALID) {
        if (s & SCS_BIT30) {
            res = 0x20;
            info->extra[order] = info->raw[order ? 4 : 1] & 0x1F;
        } else {
            res = s & SCS_BIT24 ? 0x400 : 0;
        }
        if (s & SCS_WOW) {
            if (res) {
                port_freeze(fc, frozen, nopark,
                            "INTR_STATUS_WOW_COMBINED && (INTR_STATUS_FFCHECK || INTR_STATUS_ECC_FLASH_ERR"
                            "\t\t\t\t\t\t\t\tset together x%x",
                            s);
                return res;
            }
            res = 0x8002;
        }
        return res;
    }
    if (s & SCS_EWT) {
        static const u32 alt_codes[4] = {0, 0x800, 0x1000, 0x2000};
        u32 a = (s >> 14) & 3;
        pair[0] = 3;
        update_plane_err_info(s, pair, SCS_EWT);
        if (!a) {
            PXM_ERR(fc->dbg, "EWT Interrupt with ALT LOC NOT USED. intr_status 0x%x, alt used [22..21] 0x%x", s, a);
            port_freeze(fc, frozen, nopark, "Conflicting schannel status %d and alternate used %d", (int)s, (int)a);
            return 0;
        }
        res = alt_codes[a];
        if (s & SCS_WOW)
            res |= 0x8000;
        return res;
    }
    if (s & SCS_TIMEOUT) {
        static const u32 timeout_codes[3] = {0x200, 0x1, 0x80};
        u32 t = (s >> 14) & 3;
        update_plane_err_info(s, pair, SCS_TIMEOUT);
        if (t == 3) {
            port_freeze_pc(fc, frozen, nopark, "INTR_STATUS_TIMEOUT received; schannel_status \t\t\t\t\t\t\t0x%x", s);
            return 0;
        }
        return timeout_codes[t];
    }
    if (s & SCS_BIT30)
        return s & SCS_BIT24 ? 0x400 : 4;
    if (s & SCS_COLLISION) {
        u32 op = info->raw[order ? 6 : 3];
        u32 w = nemi_nand_get_lba_bits(fc, slice, channel);
        u32 lba_mask = w >= 2 && w - 2 < 26 ? (1u << (w - 2)) - 1 : 0x3FFFFFF;
        u32 lba = op & 0x3FFFFFF & lba_mask;
        u32 opcode = (op >> 26) & 0xF;
        info->extra[order * 2] = lba;
        info->extra[order * 2 + 1] = opcode;
        PXM_ERR(fc->dbg,
                "Discarded OP Register for slice %u, channel %u, subch %u is 0x%x(count %u, op 0x%x, LBA 0x%x)", slice,
                channel, subch, op, (u32)-1, opcode, lba);
        port_freeze_pc(fc, frozen, nopark, "INTR_STATUS_COLLISION received; schannel_status \t\t\t\t0x%x", s);
        return 0;
    }
    return 0;
}

u32 intr_resp_parse_subchannel_status_slow(struct nand_fc *fc, u32 order, u32 slice, u32 channel, u32 subch,
                                           u32 status, struct err_queue_info *info, u32 *frozen)
{
    return intr_resp_parse_subchannel_status(fc, order, slice, channel, subch, status, info, frozen, 0);
}
