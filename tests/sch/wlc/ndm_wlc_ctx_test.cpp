/* Word-line cache contexts: page and context types, allocation and release
 * of a zone's contexts, the DMA buffers the cache may hold and the
 * "wl_cache" register file, on a flash-type-5 model card. */
#include <memory>
#include <string>
#include <vector>

#include "ndm_wlc_fixture.h"
#include "diagnostic/nemi_malloc.h"
#include "kplat/seq.h"
#include "ndm/pci_map.h"
#include "ndm/sch_issue.h"

namespace {

/* ---- tables and rules ---- */

/* The slot of page p by the rows of the page-type table, or -1. */
int slot_by_rows(u32 p)
{
    struct row {
        u32 mod, rem, lo, hi;
    };
    // The index of a row is the slot number, so the order of the rows matters. The lower bounds
    // carry the exceptions: page 10 gives 10 % 8 = 2 and lands in slot 7, while page 2 has the
    // same remainder but lies below 10. Likewise page 3 matches the remainder of slot 8 but lies
    // below 7.
    static const row rows[WLC_NUM_PG_TYPES] = {
        {12, 0, 0, 508}, {12, 4, 4, 508}, {12, 8, 8, 508}, {12, 1, 1, 509}, {12, 5, 5, 509},
        {12, 9, 9, 509}, {8, 6, 6, 510},  {8, 2, 10, 510}, {4, 3, 7, 511},
    };
    int found = -1;
    // The scan goes on after a match, so that two overlapping rows show up as a failure instead of
    // the first one silently winning.
    for (int s = 0; s < WLC_NUM_PG_TYPES; s++)
        if (p % rows[s].mod == rows[s].rem && p >= rows[s].lo && p <= rows[s].hi) {
            EXPECT_EQ(found, -1) << "page " << p << " in two slots";
            found = s;
        }
    return found;
}

TEST(WlcTables, EveryPageHasTheSlotOfItsRowAndPagesTwoAndThreeNone)
{
    sch_module_init();
    for (u32 p = 0; p <= WLC_LAST_PAGE; p++) {
        const int want = slot_by_rows(p);
        EXPECT_EQ(wlc_page_type(p), want) << "page " << p;
        // This checks the test's own rows as well: a row that lost a page would otherwise only be
        // compared with a table that might have the same gap.
        EXPECT_EQ(want < 0, p == 2 || p == 3) << "page " << p;
        // Slots 6 and 7 are the two that hold pages with p % 4 = 2, from page 6 on. Page 2 has no
        // slot and must not count as one of them.
        EXPECT_EQ(ndm_is_eu_page(nullptr, p), want == 6 || want == 7) << "page " << p;
    }
    // One past the last page of an EB has to give -1 as well, since callers use the result as an
    // array index.
    EXPECT_EQ(wlc_page_type(512), -1);

    // Samples tie the slot numbers to the printed names. Page 508 is 42 * 12 + 4, hence slot 1 and
    // "EL1"; page 511 has remainder 3 of 4, hence the "OU" slot it shares with page 7.
    const struct {
        u32 page;
        const char *name;
    } named[] = {{6, "EU0"}, {10, "EU1"}, {7, "OU"}, {511, "OU"}, {508, "EL1"}, {0, "EL0"}, {1, "OL0"}, {9, "OL2"}};
    for (const auto &n : named)
        EXPECT_STREQ(pg_type_name[wlc_page_type(n.page)], n.name) << "page " << n.page;
}

TEST(WlcTables, StabilisationEndsAndTheScannerOnesAPageLater)
{
    // Bare structures on the stack are enough here: the calls below are given a context with
    // nothing but its type set, and the two types differ only in the scanner flag.
    struct wl_ctx_type plain = {}, scanner = {};
    scanner.scanner = 1;
    struct wl_ctx c_plain = {}, c_scan = {};
    c_plain.type = &plain;
    c_scan.type = &scanner;

    // The plain end is the page rounded down to a multiple of 4, plus 11, capped at 511: 103 gives
    // 100 + 11 = 111. A scanner's end is that of the following page, so it differs only where p %
    // 4 is 3: 103 counts as 104 and gives 115. Pages 510 and 511 show the cap, 499 the step from
    // 507 up to it.
    const struct {
        u32 p, end, scan_end;
    } cases[] = {
        {0, 11, 11}, {2, 11, 11}, {3, 11, 15}, {6, 15, 15}, {7, 15, 19}, {100, 111, 111},
        {103, 111, 115}, {496, 507, 507}, {499, 507, 511}, {500, 511, 511}, {510, 511, 511}, {511, 511, 511},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(wlc_stab_end(c.p), c.end) << "page " << c.p;
        EXPECT_EQ(wlc_ctx_stab_end(&c_plain, c.p), c.end) << "page " << c.p;
        EXPECT_EQ(wlc_ctx_stab_end(&c_scan, c.p), c.scan_end) << "page " << c.p;
    }
}

/* A zone of n DUs whose first DU has `planes` planes, for the buffer count. */
TEST(WlcTables, BuffersTheCacheMayHoldAreDusTimesNineTimesPlanes)
{
    // The nine is the number of page-type slots in a plane, each able to hold one buffer: 24 DUs *
    // 9 slots * 2 planes = 432.
    const struct {
        u32 dus, planes, want;
    } cases[] = {{8, 2, 144}, {8, 1, 72}, {1, 1, 9}, {24, 2, 432}};
    for (const auto &c : cases) {
        auto zone = std::make_unique<ndm_zone>();
        auto dus = std::make_unique<ndm_du[]>(c.dus);
        auto md = std::make_unique<mdb_sch>();
        md->plane_mult = c.planes;
        // Only DU 0 gets scheduler data. The other DUs keep a null pointer, so the count has to
        // take the plane number from the first DU alone.
        dus[0].sch = md.get();
        zone->num_dus = c.dus;
        zone->dus = dus.get();
        EXPECT_EQ(ndm_get_num_bufs_for_wlc(zone.get()), c.want) << c.dus << " DUs, " << c.planes << " planes";
    }
}

/* ---- on the card ---- */

class WlcCtx : public WlcTest {
protected:
    /* Heap bytes and pool pages, to see that a failure leaves nothing. */
    void mark() { heap0 = plat_heap_in_use(THIS_MODULE->heap), pages0 = vmk_MemPoolPagesInUse(nemi_pool); }
    void expect_back_to_mark()
    {
        // Both figures are compared for equality with those of mark(), so anything else that
        // allocates between the two calls and keeps its memory would fail the test too.
        EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), heap0);
        EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages0);
    }
    void expect_no_contexts()
    {
        // An unwound or stopped zone must look like one that was not set up: flag, register file,
        // read buffer and the table pointer of each DU are all cleared, which leaves no stale
        // pointer for a later allocation or free.
        EXPECT_EQ(zn->wl_ctx_alloced, 0u);
        EXPECT_EQ(zn->wl_cache_reg, nullptr);
        EXPECT_EQ(zn->wl_rd_buf.cpuaddr, nullptr);
        for (u32 d = 0; d < zn->num_dus; d++)
            EXPECT_EQ(zn->dus[d].sch->wl_ctx, nullptr) << "DU " << d;
    }
    /* The register file's show handler for record n alone. */
    std::string record(s64 n)
    {
        std::vector<char> buf(16384);
        struct seq_file s;
        plat_seq_init(&s, buf.data(), buf.size());
        // The position is the record number, counted through the types of one DU before the next
        // DU: n = DU * 13 + type. Record 14 is therefore DU 1, type 1.
        s64 pos = n;
        EXPECT_EQ(ndm_wlcache_dump(&s, zn->wl_cache_reg, &pos), 0);
        // The text is cut at the count the handler wrote, not at a terminator, so an empty record
        // gives an empty string.
        return std::string(buf.data(), s.count);
    }
    static std::string line(const std::string &label, const std::string &value)
    {
        // The label is padded to 80 characters, and its leading line breaks and tabs count towards
        // them. The maximum keeps a longer label whole, where a plain resize would cut it.
        std::string l = label;
        l.resize(std::max<size_t>(l.size(), 80), ' ');
        return l + " : " + value + "\n";
    }
    static size_t count_of(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping occurrences would be
        // counted as well.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    static int dmesg_count(const std::string &text)
    {
        int n = 0;
        // Counts lines, not occurrences: a line holding the text twice adds one.
        for (const std::string &l : plat_dmesg_lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    /* Lines of the zone's "dbuf_wl_cache" ring holding text. */
    int wlc_ring_count(const std::string &text)
    {
        // The expectation does not end the function, so the check after it returns before a
        // missing ring's number is used as an index.
        EXPECT_GT(zn->dbuf_wl_cache, 0);
        if (zn->dbuf_wl_cache <= 0)
            return 0;
        // The same number indexes the register table and the buffer table; the name proves that it
        // is the right ring before its pages are read.
        EXPECT_STREQ(zn->ctrl->regs[zn->dbuf_wl_cache].name, "dbuf_wl_cache");
        const struct pxmdebug_dbuf *d = zn->ctrl->dbufs[zn->dbuf_wl_cache];
        int n = 0;
        // The pages are read raw, as fixed-size line slots, whatever the ring's current write
        // position. A remainder at the end of a page too short for a slot is left out.
        for (s32 p = 0; p < d->npages; p++)
            for (s32 o = 0; o + d->line_size <= PXMDEBUG_DBUF_PAGE_SIZE; o += d->line_size) {
                // A slot that is filled completely may have no terminator, hence the bounded
                // length.
                const char *l = d->pages[p].page + o;
                n += std::string(l, strnlen(l, (size_t)d->line_size)).find(text) != std::string::npos;
            }
        return n;
    }
    /* Lines that end with text (the line break aside). */
    static int dmesg_count_ending(const std::string &text)
    {
        int n = 0;
        for (std::string l : plat_dmesg_lines()) {
            while (!l.empty() && l.back() == '\n')
                l.pop_back();
            // The length test must come first: with a line shorter than the text the unsigned
            // subtraction would wrap and compare() would throw.
            n += l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
        }
        return n;
    }
    size_t heap0 = 0;
    u64 pages0 = 0;
};

TEST_F(WlcCtx, TypeCountOutsideOneToThirteenIsRefusedAndThirteenGiveZeroedTemplates)
{
    wlc_opts w;
    w.contexts = false;
    // A fatal assertion inside start_wlc() only leaves that helper. The wrapper ends the test as
    // well, before it uses a zone that did not come up.
    ASSERT_NO_FATAL_FAILURE(start_wlc(w));
    mark();
    // The two values just outside the range of 1 to 13, and a negative one, which must not pass as
    // a large unsigned count.
    for (int bad : {0, 14, -1}) {
        struct wl_ctx_type *out = nullptr;
        plat_dmesg_clear();
        EXPECT_EQ(ndm_alloc_wl_ctx_types(zn, &out, bad), -EINVAL);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(zn->wl_ctx_types, nullptr);
        EXPECT_EQ(zn->nwl_ctx_types, 0u);
        // Matching the end of the line also shows that nothing follows the count.
        EXPECT_EQ(dmesg_count_ending("WL context types failed with invalid cnt " + std::to_string(bad)), 1);
    }
    expect_back_to_mark();

    struct wl_ctx_type *out = nullptr;
    ASSERT_EQ(ndm_alloc_wl_ctx_types(zn, &out, WLC_NUM_CTX_TYPES), 0);
    // The test calls the allocator itself, so it also keeps the fixture's flag in step: set once
    // the types exist, cleared after they are freed.
    types_up = true;
    ASSERT_EQ(out, zn->wl_ctx_types);
    EXPECT_EQ(zn->nwl_ctx_types, (u32)WLC_NUM_CTX_TYPES);
    for (u32 t = 0; t < WLC_NUM_CTX_TYPES; t++) {
        EXPECT_EQ(out[t].id, t);
        EXPECT_EQ(out[t].template_size, zn->wr_data_sz);
        ASSERT_NE(out[t].template_buf, nullptr);
        const u8 *b = (const u8 *)out[t].template_buf;
        // The number of zero bytes must equal the whole template size, so one stray byte is enough
        // to fail.
        EXPECT_EQ(std::count(b, b + out[t].template_size, 0), (long)out[t].template_size) << "type " << t;
        EXPECT_EQ(out[t].scanner | out[t].cache_rt | out[t].erase | out[t].dp, 0u);
    }
    ndm_free_wl_ctx_types(zn);
    types_up = false;
    EXPECT_EQ(zn->wl_ctx_types, nullptr);
    EXPECT_EQ(zn->nwl_ctx_types, 0u);
    expect_back_to_mark();
}

TEST_F(WlcCtx, TemplateAllocationFailureFreesWhatWasTaken)
{
    wlc_opts w;
    w.contexts = false;
    ASSERT_NO_FATAL_FAILURE(start_wlc(w));
    mark();
    /* the fourth template of the card's WB size */
    plat_fail_add({PLAT_FAIL_KMALLOC, 4, (size_t)zn->wr_data_sz, "", 1});
    plat_dmesg_clear();
    struct wl_ctx_type *out = nullptr;
    // Three templates exist when the fourth fails. They and the type table must be released, and
    // neither the caller's pointer nor the zone may be left pointing at them.
    EXPECT_EQ(ndm_alloc_wl_ctx_types(zn, &out, WLC_NUM_CTX_TYPES), -ENOMEM);
    plat_fail_clear();
    EXPECT_EQ(dmesg_count("WL context types memory allocation fail(alloc_sz=" + std::to_string(zn->wr_data_sz) + ")"),
              1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(zn->wl_ctx_types, nullptr);
    expect_back_to_mark();
}

TEST_F(WlcCtx, ContextsOfEveryDuStartEmptyAndGoWithTheirTable)
{
    ASSERT_NO_FATAL_FAILURE(start_wlc());
    ASSERT_EQ(zn->wl_ctx_alloced, 1u);
    ASSERT_NE(zn->wl_rd_buf.cpuaddr, nullptr);
    EXPECT_EQ(zn->wl_rd_buf.len, zn->rd_blk_sz);
    // The alignment is the larger of the card's PCIe packet size and the fixed minimum; the
    // stabilisation buffers below are held to the same value.
    const u32 align = cd->pcie_pkt_size > NDM_CARD_DMA_ALIGN ? cd->pcie_pkt_size : NDM_CARD_DMA_ALIGN;
    EXPECT_EQ(zn->wl_rd_buf.dmaaddr % align, 0u);
    for (u32 d = 0; d < zn->num_dus; d++) {
        struct mdb_sch *m = zn->dus[d].sch;
        ASSERT_NE(m->wl_ctx, nullptr) << "DU " << d;
        for (u32 t = 0; t < WLC_NUM_CTX_TYPES; t++) {
            struct wl_ctx *c = &m->wl_ctx[t];
            SCOPED_TRACE("DU " + std::to_string(d) + " type " + std::to_string(t));
            EXPECT_EQ(c->cache_id, t);
            EXPECT_EQ(c->type, &zn->wl_ctx_types[t]);
            EXPECT_EQ(c->caching_in_progress.load(), 0u);
            // Joining the fields with OR checks in one comparison that both are zero.
            EXPECT_EQ(c->eb_switch_stab_inprogress | c->last_stab_planemask, 0u);
            for (const auto &pc : c->planes) {
                EXPECT_EQ(pc.wb, WLC_NONE);
                EXPECT_EQ(pc.eb, WLC_NONE);
                EXPECT_EQ(pc.offset, WLC_OFF_NONE);
                for (const auto &s : pc.pgctx) {
                    EXPECT_EQ(s.dma_desc, nullptr);
                    EXPECT_EQ(s.cwb, WLC_NONE);
                    EXPECT_EQ(s.ceb, WLC_NONE);
                }
            }
            for (const auto &si : c->seg_eb_info) {
                EXPECT_EQ(si.eb, WLC_NONE);
                EXPECT_EQ(si.offset, WLC_OFF_NONE);
            }
            /* one WB of the DU's planes, aligned for the card */
            EXPECT_EQ(c->stab_dma_buf.busaddr % align, 0u);
            EXPECT_EQ(c->stab_dma_buf.desc.len, zn->wr_data_sz * m->plane_mult);
            // The allocation must cover the data plus the shift that moves its start to an aligned
            // address; otherwise the tail of the last WB would lie outside the buffer.
            EXPECT_GE(c->stab_dma_buf.alloc_size, c->stab_dma_buf.desc.len + c->stab_dma_buf.shift);
            ASSERT_NE(c->stab_rq_io, nullptr);
            ASSERT_NE(c->sync_wr_io, nullptr);
            ASSERT_NE(c->dummy_rd_io, nullptr);
            struct zio *z = nio_to_zio(c->stab_rq_io);
            // This must stop the test if it fails, because the loop below indexes the requests up
            // to this count.
            ASSERT_GE(z->msc_storage.a.cnt, (u32)WLC_STAB_RQS);
            for (u32 i = 0; i < WLC_STAB_RQS; i++) {
                // The requests are bound to their DU, zio and unit when the context is allocated.
                // Request i must use unit i, since a shared unit would give several writes the
                // same offset and data.
                struct msc_req *rq = zio_msc_req(z, i);
                EXPECT_EQ(rq->op, (u32)MSC_OP_NONDW_WR);
                EXPECT_EQ(rq->du, &zn->dus[d]);
                EXPECT_EQ(rq->iou, &c->stab_rq_io->iou[i]);
                EXPECT_EQ(rq->zio, z);
                EXPECT_EQ(rq->rflags, (u32)RQF_DIRECT_DMA);
            }
        }
    }

    /* a written page is in the DU's last-written table until the contexts go */
    const u64 off = du_wb_off(0, 0);
    ASSERT_EQ(write_wb(WLC_CTX_RMAPL0, off, 0x5A), 0);
    // The whole table is searched, so the test need not know which column and EB the write went
    // to.
    bool any = false;
    for (u32 c = 0; c < ic->ncols; c++)
        for (u32 e = 0; e < cd->params->eb_per_subchannel; e++)
            any |= ic->cols[c].eb_last_wr[e] != -1;
    // Without a recorded write the check after the contexts are gone, that each entry is -1, would
    // pass without proving anything.
    ASSERT_TRUE(any) << "the write is recorded";

    /* the dumps, into the zone's word-line-cache ring as well */
    const struct wl_plane_ctx &pc = ctx(0, WLC_CTX_RMAPL0)->planes[0];
    // The expected dump line is built from the live state. Only the page is fixed, at 0, which
    // puts it in slot 0 and explains the "EL0" at the end of the line.
    ASSERT_EQ(pc.wb, 0u);
    char want[160];
    snprintf(want, sizeof(want), "ID: 4 p 0 WB 0 EB %d CWB %d CEB %d Off %llu DU 0 EL0", (int)pc.eb,
             (int)pc.pgctx[0].cwb, (int)pc.pgctx[0].ceb, (unsigned long long)pc.offset);
    dump_wlc_state_for_pgtype(md, WLC_CTX_RMAPL0, 0, 0);
    EXPECT_EQ(wlc_ring_count(want), 1);
    // The ring already holds the single-slot dump, so the full dump is measured as a difference:
    // 13 types * 9 slots = 117 lines for each plane.
    const int before = wlc_ring_count("ID: ");
    dump_wlc_state(zn, md);
    EXPECT_EQ(wlc_ring_count("ID: ") - before, WLC_NUM_CTX_TYPES * (int)md->plane_mult * WLC_NUM_PG_TYPES);
    // An empty slot prints -1 for pages and EBs, while the unset offset is printed unsigned, as
    // the largest 64-bit value. Type 12 and slot "OU" are the last of each, so this also shows
    // that the dump runs to its end.
    EXPECT_EQ(wlc_ring_count("ID: 12 p 0 WB -1 EB -1 CWB -1 CEB -1 Off 18446744073709551615 DU 0 OU"), 1);

    // The context references taken above point into the tables released here and must not be used
    // from this point on.
    stop_wlc();
    expect_no_contexts();
    for (u32 c = 0; c < ic->ncols; c++)
        for (u32 e = 0; e < cd->params->eb_per_subchannel; e++)
            ASSERT_EQ(ic->cols[c].eb_last_wr[e], -1) << "column " << c << " EB " << e;
    EXPECT_EQ(wl_cache_text(), "");
}

TEST_F(WlcCtx, ContextFailureUnwindsEveryDuAndTheReadBuffer)
{
    wlc_opts w;
    w.contexts = false;
    ASSERT_NO_FATAL_FAILURE(start_wlc(w));
    struct wl_ctx_type *types = nullptr;
    ASSERT_EQ(ndm_alloc_wl_ctx_types(zn, &types, WLC_NUM_CTX_TYPES), 0);
    types_up = true;
    // The failure is chosen by size, so this has to equal the length of a stabilisation buffer,
    // one WB for each plane. The ordinal used below is then 3 * 13 + 1 = 40: three full DUs
    // succeed and the first buffer of the fourth fails.
    const u32 sz = (u32)(zn->wr_data_sz * md->plane_mult);
    const u32 align = cd->pcie_pkt_size > NDM_CARD_DMA_ALIGN ? cd->pcie_pkt_size : NDM_CARD_DMA_ALIGN;
    mark();

    /* the stabilisation buffer of DU 3, type 0 (13 contexts a DU) */
    plat_fail_add({PLAT_FAIL_DMA_MAP, 3 * WLC_NUM_CTX_TYPES + 1, sz, "", 1});
    // The log is emptied before each attempt, so that the counts of exactly one line belong to
    // that attempt alone.
    plat_dmesg_clear();
    EXPECT_EQ(ndm_alloc_wl_ctx(zn), -ENOMEM);
    plat_fail_clear();
    EXPECT_EQ(dmesg_count("WL stabilize DMA buf alloc fail(DU=3 sz=" + std::to_string(sz) +
                        " align=" + std::to_string(align) + ")"),
              1);
    // Three DUs were complete and a fourth was begun, so the unwinding has to go back over the
    // earlier DUs and not just the one that failed.
    expect_no_contexts();
    expect_back_to_mark();

    /* the read buffer */
    plat_fail_add({PLAT_FAIL_DMA_MAP, 1, (size_t)zn->rd_blk_sz, "", 1});
    plat_dmesg_clear();
    EXPECT_EQ(ndm_alloc_wl_ctx(zn), -ENOMEM);
    plat_fail_clear();
    EXPECT_EQ(dmesg_count("WL context read buf alloc fail"), 1);
    EXPECT_EQ(wlc_ring_count("WL context read buf alloc fail"), 1) << "the line is in the cache's ring";
    expect_no_contexts();

    /* the context table of DU 1 */
    plat_fail_add({PLAT_FAIL_KMALLOC, 2, sizeof(struct wl_ctx) * WLC_NUM_CTX_TYPES, "", 1});
    // DU 0's table is the first allocation of this size and succeeds; the second, for DU 1, fails,
    // which is why the message names DU 1.
    plat_dmesg_clear();
    EXPECT_EQ(ndm_alloc_wl_ctx(zn), -ENOMEM);
    plat_fail_clear();
    EXPECT_EQ(dmesg_count("WLC per MDB ctx mem alloc fail(DU=1)"), 1);
    expect_no_contexts();
    expect_back_to_mark();

    /* and then it comes up */
    ASSERT_EQ(ndm_alloc_wl_ctx(zn), 0);
    ctx_up = true;
    EXPECT_EQ(zn->wl_ctx_alloced, 1u);
}

TEST_F(WlcCtx, RegisterFileShowsThirteenRecordsPerDuAsLabelledLines)
{
    wlc_opts w;
    w.controllers = 2;      /* both planes */
    ASSERT_NO_FATAL_FAILURE(start_wlc(w));
    ASSERT_EQ(md->plane_mult, 2u);
    ASSERT_NE(zn->wl_cache_reg, nullptr);
    EXPECT_EQ(zn->wl_cache_reg->flags, (u64)(VREG_MULTIPART | VREG_OWNER | VREG_WRITABLE | VREG_READABLE));
    EXPECT_EQ(zn->wl_cache_reg->item_count, (s64)zn->num_dus * WLC_NUM_CTX_TYPES);

    // Values are planted directly in one context, on different planes and slots, so that a record
    // mixing up DU, type, plane or slot would show the wrong number.
    ctx(1, WLC_CTX_USB_DATA)->eb_stabs = 1;
    ctx(1, WLC_CTX_USB_DATA)->planes[1].cache_counter = 7;
    ctx(1, WLC_CTX_USB_DATA)->planes[0].pgctx[8].ceb = 5;
    ctx(1, WLC_CTX_USB_DATA)->planes[0].pgctx[8].cwb = 11;

    const std::string text = wl_cache_text();
    EXPECT_EQ(count_of(text, "flags(scanner, cache_rt, erase, dp)"), (size_t)zn->num_dus * WLC_NUM_CTX_TYPES);
    EXPECT_EQ(count_of(text, "PG index"), (size_t)zn->num_dus * WLC_NUM_CTX_TYPES * 2 * WLC_NUM_PG_TYPES);

    /* record 14: DU 1, type 1 */
    const std::string r14 = record(14);
    // The start of the record is compared as one block, which fixes the order of the lines as well
    // as their text.
    const std::string want =
        line("\n==== ====\n\tdu01 usb_data flags(scanner, cache_rt, erase, dp)", "1, 1, 0, 1") +
        line("\tdu01 usb_data num wlfixup writes", "0000000000000000") +
        line("\tdu01 usb_data stab chk er race", "0000000000000000") +
        line("\tdu01 usb_data eb_switch_stab_inprogress", "0") + line("\tdu01 usb_data last_stab planemask", "0x0") +
        line("\tdu01 usb_data eb stabs", "0x0000000000000001");
    EXPECT_EQ(r14.substr(0, want.size()), want);
    EXPECT_NE(r14.find(line("\tdu01 usb_data cache id", "1")), std::string::npos);
    EXPECT_NE(r14.find(line("\tdu01p0 usb_data cache latest active wb scanned(eb, wb_in_eb)", "-1, -1")),
              std::string::npos);
    // The extra line break is part of the expectation: the counter is the last line of its block
    // and an empty line follows.
    EXPECT_NE(r14.find(line("\tdu01p1 usb_data cache counter", "0000000000000007") + "\n"), std::string::npos);
    EXPECT_NE(r14.find(line("\tdu01p0 usb_data page tobe cached", "00")), std::string::npos);
    // EB and page are padded to two digits, so 5 appears as "05", while an empty slot shows "-1"
    // for both.
    EXPECT_NE(r14.find(line("\tdu01p0 PG index 8 usb_data cached wb num(eb, wb_in_eb)", "05, 11")), std::string::npos);
    EXPECT_NE(r14.find(line("\tdu01p1 PG index 8 usb_data cached wb num(eb, wb_in_eb)", "-1, -1")), std::string::npos);
    EXPECT_NE(text.find(r14), std::string::npos) << "the file holds the record as shown";
    // DU 0's records must all come before those of DU 1, in line with the record numbering.
    EXPECT_LT(text.find("du00 sb erase flags"), text.find("du01 user_data flags"));

    /* the erase context that takes both planes */
    const std::string r10 = record(10);
    EXPECT_NE(r10.find(line("\n==== ====\n\tdu00 data erase flags(scanner, cache_rt, erase, dp)", "0, 0, 1, 1")), std::string::npos);

    /* writes are taken and change nothing */
    EXPECT_EQ(zn->wl_cache_reg->write(zn->wl_cache_reg, 0, "0", 1), 1);
    EXPECT_EQ(record(14), r14);

    /* nothing while the zone has no contexts */
    zn->wl_ctx_alloced = 0;
    EXPECT_EQ(record(14), "");
    zn->wl_ctx_alloced = 1;
}

TEST_F(WlcCtx, OnePlaneZoneShowsPlaneZeroOnly)
{
    ASSERT_NO_FATAL_FAILURE(start_wlc());
    ASSERT_EQ(md->plane_mult, 1u);
    const std::string r = record(4);
    EXPECT_NE(r.find(line("\n==== ====\n\tdu00 rmapl0 flags(scanner, cache_rt, erase, dp)", "0, 1, 0, 0")),
              std::string::npos);
    EXPECT_NE(r.find(line("\tdu00p0 PG index 8 rmapl0 cached wb num(eb, wb_in_eb)", "-1, -1")), std::string::npos);
    // The slots of plane 1 exist in the structure even with one plane, so the dump must be limited
    // by the plane multiplier and not by the array size.
    EXPECT_EQ(r.find("du00p1"), std::string::npos);
}

TEST_F(WlcCtx, WithTheSettingOffContextsCacheButNoFileIsRegistered)
{
    // The setting is changed before the zone starts, as the zone takes its own copy then; the next
    // check reads that copy.
    wl_cache = 0;
    ASSERT_NO_FATAL_FAILURE(start_wlc());
    EXPECT_EQ(zn->wl_cache, 0u);
    EXPECT_EQ(zn->wl_ctx_alloced, 1u);
    EXPECT_EQ(zn->wl_cache_reg, nullptr);
    EXPECT_EQ(wl_cache_text(), "");
    ASSERT_EQ(write_wb(WLC_CTX_RMAPL0, du_wb_off(0, 0), 0x3C), 0);
    const struct wl_pgctx &s = ctx(0, WLC_CTX_RMAPL0)->planes[0].pgctx[0];
    ASSERT_NE(s.dma_desc, nullptr) << "page 0 is cached";
    EXPECT_EQ(s.cwb, 0u);

    /* the cache's reference goes back at the FTL's shutdown */
    struct dppbuf_desc *b = (struct dppbuf_desc *)s.dma_desc;
    // The writer's reference is already back, so the one left is the cache's. The buffer pointer
    // is saved beforehand because the release clears the slot.
    EXPECT_EQ(b->refcnt.load(), 1u);
    ndm_freeall_wlc_cache(zn);
    // The slot is held by reference, so these lines see the values after the release, not a copy
    // from before it.
    EXPECT_EQ(s.dma_desc, nullptr);
    EXPECT_EQ(s.cwb, WLC_NONE);
    EXPECT_EQ(s.ceb, WLC_NONE);
    EXPECT_EQ(b->refcnt.load(), 0u);
}

TEST_F(WlcCtx, FlashTypeFourHasNoWordLineCaching)
{
    wlc_opts w;
    w.device = 0x40;
    w.contexts = false;     /* the FTL asks for contexts on flash type 5 only */
    ASSERT_NO_FATAL_FAILURE(start_wlc(w));
    EXPECT_EQ(cd->wl_cache_on, 0u);
    EXPECT_EQ(zn->wl_cache, 0u);
    expect_no_contexts();
    EXPECT_EQ(wl_cache_text(), "");
}

TEST_F(WlcCtx, FreeingContextsBeforeTheDppPoolsFreezesTheCard)
{
    ASSERT_NO_FATAL_FAILURE(start_wlc());
    struct ndm_zone *z = zn;
    // The cache may still hold references on pool buffers, so the pools have to go before the
    // contexts. The zone pointer is captured by value, because the frozen call stays parked on its
    // thread after this check returns.
    EXPECT_TRUE(wlc_freezes_with([z] { ndm_free_wl_ctx(z); }, "WL ctx freeing when DPP buf pool 0 not freed"));
    EXPECT_EQ(cd->frozen, 1u);
    bool tail = false;
    // The message must end without the device and zone text that other freeze messages carry, so
    // each matching line is searched for it.
    for (const std::string &l : plat_dmesg_lines())
        if (l.find("WL ctx freeing when DPP buf pool") != std::string::npos)
            tail |= l.find(" on device ") != std::string::npos;
    EXPECT_FALSE(tail) << "no zone tail";
    /* the frozen thread stopped before the contexts went */
    EXPECT_EQ(zn->wl_ctx_alloced, 1u);
    // The freeze was provoked on purpose, so the flag is cleared by hand before the fixture takes
    // the zone down.
    __atomic_store_n(&cd->frozen, 0u, __ATOMIC_RELEASE);
}

} // namespace
