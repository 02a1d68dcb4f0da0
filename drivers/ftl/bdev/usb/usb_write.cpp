/* A sector write's place in a context's open write buffer: the room a
 * request reserves (starting or committing a write buffer as needed), and
 * the data and metadata units of each sector, with their mirrored copies
 * on RAID. */
#include "ftl/bdev/usb/usb_write.h"

#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/attr/data_attr.h"
#include "ftl/bdev/core/pxm_bdev.h"
#include "ftl/bdev/io/bd_nio.h"
#include "ftl/bdev/io/bdev_io.h"
#include "ftl/bdev/wr/bdev_wr.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/mtlog/btu_mtseg.h"
#include "ftl/src/rl/rate_limit.h"
#include "ftl/src/usbseg/btu_usbseg.h"
#include "kplat/sched.h"
#include "ndm/iocheck.h"
#include "ndm/submit.h"

/* ---- Places within a write buffer ----------------------------------------- */

static u64 zone_wb(const struct pxm_bdev *bd) { return bd->params.write_block_size; }
/* The zone's reserved tail of each write buffer. */
static u64 zone_res(const struct pxm_bdev *bd) { return bd->params.read_block_size * bd->params.reserved_read_blocks; }

/* The part of a write buffer a DW-Start or DW-Commit covers, per plane. */
static u64 edge_bytes(const struct pxm_bdev *bd, u32 forced)
{
    // A forced commit covers wb_bytes and the other cases the zone's write block, both without the
    // reserved tail. Callers multiply by the planes.
    return (forced ? (u64)bd->wb_bytes : zone_wb(bd)) - zone_res(bd);
}

/* The mirrored copy of the sector at off: the read blocks of the sector
 * area are used from both ends, and within the read block the copy sits
 * half a read block on, so the two copies never share a column. */
u64 usb_mirror_data_off(const struct pxm_bdev *bd, u64 off)
{
    const u64 Z = zone_wb(bd), R = bd->params.read_block_size, s = bd->ftl_sector;
    const u64 res = zone_res(bd), area = bd->usbw->buf_bytes;
    const u64 base = off - off % Z, in_wb = off % Z;
    // r is the read block within the write buffer, spr the sectors in a read block and k the
    // sector's column in it.
    const u64 r = in_wb / R, spr = R / s, k = (in_wb % R) / s;
    // With 16 read blocks a write buffer, 1 reserved and a sector area of 12, this is 11 - r: read
    // block 0 pairs with 11, and 5 with 6.
    const u64 row = (Z / R - (Z - res - area) / R) - 1 - res / R - r;
    // The column wraps round within the read block: with 8 sectors in it, column 1 goes to 5 and
    // column 6 to 2.
    return base + row * R + ((k + spr / 2) % spr) * s;
}

static u64 usb_meta_off(const struct pxm_bdev *bd, u64 off)
{
    const u64 base = off - off % bd->wb_bytes;
    return base + qftl_usb_metadata_offset(bd->ftl, (u32)((off % zone_wb(bd)) / bd->ftl_sector));
}

static u64 usb_mirror_meta_off(const struct pxm_bdev *bd, u64 off)
{
    const u64 base = off - off % bd->wb_bytes;
    // The copies' records are numbered after those of the first copies: with 48 sectors a write
    // buffer, the record for sector 5 has its copy at index 53.
    return base + qftl_usb_metadata_offset(bd->ftl, bd->usbs_per_wb + (u32)((off % bd->wb_bytes) / bd->ftl_sector));
}

// The header block follows the sector area, so all sectors of a write buffer give the same block.
// With a 1 MiB write buffer, a 768 KiB sector area and 4 KiB blocks, any sector offset from 1 MiB
// up to the end of that area gives block 448.
u32 usb_header_pbn(const struct pxm_bdev *bd, u64 offset)
{
    const u64 Z = zone_wb(bd);
    return (u32)(((offset - offset % Z) + bd->usbw->buf_bytes) >> bd->block_shift);
}

/* ---- Service nios ------------------------------------------------------------ */

static bool take_service_nio(struct pxm_bdev *bd, struct nio **out)
{
    // Serves as the condition of a wait_event, so it either takes a nio or changes nothing. A set
    // bit means the slot holds a nio, and the lock keeps mask and slots in step.
    spin_lock(&bd->service_nio_lock);
    const u64 free = bd->service_nio_free.load();
    if (!free) {
        spin_unlock(&bd->service_nio_lock);
        return false;
    }
    // The lowest free slot: a mask of 1100 in binary picks slot 2 and leaves 1000.
    const int i = __builtin_ctzll(free);
    *out = bd->service_nios[i];
    bd->service_nios[i] = nullptr;
    bd->service_nio_free.store(free & ~(1ull << i));
    spin_unlock(&bd->service_nio_lock);
    PXM_ASSERT(*out);
    return true;
}

void usb_get_service_nio(struct pxm_bdev *bd, struct nio **out)
{
    *out = nullptr;
    // May sleep until a completion returns a nio, and callers do so with the context's semaphore
    // held. The completion must therefore never need that semaphore.
    wait_event(bd->service_nio_wq, take_service_nio(bd, out));
}

void usb_put_service_nio(struct pxm_bdev *bd, struct nio *nio)
{
    spin_lock(&bd->service_nio_lock);
    const u64 free = bd->service_nio_free.load();
    // The nio goes to the lowest empty slot, not necessarily the one it came from: with a mask of
    // 1011 in binary that is slot 2.
    const int i = __builtin_ctzll(~free);
    PXM_ASSERT(free != ~0ull && !bd->service_nios[i]);
    bd->service_nios[i] = nio;
    bd->service_nio_free.store(free | (1ull << i));
    spin_unlock(&bd->service_nio_lock);
    wake_up(&bd->service_nio_wq);
}

/* One DW-Start or DW-Commit unit over the context's write buffer. */
static void setup_edge_unit(struct pxm_bdev *bd, struct usb_ctx *ctx, struct nio *sn, u32 flag, u32 forced)
{
    // One unit spans all planes, starting at plane 0's offset. All the fields below are set anew
    // because a service nio is reused for starts and commits alike.
    const u64 len = edge_bytes(bd, forced) * ctx->planes;
    sn->op = NIO_OP_DW;
    sn->cnt = 1;
    sn->flags = 0;
    sn->status = 0;
    sn->bytes = (u32)len;
    sn->end_io_data = (u64)(uintptr_t)ctx;
    sn->early_end_io = nullptr;
    sn->end_io = usb_start_commit_final_done;
    struct iounit *u = &sn->iou[0];
    memset(u, 0, sizeof(*u));
    u->offset = ctx->open_off[0];
    u->len = (s32)len;
    u->flags = flag | (ctx->planes == 2 ? USB_IOU_TWO_PLANES : 0);
    u->skip_slice_mask[0] = u->skip_slice_mask[1] = 0;
    u->iodesc = &sn->iodesc[0];
    // The unit carries no data address; the staging buffers travel in dmadesc, from where the
    // commit's completion frees them.
    sn->iodesc[0].addr = 0;
    sn->iodesc[0].len = (s32)len;
    for (u32 p = 0; p < USB_MAX_PLANES; p++)
        sn->dmadesc[p] = p < ctx->planes && ctx->dma[p] ? &ctx->dma[p]->d : nullptr;
}

static void submit_service_nio(struct pxm_bdev *bd, struct nio *sn)
{
    const int rc = ndm_submit_io(sn, 1);
    // The contexts have no way back from a start or commit that was not taken, so a refusal stops
    // the kernel.
    if (rc) {
        PXM_ERR(bd->dbg_usb, "usb service nio submission failed %d\n", rc);
        BUG_ON(1);
    }
}

// Opens a new write buffer. The caller holds the context's semaphore and the context is closed. On
// an error the state is left closed, and force_commit and deactivated may still have been changed
// for the caller to act on.
int usb_ctx_start(struct pxm_bdev *bd, struct usb_ctx *ctx, u32 *force_commit, u32 *deactivated)
{
    struct btu_device *btu = bd->ftl;
    u32 first = 0, flags = 0, credits = 0, forced = 0;
    const int rc = qftl_btu_alloc_blocks(btu, btu->planes * btu->d.fb_per_wb, &first, &ctx->alloc, ASEG_KIND_USB,
                                         ALLOC_WTYPE_DW, 0, &forced, &flags, &credits, nullptr, BD_MT_KIND_USB);
    if (forced)
        *force_commit = 1;
    *deactivated += credits;
    if (rc) {
        /* A failed choice still marked its DUs in use: give them back
         * before the caller sleeps on it. */
        qftl_btu_commit_alloc(btu, &ctx->alloc);
        return rc;
    }
    ctx->planes = (flags & ALLOC_SINGLE_PLANE) ? 1 : bd->num_planes;
    for (u32 p = 0; p < USB_MAX_PLANES; p++) {
        // Planes lie an erase block apart: first block 1024 with 4 KiB blocks and 8 MiB erase
        // blocks puts plane 0 at 4 MiB and plane 1 at 12 MiB. An unused plane gets 0.
        ctx->open_off[p] = p < ctx->planes ? ((u64)first << bd->block_shift) + p * bd->params.erase_block_size : 0;
        ctx->cur_off[p] = ctx->open_off[p];
    }
    ctx->sectors_allocated = 0;
    struct nio *sn = nullptr;
    usb_get_service_nio(bd, &sn);
    if (ndm_get_multiple_dma_buffer(bd->zone, ctx->dma, bd->usbw->dma_pool, (s32)ctx->planes)) {
        PXM_ERR(bd->dbg_usb, "Could not allocate DMABUF for pool id 0x%x\n", bd->usbw->dma_pool);
        BUG_ON(1);
    }
    /* Sectors are acknowledged before their program, as delayed writes are:
     * the buffer must stay early-terminated. */
    setup_edge_unit(bd, ctx, sn, USB_IOU_START | IOU_FLAG_NO_NONEWT, 0);
    ctx->state = USB_CTX_OPEN;
    // Reset together with sectors_allocated, as usb_commit_ctx waits for the two to be equal.
    ctx->sectors_submitted.store(0);
    submit_service_nio(bd, sn);
    return 0;
}

void usb_commit_ctx(struct pxm_bdev *bd, struct usb_ctx *ctx, u32 forced)
{
    struct nio *sn = nullptr;
    usb_get_service_nio(bd, &sn);
    // Every reserved place must have been submitted, or the commit could overtake sectors still
    // being built. The caller holds the semaphore, so sectors_allocated cannot grow during the
    // wait.
    wait_event(ctx->submit_wq, ctx->sectors_submitted.load() == ctx->sectors_allocated);
    // Copies the staging buffers' descriptors into the nio, so it has to come before the context's
    // pointers are cleared.
    setup_edge_unit(bd, ctx, sn, USB_IOU_COMMIT, forced);
    /* The commit's completion frees the staging buffers. */
    for (auto &d : ctx->dma)
        d = nullptr;
    submit_service_nio(bd, sn);
    qftl_btu_commit_alloc(bd->ftl, &ctx->alloc);
    ctx->state = USB_CTX_CLOSED;
}

// Reserves count places and returns the first one. The caller holds the semaphore and has checked
// the room. With 48 sectors a plane, 44 allocated and a count of 8, plane 0 moves on by 4 sectors
// and plane 1 by 4; build_sector_units later crosses at the same point.
void usb_ctx_add_plane_offsets(struct pxm_bdev *bd, struct usb_ctx *ctx, u64 *offset, u32 *plane, u32 count)
{
    const u32 usbs = bd->usbs_per_wb;
    BUG_ON(ctx->planes > USB_MAX_PLANES);
    const u32 p = ctx->sectors_allocated / usbs;
    BUG_ON(p >= ctx->planes);
    *plane = p;
    *offset = ctx->cur_off[p];
    const u32 left = usbs - ctx->sectors_allocated % usbs;
    if (left >= count) {
        ctx->cur_off[p] += (u64)count * bd->ftl_sector;
    } else {
        /* Only plane 0 runs over, into plane 1. */
        BUG_ON(p != 0 || ctx->planes != 2);
        ctx->cur_off[0] += (u64)left * bd->ftl_sector;
        ctx->cur_off[1] += (u64)(count - left) * bd->ftl_sector;
    }
    // The count is kept in eight bits, so the sectors of all planes together must not exceed 255.
    ctx->sectors_allocated = (u8)(ctx->sectors_allocated + count);
    BUG_ON(ctx->sectors_allocated > ctx->planes * usbs);
}

/* ---- Units of one request ------------------------------------------------------ */

/* A unit whose descriptor lies in the plane's staging buffer at the
 * unit's offset within the write buffer. */
static void setup_staged_unit(struct pxm_bdev *bd, struct usb_ctx *ctx, struct nio *nio, u32 ui, u32 plane, u64 off,
                              u32 len, u32 flags)
{
    struct iounit *u = &nio->iou[ui];
    struct dmadesc *d = &ctx->dma[plane]->d;
    // The staging buffer mirrors the layout of the write buffer: with a 1 MiB write buffer, offset
    // 5 MiB + 8192 is staged at 8192.
    const u64 so = off % zone_wb(bd);
    memset(u, 0, sizeof(*u));
    u->offset = off;
    u->len = (s32)len;
    u->flags = flags | IOU_FLAG_PCI_MAPPED;
    u->iodesc = &nio->iodesc[ui];
    u->dmadesc = d;
    nio->iodesc[ui].addr = d->dmaaddr + so;
    nio->iodesc[ui].len = (s32)len;
    nio->iodesc[ui].dmadesc_id = (u8)plane;
    // A unit ending exactly at the buffer's end still fits.
    if (so + len > d->len) {
        PXM_ERR(bd->dbg_usb, "FREEZE:  cpu addr %p dma_desc cpu_addr %p len %lu\n",
                (void *)((u8 *)d->cpuaddr + so), d->cpuaddr, (unsigned long)d->len);
        BUG_ON(1);
    }
}

/* The record of one sector, its 16-byte halves doubled into slot. */
static void build_metadata(struct pxm_bdev *bd, u32 ns, u64 lsec, u64 psec, u32 seq, u32 orig, u32 ec, u32 dattr,
                           u32 attr, u8 *slot)
{
    struct btu_device *btu = bd->ftl;
    if (qftl_vsan_sparse_enabled(btu)) {
        struct usb_vcmeta v;
        // Cleared first, so padding and unset fields hold known bytes instead of leftovers from
        // the stack.
        memset(&v, 0, sizeof(v));
        v.ns = (u16)ns;
        v.lsec = lsec;
        v.psec = psec;
        v.sq = seq;
        v.pbn = orig;
        v.ec = ec;
        v.dattr = (u16)dattr;
        v.cls = (u8)attr;
        // Covers the bytes in front of the crc field, so the other fields must be filled in by
        // now.
        v.crc = usb_meta_crc(btu, &v, offsetof(struct usb_vcmeta, crc));
        usb_interleave(&v, sizeof(v), slot);
        return;
    }
    struct usb_meta m;
    memset(&m, 0, sizeof(m));
    m.lsec_lo = (u32)lsec;
    m.psec_lo = (u32)psec;
    m.sq = seq;
    m.pbn = orig;
    m.ec = ec;
    // Sector numbers are split into 32 low and 16 high bits: 0x123456789 becomes 0x23456789 and 1.
    // This layout is filled without the namespace and class, which the other one carries.
    m.lsec_hi = (u16)(lsec >> 32);
    m.psec_hi = (u16)(psec >> 32);
    m.dattr = (u16)dattr;
    m.crc = usb_meta_crc(btu, &m, offsetof(struct usb_meta, crc));
    usb_interleave(&m, sizeof(m), slot);
}

static u32 sector_data_attr(const struct pxm_bdev *bd, const void *data)
{
    if (bd->data_attr_type == DATTR_TYPE_NONE)
        return DATTR_NONE;
    return caculate_data_attr_for_block(data, DATTR_SECTOR, bd->data_attr_type);
}

/* Builds the request's units at the reserved places: 0, or the failing
 * call's error with the map-sector references given back. */
static int build_sector_units(struct pxm_bdev *bd, struct usb_ctx *ctx, u32 ns, u64 start, u32 attr, u32 nsec,
                              struct ioctx *ioc, struct nio *nio, u64 place, u32 plane)
{
    struct btu_device *btu = bd->ftl;
    struct bd_nio_area *a = BD_NIO(nio);
    const u32 S = (u32)bd->ftl_sector, mds = qftl_btu_usb_metadata_size(btu);
    // Despite its name this is a length in bytes, added to the plane's open offset below.
    const u64 plane_end_sectors = (u64)bd->usbs_per_wb * S;
    u32 ui = 0;
    for (u32 i = 0; i < nsec; i++) {
        const u64 lsec = start + i;
        const u64 lbn = lsec >> bd->block_sector_shift;
        u8 *stage = (u8 *)ctx->dma[plane]->d.cpuaddr;
        const u64 Z = zone_wb(bd);

        void *src = nullptr;
        u32 got = 0;
        int rc = ioctx_get_current_data(ioc, 1, &src, &got);
        if (!rc && got != 1)
            rc = -EFAULT;
        if (rc) {
            // Sectors before i hold a reference and sector i does not yet. The units built so far
            // are simply not submitted.
            usb_drop_map_refs(bd, nio, i);
            return rc;
        }
        memcpy(stage + place % Z, src, S);
        // Computed on the staged copy, so the attribute describes the bytes that will be written
        // even if the source changes meanwhile.
        const u32 dattr = sector_data_attr(bd, stage + place % Z);
        setup_staged_unit(bd, ctx, nio, ui, plane, place, S, USB_IOU_DATA);

        u32 orig = 0, seq = 0, ec = 0, is_new = 0;
        qftl_lock_lbn(btu, ns, lbn, nullptr);
        // Takes the map reference that the early completion later turns into a map entry or drops.
        // The lock covers this call alone, not the copying.
        rc = qftl_init_map_sector(btu, ns, lbn, attr, &orig, &seq, &ec, &is_new, 0);
        qftl_unlock_lbn(btu, ns, lbn, nullptr);
        if (rc) {
            usb_drop_map_refs(bd, nio, i);
            return rc;
        }
        // allocate_usb_and_write took a credit for each sector, and one that adds no new map
        // sector does not need it: 8 sectors of which 3 are not new give 3 back.
        if (!is_new)
            rate_limit_return_credit(btu->usb_rl_id, 1);

        // The record is built in the nio and then copied to the staging buffer, because the
        // completions read it back from here.
        u8 *slot = a->req.md[i];
        build_metadata(bd, ns, lsec, place / S, seq, orig, ec, dattr, attr, slot);
        const u64 mo = usb_meta_off(bd, place);
        memcpy(stage + mo % Z, slot, mds);
        setup_staged_unit(bd, ctx, nio, ui + 1, plane, mo, mds, USB_IOU_META);
        ui += 2;
        // Data, metadata, data copy, metadata copy is the order that group_stride and the
        // completions count on.
        if (bd->raid) {
            const u64 p2 = usb_mirror_data_off(bd, place), m2 = usb_mirror_meta_off(bd, place);
            memcpy(stage + p2 % Z, stage + place % Z, S);
            setup_staged_unit(bd, ctx, nio, ui, plane, p2, S, USB_IOU_DATA);
            memcpy(stage + m2 % Z, slot, mds);
            setup_staged_unit(bd, ctx, nio, ui + 1, plane, m2, mds, USB_IOU_META);
            ui += 2;
        }
        place += S;
        // Moves to the next plane only while sectors remain; a request ending exactly at the last
        // plane's end would otherwise trip the check below.
        if (place == ctx->open_off[plane] + plane_end_sectors && i + 1 < nsec) {
            plane++;
            BUG_ON(plane >= ctx->planes);
            place = ctx->open_off[plane];
        }
    }
    BUG_ON(ui != (u32)nio->cnt);
    return 0;
}

// The semaphore covers just the reservation. Copying and submission run outside it, so several
// writers can fill one write buffer at once, and sectors_submitted tells the commit when they are
// done. On an error the map references have been dropped.
int alloc_usb_sectors_and_submit_dwwrites(struct pxm_bdev *bd, struct usb_ctx *ctx, u32 *force_commit,
                                          u32 *deactivated, u32 ns, u64 start, u32 attr, u32 count,
                                          struct ioctx *ioc, struct nio *nio)
{
    struct usb_dev *uw = bd->usbw;
    const u32 usbs = bd->usbs_per_wb;
    u64 place = 0;
    u32 plane = 0;
    for (;;) {
        down(&ctx->sem);
        if (ctx->state == USB_CTX_OPEN) {
            const u32 room = usbs * ctx->planes - ctx->sectors_allocated;
            if (room >= count)
                break;
            // A request is never split over two write buffers. With 96 places, 92 taken and a
            // count of 8, the last 4 are given up, 2048 bytes of padding, and a new write buffer
            // is started below.
            usb_commit_ctx(bd, ctx, 0);
            uw->nofit_padding.fetch_add((u64)room * 512);
        }
        const int rc = usb_ctx_start(bd, ctx, force_commit, deactivated);
        if (!rc)
            break;
        // Released before the forced commit and the sleep, so other writers and usb_force_commit
        // can use the context. The next round therefore looks at its state afresh.
        up(&ctx->sem);
        if (rc != -EBUSY)
            return rc;
        // Cleared once acted on, so the caller does not force the same commit again.
        if (*force_commit) {
            *force_commit = 0;
            dw_aggr_force_commit(bd, 0, 1, 1, 0);
        }
        msleep(1);
    }
    usb_ctx_add_plane_offsets(bd, ctx, &place, &plane, count);
    up(&ctx->sem);

    const u32 nsec = count * 512 / (u32)bd->ftl_sector;
    BUG_ON(nsec > USB_MAX_SECTORS);
    int rc = build_sector_units(bd, ctx, ns, start, attr, nsec, ioc, nio, place, plane);
    if (!rc) {
        uw->sectors_allocated.fetch_add(count);
        rc = ndm_submit_io(nio, 1);
        // All nsec sectors hold a reference by now. A failure inside build_sector_units has
        // already dropped its own, so the two cases must stay apart.
        if (rc)
            usb_drop_map_refs(bd, nio, nsec);
    }
    /* Reserved places are accounted as submitted either way, or the
     * context's commit would wait for them for ever. */
    ctx->sectors_submitted.fetch_add(count);
    // A commit may be waiting in usb_commit_ctx for exactly this request's sectors.
    wake_up(&ctx->submit_wq);
    return rc;
}
