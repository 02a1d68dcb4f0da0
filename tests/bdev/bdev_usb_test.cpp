/* Sector-granular writes on a prepared zone of a model card, through the
 * request entry: unaligned writes of every size and offset read back
 * through the read path, the map sectors and raw reads of flash; the units handed to the
 * scheduler; each sector's metadata record on flash with its doubled
 * halves, its CRC and, with RAID, its mirrored copies; a request that does
 * not fit, one that runs from plane 0 into plane 1, and a forced commit of
 * an open empty context. */
#include <algorithm>
#include <map>
#include <vector>

#include "bdev_disk_fixture.h"
#include "common/ndm_submit_rec.h"
#include "ftl/bdev/usb/usb_write.h"
#include "ftl/bdev/wr/bdev_wr.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mapupd/btu_mapupd.h"
#include "ftl/src/usbseg/btu_usbseg.h"
#include "ftl/bdev/attr/data_attr.h"
#include "port/src/module/nemi_util.h"

namespace {

constexpr u32 SECT = 512;

class BdevUsb : public BdevDisk {
protected:
    /* Attached once; each call prepares the zone anew. */
    void prep(u32 raid, u32 dattr)
    {
        if (!bd) {
            ASSERT_NO_FATAL_FAILURE(attach());
        }
        wbs.clear();
        struct qftl_format_param fp = {};
        fp.raid = raid;
        fp.data_attr_type = dattr;
        ASSERT_EQ(prepare(&fp), 0);
        ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
        ftl = bd->ftl;
        uw = bd->usbw;
        ASSERT_NE(uw, nullptr);
        ASSERT_EQ(bd->raid != 0, raid != 0);
        B = 1u << bd->block_sector_shift;
        Z = bd->params.write_block_size;
        data();
        for (u32 w = 0; w < BDEV_STATS_WORDS; w++)
            stats0[w] = bd->stats.w[w].load();
    }
    u64 stat(u32 w) { return bd->stats.w[w].load() - stats0[w]; }
    /* Every open write buffer committed and every sector nio finished. */
    void drain() { usb_force_commit_and_drain(bd); }
    /* The write buffer holding byte off, as a raw read returns it. */
    const std::vector<u8> &wb_at(u64 off)
    {
        const u64 base = off - off % Z;
        auto it = wbs.find(base);
        if (it != wbs.end())
            return it->second;
        std::vector<u8> &b = wbs[base];
        b.assign(Z, 0);
        raw_op r = {};
        r.op = 0x01;
        r.offset = base;
        r.buf = (u64)(uintptr_t)b.data();
        r.length = (u32)Z;
        EXPECT_EQ(ioctl(IOC_RAWOP, &r), 0) << "raw read at " << base;
        return b;
    }
    /* Where the map sector of lsec's block says the sector lies (0: not
     * listed). */
    u64 psn_of(u64 lsec)
    {
        u64 psn = 0;
        u32 cls = 0, dattr = 0, in = 0;
        const u64 lbn = lsec >> bd->block_sector_shift;
        EXPECT_EQ(qftl_read_map_sector(ftl, 0, lbn, (u32)(lsec & bd->block_sector_mask), &psn, 0, &cls, &dattr, &in),
                  0);
        if (psn)
            qftl_btu_put_seg_reference(ftl, (u32)(psn * SECT / bd->ftl_block), 1);
        return in ? psn : 0;
    }
    /* count sectors from the start of the data run, through the entry. */
    int write_bio(u64 sector, u32 count) { return run(disk_bio(true, sector, {count})); }
    std::string dw_usb()
    {
        std::vector<char> b(1 << 16);
        struct seq_file s;
        plat_seq_init(&s, b.data(), b.size());
        s64 pos = 0;
        EXPECT_EQ(uw->reg.seq_show(&s, &uw->reg, &pos), 0);
        return std::string(b.data(), s.count);
    }
    std::string scan_stats()
    {
        std::vector<char> b(1 << 16);
        struct seq_file s;
        plat_seq_init(&s, b.data(), b.size());
        s64 pos = 0;
        struct vreg *r = &ftl->usb->reg;
        EXPECT_EQ(r->seq_show(&s, r, &pos), 0);
        return std::string(b.data(), s.count);
    }
    void fill(u64 off, u32 count, u32 seed)
    {
        for (u32 i = 0; i < count * SECT; i++)
            data_va[off + i] = (u8)((i * 131u + seed * 7u + (i >> 9) * 13u) ^ (seed >> 3));
    }

    struct btu_device *ftl = nullptr;
    struct usb_dev *uw = nullptr;
    u32 B = 8;
    u64 Z = 0;
    std::map<u64, std::vector<u8>> wbs;
    u64 stats0[BDEV_STATS_WORDS] = {};
};

/* Every unaligned size and offset within a block, RAID off and on, each
 * attribute type: what was acknowledged reads back through the read path
 * (unwritten sectors as zeros) and from where the map sectors say, each
 * with its record (and mirrored record) in place; sectors not written stay
 * unlisted, and the counters add up. */
TEST_F(BdevUsb, UnalignedWritesReadBack)
{
    struct cfg {
        u32 raid, dattr;
    } const cfgs[] = {{0, 0}, {1, 1}, {1, 2}, {0, 1}};  /* attributes come with RAID only */
    for (const cfg &c : cfgs) {
        SCOPED_TRACE(testing::Message() << "raid " << c.raid << " attr " << c.dattr);
        ASSERT_NO_FATAL_FAILURE(prep(c.raid, c.dattr));
        /* One region of two blocks per case, so each case's neighbours stay
         * unwritten. */
        std::map<u64, std::vector<u8>> expect;
        u64 region = 0, nreq = 0, nsec = 0;
        for (u32 off = 0; off < B; off++) {
            for (u32 n = 1; n < 2 * B; n++) {
                if (off == 0 && n == B)
                    continue;           /* a whole block is not a sector write */
                const u64 start = region * 2 * B + off;
                const u32 seed = (u32)(region * 31 + c.raid * 7 + c.dattr);
                fill(0, n, seed);
                ASSERT_EQ(write_bio(start, n), 0) << "start " << start << " count " << n;
                for (u32 i = 0; i < n; i++)
                    expect[start + i].assign(data_va + i * SECT, data_va + (i + 1) * SECT);
                region++;
                nreq++;
                nsec += n;
            }
        }
        /* Through the read path first, while write buffers are still open. */
        const u64 rd = 64 * 1024;
        for (u64 r = 0; r < region; r++) {
            ASSERT_EQ(run(disk_bio(false, r * 2 * B, {2 * B}, rd)), 0) << "region " << r;
            for (u64 s = r * 2 * B; s < (r + 1) * 2 * B; s++) {
                const u8 *got = data(rd + (s - r * 2 * B) * SECT);
                auto it = expect.find(s);
                const std::vector<u8> zeros(SECT, 0);
                const std::vector<u8> &want = it == expect.end() ? zeros : it->second;
                ASSERT_EQ(memcmp(got, want.data(), SECT), 0) << "read of sector " << s;
            }
        }
        drain();
        for (u64 r = 0; r < region; r++)
            for (u64 s = r * 2 * B; s < (r + 1) * 2 * B; s++) {
                const u64 psn = psn_of(s);
                auto it = expect.find(s);
                if (it == expect.end()) {
                    EXPECT_EQ(psn, 0u) << "sector " << s << " was never written";
                    continue;
                }
                ASSERT_NE(psn, 0u) << "sector " << s;
                const std::vector<u8> &wb = wb_at(psn * SECT);
                const u64 at = psn * SECT % Z;
                ASSERT_TRUE(std::equal(it->second.begin(), it->second.end(), wb.begin() + (long)at))
                    << "sector " << s << " at psn " << psn;
                /* Its record, and with RAID the record's mirror, where the scan looks. */
                const u64 off = psn * SECT, base = off - off % bd->wb_bytes;
                const u32 mds = qftl_btu_usb_metadata_size(ftl), i = (u32)((off % Z) / SECT);
                const u64 mo = base + qftl_usb_metadata_offset(ftl, i);
                u8 rec[64], twin[64];
                usb_deinterleave(wb.data() + mo % Z, mds / 2, rec, twin);
                EXPECT_EQ(nemi_crc32_le(qftl_get_seed(ftl), rec, mds / 2), 0u) << "record of sector " << s;
                EXPECT_EQ(((const struct usb_meta *)rec)->lsec_lo, (u32)s);
                if (c.raid) {
                    const u64 m2 = base + qftl_usb_metadata_offset(ftl, bd->usbs_per_wb + i);
                    EXPECT_EQ(memcmp(wb.data() + mo % Z, wb_at(m2).data() + m2 % Z, mds), 0)
                        << "mirrored record of sector " << s;
                }
            }
        EXPECT_EQ(stat(BST_RR_RECEIVED), nreq);
        EXPECT_EQ(stat(BST_WR_PROCESSED), nreq);
        EXPECT_EQ(stat(BST_BYTES_WRITTEN), nsec * SECT);
        EXPECT_EQ(stat(BST_WR_FAILED), 0u);
        EXPECT_EQ(uw->sectors_allocated.load(), (s64)nsec);
        EXPECT_EQ(uw->sectors_written.load(), (s64)nsec);
        EXPECT_EQ(stat(BST_NIO_ALLOC), stat(BST_NIO_FREED));
        EXPECT_EQ(bd->service_nio_free.load(), ~0ull);
    }
}

/* The units of parts of op DW, flags without the mapping bit. */
static std::vector<ndm_rec_unit> units_of(const std::vector<ndm_rec_part> &parts, u32 mask, u32 flags)
{
    std::vector<ndm_rec_unit> out;
    for (const ndm_rec_part &p : parts)
        for (const ndm_rec_unit &u : p.units)
            if ((u.flags & mask) == flags)
                out.push_back(u);
    return out;
}

/* A 512-byte write in the middle of a block, RAID off and on: one DW nio
 * of units 0x51 / 0x11 (two more, the mirrored copies, with RAID) between
 * a DW-Start and, once forced, a DW-Commit over the zone's data part; on
 * flash the sector and its record with halves doubled and a CRC that
 * checks to 0 with the FTL's seed, the copies where the mirror rules put
 * them; the block's map sector lists the first copy. */
TEST_F(BdevUsb, OneSectorUnitsAndItsRecordsOnFlash)
{
    for (u32 raid = 0; raid < 2; raid++) {
        SCOPED_TRACE(testing::Message() << "raid " << raid);
        ASSERT_NO_FATAL_FAILURE(prep(raid, 1));
        /* Attributes come with RAID only. */
        EXPECT_EQ(bd->data_attr_type, raid ? 1u : 0u);
        const u64 lsec = 5 * B + 3;
        fill(0, 1, 77 + raid);
        ndm_submit_recorder rec;
        ASSERT_EQ(write_bio(lsec, 1), 0);
        drain();
        const std::vector<ndm_rec_part> parts = rec.parts_of(NIO_OP_DW);

        const std::vector<ndm_rec_unit> starts = units_of(parts, 0xFF, USB_IOU_START);
        const std::vector<ndm_rec_unit> commits = units_of(parts, 0xFF, USB_IOU_COMMIT);
        ASSERT_EQ(starts.size(), 1u);
        ASSERT_EQ(commits.size(), 1u);
        const u64 res = bd->params.read_block_size * bd->params.reserved_read_blocks;
        const u32 planes = (starts[0].flags & USB_IOU_TWO_PLANES) ? 2 : 1;
        EXPECT_EQ(starts[0].len, (s32)((Z - res) * planes));
        EXPECT_EQ(commits[0].offset, starts[0].offset);
        EXPECT_TRUE(starts[0].flags & IOU_FLAG_NO_NONEWT) << "acknowledged before the program: an EWT buffer";
        EXPECT_EQ(commits[0].flags, starts[0].flags - IOU_FLAG_NO_NONEWT - USB_IOU_START + USB_IOU_COMMIT);

        const ndm_rec_part *w = nullptr;
        for (const ndm_rec_part &p : parts)
            if (!p.units.empty() && (p.units[0].flags & 0x7F) == USB_IOU_DATA)
                w = &p;
        ASSERT_NE(w, nullptr) << "the sector's nio";
        const std::vector<u32> want = raid ? std::vector<u32>{0xD1, 0x91, 0xD1, 0x91} : std::vector<u32>{0xD1, 0x91};
        ASSERT_EQ(w->units.size(), want.size());
        for (size_t k = 0; k < want.size(); k++)
            EXPECT_EQ(w->units[k].flags, want[k]) << k;
        EXPECT_EQ(w->flags & (NIO_FLAG_USB_IOUS | NIO_FLAG_IOU_DMABUF | NIO_FLAG_USER_IO),
                  (u32)(NIO_FLAG_USB_IOUS | NIO_FLAG_IOU_DMABUF | NIO_FLAG_USER_IO));

        const u64 data = w->units[0].offset, md = w->units[1].offset;
        EXPECT_EQ(data, starts[0].offset) << "the first sector of a fresh write buffer";
        EXPECT_EQ(psn_of(lsec), data / SECT) << "the map sector lists the first copy";
        const u32 mds = qftl_btu_usb_metadata_size(ftl);
        EXPECT_EQ(w->units[1].len, (s32)mds);
        EXPECT_EQ(md, data - data % bd->wb_bytes + qftl_usb_metadata_offset(ftl, (u32)((data % Z) / SECT)));

        auto sector_at = [&](u64 off) {
            const std::vector<u8> &b = wb_at(off);
            return std::vector<u8>(b.begin() + (long)(off % Z), b.begin() + (long)(off % Z + SECT));
        };
        const std::vector<u8> src(data_va, data_va + SECT);
        EXPECT_EQ(sector_at(data), src);
        auto check_slot = [&](u64 off) {
            const std::vector<u8> &b = wb_at(off);
            const u8 *slot = b.data() + off % Z;
            for (u32 h = 0; h < mds; h += 32)
                EXPECT_EQ(memcmp(slot + h, slot + h + 16, 16), 0) << "half at " << h << " doubled";
            u8 r[64], twin[64];
            usb_deinterleave(slot, mds / 2, r, twin);
            EXPECT_EQ(nemi_crc32_le(qftl_get_seed(ftl), r, mds / 2), 0u) << "CRC with the FTL seed";
            const struct usb_meta *m = (const struct usb_meta *)r;
            EXPECT_EQ(m->lsec_lo, (u32)lsec);
            EXPECT_EQ(m->psec_lo, (u32)(data / SECT));
            EXPECT_EQ(m->pbn, 0u) << "the block had no whole-block location";
            const u32 type = bd->data_attr_type;
            EXPECT_EQ(m->dattr, (u16)(type ? caculate_data_attr_for_block(src.data(), SECT, type) : DATTR_NONE));
            return std::vector<u8>(slot, slot + mds);
        };
        const std::vector<u8> first = check_slot(md);
        if (raid) {
            const u64 R = bd->params.read_block_size, spr = R / SECT;
            const u64 area = (u64)bd->usbs_per_wb * 2 * SECT;
            const u64 row = (Z - Z % R) / R, r0 = (data % Z) / R, k0 = (data % R) / SECT;
            const u64 mirror = data - data % Z + (row - (Z - res - area) / R - 1 - res / R - r0) * R +
                               ((k0 + spr / 2) % spr) * SECT;
            EXPECT_EQ(w->units[2].offset, mirror);
            EXPECT_EQ(sector_at(w->units[2].offset), src) << "the mirrored data";
            EXPECT_EQ(w->units[3].offset, data - data % bd->wb_bytes +
                                              qftl_usb_metadata_offset(ftl, bd->usbs_per_wb + (u32)((data % bd->wb_bytes) / SECT)));
            EXPECT_EQ(check_slot(w->units[3].offset), first) << "the mirrored record";
        }
        EXPECT_EQ(uw->forced_commits.load(), 1);
        EXPECT_EQ(uw->forced_commit_padding.load(), ((u64)bd->usbs_per_wb * planes - 1) * SECT);
    }
}

/* 15-sector writes fill the contexts round robin: a request that runs
 * past plane 0's part goes on at plane 1's open offset, and one that does
 * not fit what is left commits the buffer, counts the rest as no-fit
 * padding and opens a new one. */
TEST_F(BdevUsb, RequestsCrossIntoPlaneOneAndCommitWhenTheyDoNotFit)
{
    ASSERT_NO_FATAL_FAILURE(prep(0, 0));
    const u32 n = 15, usbs = bd->usbs_per_wb;
    bool crossed = false, nofit = false;
    fill(0, n, 3);
    for (u32 i = 0; i < 4 * uw->nctx * (2 * usbs / n + 1) && !(crossed && nofit); i++) {
        struct usb_ctx *c = &uw->ctx[(uw->next.load() + 1) % uw->nctx];
        const bool open = c->state == USB_CTX_OPEN;
        const u32 planes = open ? c->planes : 0, before = c->sectors_allocated;
        const u64 open0 = c->open_off[0], open1 = c->open_off[1], pad0 = uw->nofit_padding.load();
        ndm_submit_recorder rec;
        ASSERT_EQ(write_bio(i * 2 * B + 1, n), 0);
        const std::vector<ndm_rec_unit> data = units_of(rec.parts_of(NIO_OP_DW), 0x7F, USB_IOU_DATA);
        ASSERT_EQ(data.size(), n);
        if (open && planes * usbs - before < n) {
            SCOPED_TRACE("did not fit");
            EXPECT_EQ(uw->nofit_padding.load() - pad0, (u64)(planes * usbs - before) * SECT);
            EXPECT_EQ(units_of(rec.parts_of(NIO_OP_DW), 0xFF, USB_IOU_COMMIT).size(), 1u);
            EXPECT_EQ(units_of(rec.parts_of(NIO_OP_DW), 0xFF, USB_IOU_START).size(), 1u);
            EXPECT_NE(c->open_off[0], open0) << "a new write buffer";
            EXPECT_EQ(data[0].offset, c->open_off[0]);
            EXPECT_EQ(c->sectors_allocated, n);
            nofit = true;
        } else if (open && planes == 2 && before < usbs && before + n > usbs) {
            SCOPED_TRACE("crossed");
            const u32 in0 = usbs - before;
            EXPECT_EQ(data[in0 - 1].offset, open0 + (u64)(usbs - 1) * SECT) << "plane 0's last place";
            EXPECT_EQ(data[in0].offset, open1) << "plane 1's open offset";
            EXPECT_EQ(data[n - 1].offset, open1 + (u64)(n - in0 - 1) * SECT);
            EXPECT_EQ(c->cur_off[1], open1 + (u64)(n - in0) * SECT);
            crossed = true;
        }
    }
    EXPECT_TRUE(nofit);
    EXPECT_TRUE(crossed || uw->ctx[0].planes == 1) << "two-plane write buffers";
    drain();
    for (u32 s = 0; s < n; s++)
        EXPECT_NE(psn_of(1 + s), 0u);
}

/* A context opened but given no sector: its forced commit covers the whole
 * buffer, all of it counted as padding. */
TEST_F(BdevUsb, ForcedCommitOfAnOpenEmptyContextPadsTheWholeBuffer)
{
    ASSERT_NO_FATAL_FAILURE(prep(1, 0));
    struct usb_ctx *c = &uw->ctx[0];
    ndm_submit_recorder rec;
    u32 force = 0, deact = 0;
    ::down(&c->sem);
    ASSERT_EQ(usb_ctx_start(bd, c, &force, &deact), 0);
    ::up(&c->sem);
    ASSERT_EQ(c->state, USB_CTX_OPEN);
    EXPECT_EQ(usb_force_commit(bd, 0, 1, 1), 0);
    EXPECT_EQ(c->state, USB_CTX_CLOSED);
    drain();
    EXPECT_EQ(uw->forced_commits.load(), 1);
    EXPECT_EQ(uw->forced_commit_padding.load(), (u64)bd->usbs_per_wb * c->planes * SECT);
    const std::vector<ndm_rec_unit> cm = units_of(rec.parts_of(NIO_OP_DW), 0xFF, USB_IOU_COMMIT);
    ASSERT_EQ(cm.size(), 1u);
    const u64 res = bd->params.read_block_size * bd->params.reserved_read_blocks;
    EXPECT_EQ(cm[0].offset, c->open_off[0]);
    EXPECT_EQ(cm[0].len, (s32)((bd->wb_bytes - res) * c->planes));
    const std::string t = dw_usb();
    EXPECT_NE(t.find("Total forced commits\t\t: 1\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\tCTX state\t\t:  0x2\n"), std::string::npos) << t;
    EXPECT_EQ(bd->service_nio_free.load(), ~0ull);
}

/* The status a sector nio's first unit reports at its final completion,
 * set by a hook on the nio as it is submitted; with `early` off the
 * DW-Write is taken to have failed before the commit, so no early
 * completion comes. */
std::atomic<u32> fault_status{0};
std::atomic<bool> fault_early{true};
std::atomic<bool> fault_armed{true};
void fault_final(struct nio *nio, int status)
{
    /* A resubmittable status fails the first write only: the handler's
     * second write of the request goes through. */
    const u32 st = fault_status.load();
    if (st == 8 || st == 9)
        fault_armed = false;
    nio->iou[0].p0_status = (u8)st;
    usb_dwwrite_final_done(nio, status ? status : -EIO);
}
void fault_no_early(struct nio *) {}
void fault_hook(const struct nio *io, u32, u32, u32, u8 first, u8)
{
    if (!first || !(io->flags & NIO_FLAG_USB_IOUS) || !fault_armed.load())
        return;
    struct nio *n = const_cast<struct nio *>(io);
    n->end_io = fault_final;
    if (!fault_early.load())
        n->early_end_io = fault_no_early;
}

/* A sector write whose units fail, by status and by whether its early
 * completion had acknowledged it: a resubmittable status goes to the
 * bad-block handler, which writes the request again; an alternate
 * location's status ends through the map update; any other ends with -5
 * and leaves the map as it was, unless the host had the write already.
 * Each request ends once, and every nio comes back. */
TEST_F(BdevUsb, FailedSectorWritesEndByStatus)
{
    struct fcase {
        const char *what;
        u32 status;
        bool early;
        int rc;
        bool listed;
    } const cases[] = {
        {"program failure before the commit", 3, false, -EIO, false},
        {"resubmittable: written again", 8, false, 0, true},
        {"at an alternate location", 10, false, 0, true},
        {"failure after the early completion", 3, true, 0, true},
    };
    ASSERT_NO_FATAL_FAILURE(prep(0, 0));
    ndm_submit_rec_hook.store(fault_hook);
    u64 lsec = 2 * B + 1;
    for (const fcase &c : cases) {
        SCOPED_TRACE(c.what);
        fault_status = c.status;
        fault_early = c.early;
        fault_armed = true;
        const u64 failed0 = stat(BST_WR_FAILED);
        fill(0, 2, c.status);
        const int rc = write_bio(lsec, 2);
        EXPECT_EQ(rc, c.rc);
        drain();
        for (u32 i = 0; i < 2; i++)
            EXPECT_EQ(psn_of(lsec + i) != 0, c.listed) << "sector " << i;
        EXPECT_EQ(stat(BST_WR_FAILED) - failed0, c.rc ? 1u : 0u);
        EXPECT_EQ(stat(BST_NIO_ALLOC), stat(BST_NIO_FREED));
        lsec += 4 * B;
    }
    ndm_submit_rec_hook.store(nullptr);
    EXPECT_TRUE(plat_dmesg_has("Got error 3 from NDM for off")) << "the acknowledged write's failure is logged";
    /* The map sectors' references all came back: the blocks take writes. */
    fill(0, 2, 99);
    EXPECT_EQ(write_bio(2 * B + 1, 2), 0);
}

/* Sector writes outlive a detach: the next attach starts the FTL over what
 * flash kept, its scan of the sector write buffers finds every record (on
 * RAID, requests too large for the scheduler's aggregation go as
 * dependent pairs, whose second units must land at their own places), and
 * each sector reads back from where the rebuilt map sectors say. */
TEST_F(BdevUsb, SectorsSurviveADetachAndTheNextStart)
{
    ASSERT_NO_FATAL_FAILURE(prep(1, 1));
    std::map<u64, std::vector<u8>> expect;
    const struct {
        u64 start;
        u32 count;
    } ws[] = {{3, 1}, {9, 7}, {2 * 8 + 5, 15}, {3, 2}};   /* the last overwrites the first */
    u32 seed = 5;
    for (const auto &w : ws) {
        fill(0, w.count, seed++);
        ASSERT_EQ(write_bio(w.start, w.count), 0);
        for (u32 i = 0; i < w.count; i++)
            expect[w.start + i].assign(data_va + i * SECT, data_va + (i + 1) * SECT);
    }
    close_node();
    pump_start();
    ASSERT_EQ(remove_one_device(zn, card, 0), 0);
    ASSERT_EQ(add_one_device(zn, card, 0, &ftl_gs, 0), 0);
    bd = ftl_gs.devices[bdev_slot(card, 0)];
    ASSERT_NE(bd, nullptr);
    ASSERT_EQ(bd->state.load(), QFTL_STATE_READY);
    ASSERT_EQ(plat_dev_open(std::string("ztc") + bd->params.name, O_RDWR, false, &node), 0);
    ftl = bd->ftl;
    uw = bd->usbw;
    wbs.clear();
    for (const auto &e : expect) {
        const u64 psn = psn_of(e.first);
        ASSERT_NE(psn, 0u) << "sector " << e.first << scan_stats();
        const std::vector<u8> &wb = wb_at(psn * SECT);
        EXPECT_TRUE(std::equal(e.second.begin(), e.second.end(), wb.begin() + (long)(psn * SECT % Z)))
            << "sector " << e.first;
    }
    EXPECT_EQ(psn_of(2), 0u) << "a sector never written";
}

}  // namespace
