/* Completion of the write kinds as tests need it until writes complete end
 * to end: the card's completion worker is stopped, the model's recorded
 * responses are read in order and each one makes the scheduler updates its
 * completion would make.
 *   DW-Start              columns DW_OPEN
 *   DW-Write              writes_done per column, DMA buffer back
 *   DW-Commit             columns DW_IDLE, hold queue A released, write SRAM idle,
 *                         the caller's buffer no longer read from
 *   Alt-Set               ALT1/ALT2 of the MSCB, columns DW_IDLE
 *   Non-DW-WR front end   flag 0x8, fence, flag 0x4 cleared, the write group drained
 *   Non-DW-WR program     write SRAM idle
 * and for every request its tags, credits and DMA buffer back, then the
 * write group drained under its token (or marked for the worker). An early
 * response 0x2000 | mtag << 3 frees the write SRAM as its processing does.
 * Failed ops (0x8000 | tag) are only counted: recovery is not stood in for.
 * Requests failed without issue are taken from the completion queues. A
 * synchronous request (no end_io of its own) ends once all its parts did:
 * its status set, its waiter woken. */
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "gen2/hw_exec.h"
#include "sch/src/ndm_alt.h"
#include "sch/src/sch_aggr.h"
#include "port/src/chipregs.h"
#include "port/src/misc_intr.h"
#include "port/src/queues.h"
#include "sch/src/early_io.h"
#include "sch/src/gworker.h"
#include "sch/src/sch_dev_state.h"
#include "sch/src/sch_issue.h"
#include "sch/src/sch_queue.h"
#include "sch/src/sch_rules.h"
#include "sch/src/sch_tables.h"

class WriteComp {
public:
    /* The card's completion worker is stopped: this is the one completer. */
    WriteComp(hw_card *card, struct sch_dev_state *sds) : card_(card), sds_(sds)
    {
        if (sds->comp.worker_started) {
            gworker_cleanup(&sds->comp.worker);
            sds->comp.worker_started = 0;
        }
        skip_past_log();
    }

    /* Responses recorded so far are not this stand-in's. */
    void skip_past_log()
    {
        for (const auto &e : hw_exec_log_of(card_, HW_EXEC_RESP))
            seen_ = e.seq + 1 > seen_ ? e.seq + 1 : seen_;
    }

    /* Takes what the card left on the host's response and error rings, as
     * the stopped worker would have, so that shutdown finds them drained.
     * Only where no interrupt handler of the port's takes them itself. */
    void drain_rings()
    {
        struct ndm_dev *dev = sds_->dev;
        for (u32 c = 0; c < sds_->num_ctrls; c++) {
            struct nand_fc *fc = dev->params->controllers[c].ctrl;
            if (!fc || !fc->resp_ring)
                continue;
            const u32 size = fc->resp_entry_size ? fc->resp_entry_size : 2;
            bool any = false;
            for (u32 n = 0; n < QUEUE_RING_BYTES / size; n++) {
                u16 *w0 = (u16 *)fc->cur_resp;
                if (!std::atomic_ref<u16>(*w0).load())
                    break;
                std::atomic_ref<u16>(*w0).store(0);
                u32 next = (u32)fc->resp_off + size;
                if (next >= QUEUE_RING_BYTES) {
                    next = 0;
                    fc->loop_around++;
                }
                fc->resp_off = (u16)next;
                fc->cur_resp = fc->resp_ring + next;
                any = true;
            }
            if (any)
                fc_reg_write(fc, FCR_responsequeueremovalpointer, fc->resp_off);
            struct err_queue_info info;
            bool errs = false;
            while (!nemi_nand_err_queue_get_info(fc, &info, &dev->frozen))
                errs = true;
            if (errs)
                fc_reg_write(fc, FCR_errqueueremovalpointer, fc->err_off);
        }
    }

    /* Handles every response recorded since the last call; their count. */
    int pump()
    {
        int n = 0;
        for (const auto &e : hw_exec_log_of(card_, HW_EXEC_RESP)) {
            if (e.seq < seen_)
                continue;
            seen_ = e.seq + 1;
            n++;
            handle(e);
        }
        struct comp_state *cs = &sds_->comp;
        for (u32 i = 0; i < cs->num_nodes; i++)
            for (u32 q = 0; q < cs->nodes[i]->nqueues; q++)
                while (struct mpscq_node *nd = mpscq_pop(&cs->nodes[i]->queues[q].q)) {
                    struct msc_req *rq = msc_req_of_node(nd);
                    n++;
                    noissue.push_back(rq);
                    end_part(rq, blk_status_to_zio_status[rq->plane_bytes[0] & 15]);
                }
        return n;
    }

    /* Pumps until pred holds; false after ms. */
    bool until(const std::function<bool()> &pred, int ms = 15000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            pump();
            if (pred())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    bool wait_done(const struct msc_req *rq, int ms = 15000)
    {
        return until([&] { return done_count(rq) > 0; }, ms);
    }

    size_t done_count(const struct msc_req *rq) const { return count(done, rq); }
    size_t early_count(const struct msc_req *rq) const { return count(early, rq); }
    size_t fe_count(const struct msc_req *rq) const { return count(fe_done, rq); }

    /* Completions, early responses, front-end stages, requests released
     * from hold queue A, in arrival order; error responses by tag. */
    std::vector<const struct msc_req *> done, early, fe_done, released, noissue;
    std::map<u16, int> errors;

    /* The Non-DW-WR front-end step alone, for a request issued outside the
     * write queue: tags back, the data counted in SRAM. */
    static void front_end_done(struct msc_req *rq)
    {
        put_tags(rq);
        __atomic_or_fetch(&rq->rflags, 0x8u, __ATOMIC_RELAXED);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        __atomic_and_fetch(&rq->rflags, ~0x4u, __ATOMIC_RELEASE);
    }

    /* The write group's queues drained as completion does. */
    static void drain(struct wrgrp *wg)
    {
        if (!wg)
            return;
        if (!wrgrp_drain_trylock(wg)) {
            sch_mark_wrq_pending(wg);
            return;
        }
        drain_wrq(wg);
        wrgrp_drain_unlock(wg);
    }

private:
    /* One part of the request ended; the synchronous request ends with its last. */
    static void end_part(struct msc_req *rq, int status)
    {
        struct zio *z = rq->zio;
        if (!z)
            return;
        if (status && !z->sync_status)
            z->sync_status = status;
        if (++z->msc_completed < z->msc_submitted)
            return;
        if (std::atomic_ref<nio_end_io_t>(z->nio.end_io).load() != default_end_io)
            return;
        z->msc_completed = 0;
        z->in_use = 0;
        default_end_io(&z->nio, z->sync_status);
    }

    static size_t count(const std::vector<const struct msc_req *> &v, const struct msc_req *rq)
    {
        size_t n = 0;
        for (auto *r : v)
            n += r == rq;
        return n;
    }

    /* Tags go back to their pools under the MSCB's issue lock. */
    static void put_tags(struct msc_req *rq)
    {
        struct mscb_sch *ic = rq->mscb->sch;
        while (!mscb_issue_trylock(ic))
            std::this_thread::yield();
        sch_put_mtags(ic, rq);
        mscb_issue_unlock(ic);
    }

    static u8 nslots(const struct msc_req *rq) { return (rq->uflags & IOU_FLAG_DOUBLE_PLANE) ? 2 : 1; }

    static void set_cols(struct dw_col_info *tbl, const struct msc_req *rq, u32 st)
    {
        for (u32 i = 0; i < rq->ncols; i++)
            if (rq->skip_mask[rq->cols[i]] != 3)
                tbl[rq->cols[i]].st = st;
    }

    /* The table a request of the DU's current delayed write uses. */
    static struct dw_col_info *table_of(const struct msc_req *rq)
    {
        struct mdb_sch *md = rq->du->sch;
        return (rq->rflags & MSC_RQF_TABLE_B) && md->table_b_active ? md->overlap_dw_info : md->dw_info;
    }

    void free_sram_once(struct msc_req *rq)
    {
        if (count(early, rq))
            return;
        set_idle_wr_sram_state_on_all_cols(rq, nslots(rq), 0);
    }

    void handle(const hw_exec_event &e)
    {
        const u16 w = e.resp;
        if (w & 0x8000) {
            errors[(u16)(w & 0xFFF)]++;
            return;
        }
        if (!(w & 0x6000))
            return;
        struct sch_ctrl *ctrl = &sds_->ctrls[e.ctrl];
        const u16 mt = (u16)((w & 0x1FFF & ~0x2000) >> 3);
        if (mt >= ctrl->nmtags)
            return;
        struct msc_req *rq = ctrl->mtags[mt].rq;
        if (!rq)
            return;
        if (w & 0x2000) {
            /* Data out of SRAM: the slots may take the next write. */
            if (rq->op == MSC_OP_DW_COMMIT || rq->op == MSC_OP_NONDW_WR)
                set_idle_wr_sram_state_on_all_cols(rq, nslots(rq), 0);
            early.push_back(rq);
            return;
        }
        complete(rq);
    }

    void complete(struct msc_req *rq)
    {
        struct mdb_sch *md = rq->du->sch;
        struct wrgrp *wg = rq->du->wg;
        switch (rq->op) {
        case MSC_OP_DW_START:
            set_cols(table_of(rq), rq, MSCB_DW_OPEN);
            break;
        case MSC_OP_DW_WRITE: {
            struct dw_col_info *tbl = table_of(rq);
            const u8 *aggr = rq->zio ? rq->zio->aggr_cnt : nullptr;
            if (rq->rflags & MSC_RQF_USB_AGGR) {
                for (u32 c = 0; c < rq->zone->ncols; c++)
                    tbl[c].wrsdone += aggr ? aggr[c] : 0;
            } else {
                for (u32 i = 0; i < rq->ncols; i++)
                    tbl[rq->cols[i]].wrsdone++;
            }
            dmawr_put_buf(rq);
            break;
        }
        case MSC_OP_DW_COMMIT:
            set_mscb_dw_state_on_all_cols(rq, MSCB_DW_IDLE);
            free_sram_once(rq);
            /* The caller's buffer goes back with the completion: reads of
             * that WB go to the page from now on. */
            for (u32 i = 0; i < rq->ncols; i++) {
                struct rdb_dw_info *ws = &md->rdb_dw_info[rq->cols[i]];
                if (ws->dw_col_flags & 0x4) {
                    ws->dw_open_blk = ~0u;
                    ws->dw_col_flags = 0;
                }
            }
            while (struct msc_req *h = msc_req_of_hold_node(stq_pop(&md->stq[0])))
                released.push_back(h);
            break;
        case MSC_OP_ALT_SET: {
            struct mscb_sch_state *ms = rq->mscb;
            if (rq->uflags & IOU_FLAG_ALT2)
                ms->alt2 = rq->pa;
            else
                ms->alt1 = rq->pa;
            const bool needs2 = (rq->zone->dev->hw_cap_mask & HW_CAP_ALT2) != 0;
            if (!(rq->uflags & IOU_FLAG_ALT1) || !needs2)
                set_cols(md->dw_info, rq, MSCB_DW_IDLE);
            break;
        }
        case MSC_OP_NONDW_WR:
            if (__atomic_load_n(&rq->rflags, __ATOMIC_ACQUIRE) & 0x4) {
                front_end_done(rq);
                fe_done.push_back(rq);
                dmawr_put_buf(rq);
                drain(wg);
                return;
            }
            free_sram_once(rq);
            break;
        default:
            break;
        }
        put_tags(rq);
        release_rate_limit_credits_on_rq(rq, 0);
        done.push_back(rq);
        end_part(rq, 0);
        drain(wg);
    }

    hw_card *card_;
    struct sch_dev_state *sds_;
    uint64_t seen_ = 0;
};
