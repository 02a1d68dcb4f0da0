/* A model card brought up by the per-card initialisation with an FTL
 * stand-in that keeps the zone it is given, for tests that write through
 * ndm_submit_io and the card's own completion, then read back. */
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ndm_fixture.h"
#include "ndm_flow_io.h"
#include "ndm_wcomp.h"
#include "gen2/hw_exec.h"
#include "sch/src/ndm_alt.h"
#include "sch/src/ndm_init.h"
#include "sch/src/ndm_lifecycle.h"
#include "sch/src/ndm_mgmt.h"
#include "sch/src/ndm_proc.h"
#include "sch/src/ndm_registry.h"
#include "sch/src/sch_dev_state.h"
#include "sch/src/sch_svc.h"
#include "sch/src/sch_tables.h"
#include "sch/src/submit.h"
#include "sch/src/zone_state.h"

namespace {

struct ftl_standin {
    struct ndm_zone *zone = nullptr;
} ftl;

int ftl_zone_init(struct ndm_zone *zone, u32, u32, void *, u32)
{
    ftl.zone = zone;
    return 0;
}
int ftl_init_comp(u32, u32, struct ndm_dev *) { return 0; }

/* One request with the word its end_io reports into. */
struct wio : flow_io {
    wio(struct ndm_zone *zone, u32 op, u64 offset, u32 length, u32 nio_flags, u32 iou_flags)
        : flow_io(zone, op, offset, length, nio_flags, iou_flags)
    {
        wcomp::arm(&z.nio, &ended);
    }
    std::atomic<int> ended{0};
};

/* Tests tear the card down themselves: what has to end first differs. */
class WCardTest : public NdmTest {
protected:
    void SetUp() override
    {
        NdmTest::SetUp();
        ndm_registry_reset();
        ftl = {};
        saved_dma = dma_mode;
    }

    /* A small card: 16 erase blocks per subchannel. */
    static ndm_card_opts small_card()
    {
        ndm_card_opts o;
        o.eb_per_schan = 16;
        return o;
    }

    /* The card up with a fresh FTL stand-in; formatted on the first start. */
    void start(bool format = true, const ndm_card_opts &o = small_card())
    {
        dma_mode = 1;
        ftl = {};
        if (format) {
            ASSERT_EQ(plug(o), 0);
        }
        ASSERT_EQ(ndm_register_init_comp_callback(ftl_init_comp), 0);
        ASSERT_EQ(ndm_register_init_callback(ftl_zone_init, nullptr), 0);
        struct ndm_fmt_req f = {};
        ASSERT_EQ(init(st->gw_id, st, nullptr, &f, nullptr), 0);
        cd = initialised_dev_instances[st->gw_id];
        ASSERT_NE(cd, nullptr);
        if (format) {
            ASSERT_EQ(flash_format(cd, "*"), 0);
        }
        ASSERT_NE(ftl.zone, nullptr) << "the FTL's zone comes up";
        zn = ftl.zone;
        sds = cd->sds;
        du = &zn->dus[0];
        md = du->sch;
        ic = du->mscb->sch;
        hc = du->mscb->ctrl_idx;
    }

    wio *make(u32 op, u64 offset, u32 len, u32 iou_flags = 0)
    {
        ios.push_back(std::make_unique<wio>(zn, op, offset, len, (u32)NIO_FLAG_NO_WLC_STATE, iou_flags));
        return ios.back().get();
    }
    /* The DU's columns as a finished Alt-Set leaves them. */
    void idle_du()
    {
        for (u32 c = 0; c < zn->ncols; c++)
            md->dw_info[c].st = MSCB_DW_IDLE;
    }
    hw_exec_column col_of(u32 c)
    {
        const struct mdb_col &mc = md->cols[c];
        return {hc, mc.lmslice & 7, mc.chan, mc.schan};
    }
    /* ndm_set_alternate_write_locations on its own thread (it waits for its
     * completion) while the stand-in completes; its result. */
    int set_alts(u64 alt1, u64 alt2)
    {
        std::atomic<int> rc{1};
        std::thread t([&] { rc = ndm_set_alternate_write_locations(zn, (s64)alt1, (s64)alt2, 0); });
        const bool ended = wcomp::until([&] { return rc.load() != 1; });
        t.join();
        EXPECT_TRUE(ended);
        return rc.load();
    }

    /* The bytes at offset off as reads of whole read blocks return them,
     * each ending with status want. */
    std::vector<u8> read_back(u64 off, u32 len, int want = 0)
    {
        std::vector<u8> out;
        const u32 step = (u32)zn->rd_blk_sz;
        for (u32 done = 0; done < len; done += step) {
            wio *r = make(NIO_OP_READ, off + done, step);
            memset(r->buf, 0, step);
            EXPECT_EQ(ndm_submit_io(&r->z.nio, 0), 0);
            EXPECT_EQ(wcomp::wait_end(&r->ended), want) << "read at " << off + done;
            out.insert(out.end(), r->buf, r->buf + step);
        }
        return out;
    }
    /* w's bytes read back as written. */
    void expect_reads_back(const wio *w)
    {
        auto got = read_back(w->iou.offset, w->len);
        ASSERT_EQ(got.size(), (size_t)w->len);
        for (u32 i = 0; i < w->len; i++)
            ASSERT_EQ(got[i], w->buf[i]) << "offset " << w->iou.offset << " byte " << i;
    }

    struct ndm_dev *cd = nullptr;
    struct ndm_zone *zn = nullptr;
    struct sch_dev_state *sds = nullptr;
    struct ndm_du *du = nullptr;
    struct mdb_sch *md = nullptr;
    struct mscb_sch *ic = nullptr;
    unsigned hc = 0;
    int saved_dma = 0;
    std::vector<std::unique_ptr<wio>> ios;
};

} // namespace
