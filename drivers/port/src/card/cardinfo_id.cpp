/* The CFI and die-ID identification passes over a controller's dies. */
#include "port/src/card/cardinfo.h"

#include <string.h>

#include "diagnostic/pxmdebug.h"
#include "port/src/regs/imem.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/module/nemi_util.h"

/* ---- Map data ------------------------------------------------------------ */

static u32 mapdata_addr(const struct nand_fc *fc, u32 channel, u32 k, u64 slice_mask)
{
    // The channel sits at bit 20 and the register index at bit 6; the slice mask plays no part.
    // Channel 1, register 2 gives 0x500080.
    if (fc->card->is_v2)
        return 0x400000 | ((channel << 20) & 0x300000) | ((k << 6) & 0xFFFC0);
    // V1 also carries the low eight slice bits in the top byte. Channel 1, register 2 and mask
    // 0xFF give 0xFF404080.
    return 0x400000 | ((channel << 14) & 0xFFFF) | ((u32)(slice_mask & 0xFF) << 24) | ((k << 6) & 0x3FC0);
}

// Run before an identification routine, so that what is read afterwards does not come from an
// earlier die.
static void mapdata_clear(struct nand_fc *fc, u32 channel, u32 regs, u64 slice_mask)
{
    const u32 zeros[NAND_MAX_SLICES] = {};
    for (u32 k = 0; k < regs; k++)
        direct_write_all(fc, mapdata_addr(fc, channel, k, slice_mask), slice_mask, zeros);
}

/* Register k of slice i lands at word k x n + i. */
static void mapdata_read(struct nand_fc *fc, u32 channel, u32 regs, u64 slice_mask, u32 *buf)
{
    // The caller's buffer must hold regs x slices words, counted with all slices and not just the
    // masked ones.
    u32 n = fc->slices;
    for (u32 k = 0; k < regs; k++) {
        // Zeroed afresh for each register, so that a slice outside the mask does not inherit the
        // previous register's value.
        u32 vals[NAND_MAX_SLICES] = {};
        direct_read_all(fc, mapdata_addr(fc, channel, k, slice_mask), slice_mask, vals);
        for (u32 i = 0; i < n; i++)
            buf[k * n + i] = vals[i];
    }
}

/* Runs identification routine `routine` on subchannel s of channel c of
 * the masked slices and polls for its end. */
static void run_id_routine(struct nand_fc *fc, u32 channel, u32 subch, u64 slice_mask, u32 routine,
                           struct subchan_status *status)
{
    u32 subchs[NAND_MAX_SLICES] = {}, blocks[NAND_MAX_SLICES] = {}, lba[NAND_MAX_SLICES] = {};
    u32 words[NAND_MAX_SLICES] = {};
    for (u32 i = 0; i < NAND_MAX_SLICES; i++)
        subchs[i] = (slice_mask >> i) & 1 ? subch : 0;
    // The order matters: the old status is reset before the start, the LBA values are needed by
    // both DMA calls, and `words` passes from the control call to the descriptor call.
    reset_subchan_status(fc, subch, channel, slice_mask);
    get_channel_lba_values(fc, channel, subchs, blocks, lba);
    write_dma_control(fc, channel, slice_mask, imem_get_instr_offset(fc, routine), 0, 0xFFFFF, lba, words);
    write_dma_descriptor(fc, words, channel, slice_mask, lba);
    memset(status, 0, sizeof(*status));
    check_subchan_status2(fc, subch, channel, status, slice_mask, 50, 1000);
}

/* ---- CFI ------------------------------------------------------------------- */

void copy_mapdata_to_cfi(const u8 *src, u8 *dst, int is_v2)
{
    if (is_v2) {
        // Reads source offsets 0, 2, 4, 6, 8 and 10 and fills six bytes; the V1 branch fills five,
        // so the caller has to clear the rest of dst.
        for (int j = 0; j < 6; j++)
            dst[j] = src[2 * j];
    } else {
        memcpy(dst, src, 5);
    }
}

// Logged at error level because cfi_read_all_chans_subchans calls it when a die differs from the
// master.
void cfi_print(struct pxmdebug_ctrl *dbg, const struct nand_cfi *cfi, u32 channel, u32 subch, const char *prefix)
{
    PXM_ERR(dbg, "%sCFI (channel = %d, subchannel = %d)\n", prefix, (int)channel, (int)subch);
    PXM_ERR(dbg, "    cfi.maker        0x%02x\n", cfi->maker);
    PXM_ERR(dbg, "    cfi.device       0x%02x\n", cfi->device);
    PXM_ERR(dbg, "    cfi.chip num     0x%02x\n", cfi->chip_num);
    PXM_ERR(dbg, "    cfi.cell type    0x%02x\n", cfi->cell_type);
    PXM_ERR(dbg, "    cfi.pgm pages    0x%02x\n", cfi->pgm_pages);
    PXM_ERR(dbg, "    cfi.interleave   0x%02x\n", cfi->interleave);
    PXM_ERR(dbg, "    cfi.cache pgm    0x%02x\n", cfi->cache_pgm);
    PXM_ERR(dbg, "    cfi.red size     0x%02x\n", cfi->red_size);
    PXM_ERR(dbg, "    cfi.chip org     0x%02x\n", cfi->chip_org);
    PXM_ERR(dbg, "    cfi.serial       0x%02x\n", cfi->serial);
    PXM_ERR(dbg, "    cfi.plane num    0x%02x\n", cfi->plane_num);
    PXM_ERR(dbg, "    cfi.plane size   0x%016llx\n", (unsigned long long)cfi->plane_size);
    PXM_ERR(dbg, "    cfi.eb size      0x%08x\n", cfi->eb_size);
    PXM_ERR(dbg, "    cfi.wb size      0x%08x\n", (u32)cfi->wb_size);
}

int nemi_nand_cfi_read(struct nand_fc *fc, u32 channel, u32 subch, u32 *buf, u64 slice_mask)
{
    struct subchan_status status;
    mapdata_clear(fc, channel, fc->card->cfi_regs, slice_mask);
    run_id_routine(fc, channel, subch, slice_mask, 9, &status);
    // A slice that did not succeed is only logged. The map data is still read, and
    // nemi_nand_cfi_process_data decides by the identification bytes which slices count.
    if ((status.succeeded & slice_mask) != slice_mask)
        PXM_INFO(fc->dbg, "cfi rd : %p, chan %u, schan %u, succ 0x%08x, err 0x%08x, unk 0x%08x, base 0x%08llx\n",
                 (void *)buf, channel, subch, status.succeeded, status.failed, status.pending,
                 (unsigned long long)(uintptr_t)fc->csr);
    mapdata_read(fc, channel, fc->card->cfi_regs, slice_mask, buf);
    return 0;
}

// Collects the first three registers of slice i and splits them low byte first, whatever the CPU's
// byte order. A first word of 0x44332211 starts the id with 11 22 on V1 and with 11 33 on V2.
static void slice_id_bytes(const struct nand_fc *fc, const u32 *buf, u32 i, u8 *id)
{
    u32 n = fc->slices;
    u8 src[12];
    for (u32 k = 0; k < 3; k++) {
        u32 w = buf[k * n + i];
        for (u32 b = 0; b < 4; b++)
            src[4 * k + b] = (u8)(w >> (8 * b));
    }
    memset(id, 0, 8);
    copy_mapdata_to_cfi(src, id, fc->card->is_v2);
}

// Works in two passes: the first looks for a slice that answers with the row's maker and device
// codes and decodes its bytes, the second marks every masked slice with the same two codes. If
// none answers as the part, cfi and match_mask stay zero and raw is not written.
void nemi_nand_cfi_process_data(const struct cardinfo *row, const u32 *buf, struct nand_cfi *cfi, u64 slice_mask,
                                u64 *match_mask, u8 *raw, u32 channel, u32 subch, struct nand_fc *fc)
{
    memset(cfi, 0, sizeof(*cfi));
    *match_mask = 0;
    u8 ref[8] = {};
    bool found = false;
    // `ref` is overwritten by each slice tried and ends up holding the first one that matches.
    for (u32 i = 0; i < fc->slices && !found; i++) {
        if (!((slice_mask >> i) & 1))
            continue;
        slice_id_bytes(fc, buf, i, ref);
        found = ref[0] == row->maker_code && ref[1] == row->device_code;
    }
    if (!found)
        return;

    memcpy(raw, ref, 8);
    u8 b3 = ref[2], b4 = ref[3], b5 = ref[4];
    cfi->maker = ref[0];
    cfi->device = ref[1];
    // The third byte is split into bit fields. For 0x95 that gives 2 chips, cell type 4, 2 program
    // pages, no interleave and cache programming on.
    cfi->chip_num = (u8)(1u << (b3 & 3));
    cfi->cell_type = (u8)(1u << (((b3 >> 2) & 3) + 1));
    cfi->pgm_pages = (u8)(1u << ((b3 >> 4) & 3));
    cfi->interleave = (b3 >> 6) & 1;
    cfi->cache_pgm = (b3 >> 7) & 1;
    // The fourth byte supplies these flags as well as the two size exponents used below: 0x15
    // means red_size 16, chip_org 8, serial 0, and 1 for both exponents.
    cfi->red_size = (b4 & 0x04) ? 16 : 8;
    cfi->chip_org = (b4 & 0x40) ? 16 : 8;
    cfi->serial = (b4 >> 3) & 1;
    cfi->plane_num = (u8)(1u << ((b5 >> 2) & 3));
    // The sizes are powers of two built from the row's base exponent plus the field read; the
    // masks keep the shift count within the type. Base 23 and a field of 2 give 1 << 25, or 32
    // MiB.
    cfi->plane_size = 1ULL << ((row->plane_size_exp + ((b5 >> 4) & 7)) & 63);
    cfi->eb_size = 1u << ((row->block_size_exp + ((b4 >> 4) & 3)) & 31);
    cfi->wb_size = (u16)(row->page_base_size << (b4 & 3));

    // Blank slices read as zeros and would match a row whose codes are zero; leaving here keeps
    // match_mask empty.
    if (!cfi->maker || !cfi->device)
        return;
    for (u32 i = 0; i < fc->slices; i++) {
        if (!((slice_mask >> i) & 1))
            continue;
        u8 id[8];
        slice_id_bytes(fc, buf, i, id);
        // Only maker and device are compared. A slice that returned zero for both is left out
        // without a message, any other mismatch is logged.
        if (id[0] == cfi->maker && id[1] == cfi->device)
            *match_mask |= 1ULL << i;
        else if (id[0] || id[1])
            PXM_ERR(fc->dbg, "CFI maker code mismatch at slice %d channel %d subch %d. Found %d, %d, expected %d, %d\n",
                    (int)i, (int)channel, (int)subch, id[0], id[1], cfi->maker, cfi->device);
    }
}

// Both *working_mask and the entries of sch_slice_masks are narrowed from what the caller put
// there, so they must be filled in beforehand. A die that differs does not stop the pass; 0 is
// returned once all places have been visited.
int cfi_read_all_chans_subchans(struct nand_fc *fc, struct nand_cfi *master, u64 probe_mask, u64 *working_mask,
                                u32 channels, u32 subchannels, u32 *sch_slice_masks)
{
    const u32 buf_bytes = 192;
    u32 *buf = (u32 *)nemi_kzalloc_aligned(buf_bytes, GFP_KERNEL);
    if (!buf) {
        PXM_ERR(fc->dbg, "CFI flash read failed. rc=%d\n", -12);
        return -12;
    }
    bool master_printed = false;
    for (u32 c = 0; c < channels; c++) {
        for (u32 s = 0; s < subchannels; s++) {
            u32 idx = c * subchannels + s;
            struct nand_cfi cfi;
            u64 match = 0;
            u8 raw[8] = {};
            // The whole record is compared with memcmp below, so no byte of it may be left unset.
            memset(&cfi, 0, sizeof(cfi));
            memset(buf, 0, buf_bytes);
            int rc = nemi_nand_cfi_read(fc, c, s, buf, probe_mask);
            if (rc) {
                sch_slice_masks[idx] = 0;
                PXM_ERR(fc->dbg, "CFI read for channel %d, subchannel %d failed. rc=%d\n", (int)c, (int)s, rc);
                continue;
            }
            nemi_nand_cfi_process_data(fc->part_row, buf, &cfi, probe_mask, &match, raw, c, s, fc);

            bool narrow = false;
            if (match != probe_mask) {
                PXM_INFO(fc->dbg, "CFI slicemask of 0x%llx for channel %d subch %d differs from master-slicemask of 0x%llx\n",
                         (unsigned long long)match, (int)c, (int)s, (unsigned long long)probe_mask);
                narrow = true;
            }
            // The first place visited becomes the master that all later ones are compared with,
            // and its raw bytes are kept in the controller.
            if (c == 0 && s == 0) {
                *master = cfi;
                memcpy(fc->master_cfi, raw, sizeof(fc->master_cfi));
            } else if (memcmp(&cfi, master, sizeof(cfi))) {
                PXM_ERR(fc->dbg, "CFI for channel %d, subchannel %d does not match the master CFI\n", (int)c, (int)s);
                if (!master_printed)
                    cfi_print(fc->dbg, master, 0, 0, "Master ");
                master_printed = true;
                cfi_print(fc->dbg, &cfi, c, s, "");
                narrow = true;
            }
            // The working mask collects losses from all places, while the other mask changes for
            // this place alone. With a probe mask of 0xFF and a match of 0xFB, slice 2 is dropped
            // from both.
            if (narrow) {
                *working_mask &= match;
                sch_slice_masks[idx] &= (u32)match;
            }
        }
    }
    nemi_kfree_aligned(buf);
    return 0;
}

/* ---- Die IDs --------------------------------------------------------------- */

int nemi_nand_dieid_read(struct nand_fc *fc, u32 channel, u32 subch, u32 *buf, u32 bytes, u64 slice_mask,
                         struct subchan_status *status)
{
    // `bytes` is the amount per slice, and each register supplies four of them. Below four the map
    // data is neither cleared nor read, but the routine still runs and fills in status.
    u32 words = bytes / 4;
    if (bytes >= 4)
        mapdata_clear(fc, channel, words, slice_mask);
    run_id_routine(fc, channel, subch, slice_mask, 10, status);
    if (bytes >= 4)
        mapdata_read(fc, channel, words, slice_mask, buf);
    return 0;
}

// Works on fc->dieid_current, so the caller must have stored the copy there first; `copy` itself
// is used just in the log text.
int dieid_check_dieid_and_complement_one(struct nand_fc *fc, u32 slice, u32 channel, u32 subch, u32 copy)
{
    u32 len = fc->part_row->dieid_len, h = len / 2;
    const u8 *b = &fc->dieid_current[dieid_offset(slice, channel, subch)];
    u32 j = 0;
    // The second half must be the bitwise inverse of the first: 0x3C has to be paired with 0xC3. A
    // length of zero passes at once.
    while (j < h && (u8)(b[h + j] ^ b[j]) == 0xFF)
        j++;
    if (j == h)
        return 0;

    char text[256];
    int at = 0;
    for (u32 k = 0; k < len; k++)
        at += pxm_scnprintf(text + at, sizeof(text) - at, "%02x ", b[k]);
    text[at] = 0;
    PXM_INFO(fc->dbg, "DIEID copy %d for drive '%s' slice %d channel %2d subchannel %2d  has a differing complement\n",
             (int)copy, fc->card->name, (int)slice, (int)channel, (int)subch);
    PXM_INFO(fc->dbg, "dieid-compl bytes %s for copy %d\n", text, (int)copy);
    return 1;
}

// Reads the die IDs of each place, keeps one copy per slice in fc->dieid_current and removes
// slices from that place's mask if their routine did not succeed or no copy passes the complement
// check. The masks must be filled in by the caller, as bits are only taken away.
int dieid_read_all_chans_subchans(struct nand_fc *fc, u64 slice_mask, u32 channels, u32 subchannels,
                                  u32 *sch_slice_masks)
{
    const struct cardinfo *row = fc->part_row;
    u32 len = row->dieid_len, copies = row->dieid_copies, n = fc->slices;
    size_t size = (size_t)copies * 512;
    u32 *buf = (u32 *)nemi_kzalloc_aligned(size, GFP_KERNEL);
    if (!buf) {
        PXM_ERR(fc->dbg, "Memory allocation of %zu failed for %s\n", size, "dieid DMA Buffer");
        return -12;
    }
    for (u32 c = 0; c < channels; c++) {
        for (u32 s = 0; s < subchannels; s++) {
            u32 idx = c * subchannels + s;
            struct subchan_status status;
            // Cleared for each place, so that an ID from the place before cannot be taken for this
            // one's.
            memset(buf, 0, size);
            nemi_nand_dieid_read(fc, c, s, buf, copies * len, slice_mask, &status);
            PXM_INFO(fc->dbg, "dieid rd : %p, chan %u, schan %u, succ 0x%08x, err 0x%08x, unk 0x%08x, base 0x%08llx\n",
                     (void *)buf, c, s, status.succeeded, status.failed, status.pending,
                     (unsigned long long)(uintptr_t)fc->csr);
            u32 succ = status.succeeded;
            // With this capability a success also counts for the next two slices: 0x0009 becomes
            // 0x003F. The result is cut to 16 slices.
            if (fc->card->cap_mask & 0x200)
                succ = (succ | (succ << 1) | (succ << 2)) & 0xFFFF;
            sch_slice_masks[idx] &= succ;

            // Without stored copies there is nothing to compare, and the routine's success alone
            // decides.
            if (!copies)
                continue;
            for (u32 i = 0; i < n; i++) {
                if (!((slice_mask >> i) & 1))
                    continue;
                u8 *dst = &fc->dieid_current[dieid_offset(i, c, s)];
                bool passed = false;
                // Copies are tried in order and each overwrites the one before, so the first that
                // passes stays in place; if none does, the last one stays.
                for (u32 k = 0; k < copies && !passed; k++) {
                    // Words of all slices are interleaved within a copy. With 8 slices and 32
                    // bytes per copy, copy 1 starts at word 64, and word 2 of slice 3 is at 64 + 2
                    // * 8 + 3 = 83.
                    const u32 *block = buf + (size_t)k * n * len / 4;
                    for (u32 w = 0; w < len / 4; w++)
                        memcpy(dst + 4 * w, &block[w * n + i], 4);
                    passed = !dieid_check_dieid_and_complement_one(fc, i, c, s, k);
                }
                // The slice is dropped for this channel and subchannel only; its other dies are
                // judged on their own.
                if (!passed)
                    sch_slice_masks[idx] &= ~(1u << i);
            }
        }
    }
    nemi_kfree_aligned(buf);
    return 0;
}
