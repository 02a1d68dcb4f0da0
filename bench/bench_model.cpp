#include "bench_model.h"

#include <chrono>
#include <cstdio>

#include "gen2/hw_exec.h"
#include "ndm/lbn2pbn.h"
#include "ndm/ndm_init.h"
#include "ndm/sch_dev_state.h"
#include "ndm/sch_tables.h"
#include "port/src/module/port_api.h"

bool model_block_at(struct ndm_zone *zn, u64 zone_off, std::vector<model_block> *blocks)
{
    struct ndm_pbn pa;
    if (lbn2pbn(zn, (s64)zone_off, &pa))
        return false;
    blocks->push_back({pa.du, pa.blk});
    return true;
}

phase_result model_copy(hw_card *card, const struct ndm_dev *cd, const struct ndm_zone *zn,
                        const std::vector<model_block> &blocks, u64 per_req, bool write, double secs)
{
    using clk = std::chrono::steady_clock;
    phase_result r;
    if (!per_req || blocks.size() < per_req)
        return r;
    const u32 bpc = (u32)(zn->rd_blk_sz / zn->ncols);
    std::vector<u8> data(bpc / 2, 0x5A), out;
    hw_page_state ps;
    timed(&r, [&] {
        const auto stop = clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(secs));
        for (u64 n = 0; clk::now() < stop; n++) {
            const auto t0 = clk::now();
            for (u64 q = 0; q < per_req; q++) {
                const auto &b = blocks[(n * per_req + q) % blocks.size()];
                const struct ndm_du *du = &zn->dus[b.first];
                const unsigned hc = du->mscb->ctrl_idx;
                for (u32 c = 0; c < zn->ncols; c++) {
                    const struct mdb_col *mc = &du->sch->cols[c];
                    const auto &ms = cd->params->meta_slices[mc->mslice];
                    for (u32 h = 0; h < 2; h++) {
                        const unsigned sl = h ? ms.second : ms.first;
                        hw_exec_page p{hc, sl, mc->chan, hw_exec_row(card, hc, sl, mc->schan, b.second)};
                        int rc = write ? hw_exec_seed_page(card, p, data.data(), data.size())
                                       : hw_exec_read_page(card, p, &out, &ps);
                        if (rc) {
                            fprintf(stderr, "model page: %d\n", rc);
                            r.errors++;
                            return;
                        }
                        r.bytes += data.size();
                    }
                }
            }
            r.lat_us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
            r.ops++;
        }
    });
    return r;
}
