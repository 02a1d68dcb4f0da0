/* Issue of MSC requests to a second-generation card: the entry and the
 * scheduler worker, per-column skip fields, rate-limit credits, the issue
 * routines of each kind, controller operations and the hand-over to the
 * port, and the exits of a request that never reaches the card.
 *
 * Every prep_and_issue_* routine runs with the MSCB's issue lock held and
 * returns 0 when the request was issued or finished, non-zero when it must
 * stay where it is (-16 wait, -12 no tags, -11 no credits). */
#pragma once

#include "kplat/kernel.h"
#include "ndm/ndm_api.h"
#include "ndm/sch_dev_state.h"

struct comp_state;

/* ---- controller operations ---- */

struct ctl_op {
    u64 w0;
    u64 w1;
};
static_assert(sizeof(struct ctl_op) == 16);

#define CTLOP_SAMPLE (1ull << 12)
#define CTLOP_COUNT_SHIFT 13
#define CTLOP_PREV_SHIFT 16
#define CTLOP_KIND_A (1ull << 28)
#define CTLOP_KIND_B (1ull << 29)
#define CTLOP_D2 (1ull << 30)
#define CTLOP_D1 (1ull << 31)
#define CTLOP_SKIP0 (1ull << 50)           /* first slice of the column left out */
#define CTLOP_EOC (1ull << 51)
#define CTLOP_EXTRA (1ull << 52)
#define CTLOP_COMMIT (1ull << 53)
#define CTLOP_DMA_WR (1ull << 54)
#define CTLOP_NAND (1ull << 55)
#define CTLOP_SKIP1 (1ull << 63)           /* second slice left out */
#define CTLOP_BE_READ 0x00A0000020000000ull
#define CTLOP_ERASE 0x00A8000020000000ull

/* Microcode instructions whose entry words the port hands out. */
#define UCODE_INSTR_READ 0
#define UCODE_INSTR_ERASE 2

/* Issue-time request flags (msc_req.rflags). */
#define RQF_SI_DONE 0x1
#define RQF_SAMPLED 0x40
#define RQF_DIRECT_DMA 0x80
#define RQF_MAPPED 0x100
#define RQF_SKIP_BB 0x200
#define RQF_NO_ISSUE 0x10000
#define RQF_CREDITS 0x40000
#define RQF_SKIP_RECON 0x80000
#define RQF_WL_STAB 0x200000
#define RQF_NO_CREDITS 0x400000
#define RQF_STAB_FIRST 0x1000000

/* Channel code of word 0 bits 39-41. */
u64 ctlop_chan_code(u32 channel);
/* Word 1 of a NAND op addressing a page, in the controller's form. */
u64 ctlop_page_word1(const struct ndm_dev *dev, const struct mdb_col *col, u32 block, u32 sram_blk, u32 cmd,
                     u64 kind_bits, int two_plane);
/* SRAM address field of a front-end or DMA op (bits 32-49). */
u64 ctlop_sram_field(const struct ndm_dev *dev, u32 sram_addr, u32 channel);
/* Chain bits of an op with `tag` on a column whose last op was chain_tag
 * with dep_kind: prev_tag and D1/D2, or 0 for the same tag. A kind other
 * than 0-2 freezes the card (zone may be null). */
u64 ctlop_chain(struct ndm_zone *zone, u16 tag, u16 chain_tag, u8 dep_kind);
/* The port's microcode entry word for an instruction. */
u32 ctlop_cmd_word(const struct ndm_dev *dev, u32 instr);

/* Hands `bytes` of ops to the port; a deferred commit is left to the force
 * issue of whichever worker is due to run it. */
void issue_op_to_hw(struct nand_fc *port, struct sch_dev_state *sds, const void *ops, u32 bytes);

/* ---- entry and worker ---- */

/* One read-queue drain's outcome. */
struct rdq_drain_res {
    int rc;                 /* the failed issue call's result, else 0 */
    u8 rdq_blocked;
    u8 urdq_blocked;
    u8 rdq_head;            /* the read queue still has a head */
    u8 deadline;            /* stopped on its deadline */
};

void sch_submit_zio(struct zio *z, u32 first, u32 nreqs, u16 count2, u8 is_first_submit, u8 is_last_submit,
                    u8 do_comp_work);
/* A first part's completion node and queue: node 0 when the card has it,
 * else round robin over the nodes; queues round robin within the node. */
void sch_choose_comp_queue(struct sch_dev_state *sds, struct zio *z);
/* Installs sch_submit_zio and friends as submission's entry. */
void sch_issue_install(void);

/* MSCB issue lock: exchange 0 in; 1 free. */
int mscb_issue_trylock(struct mscb_sch *ic);
void mscb_issue_unlock(struct mscb_sch *ic);
void drain_nonrd_beq(struct mscb_sch *ic);
void drain_rdq(struct mscb_sch *ic, struct rdq_drain_res *res);
/* Clears erase-blocked-for-reads and marks the erase queue pending. */
void er_unblock_check(struct mscb_sch *ic, int wake);

/* Event byte SCH_EV_* set by exchange; wakes the worker unless polled or
 * running. */
void sch_set_event_and_wake(struct sch_dev_state *sds, u32 ev);
void sch_wake_worker(struct sch_dev_state *sds);
void sch_mark_rdq_pending(struct mscb_sch *ic);
void sch_mark_erq_pending(struct mscb_sch *ic);
void sch_mark_wrq_pending(struct wrgrp *wg);
void sch_mark_sram_waiters_pending(struct sch_dev_state *sds);

void poll_on_respq(struct comp_state *cs, int count);

/* ---- skip fields and credits ---- */

void msc_req_init_si_fields(struct msc_req *rq, u8 rearm);

int get_rate_limit_credits_for_rq(struct msc_req *rq, struct msc_req_queue *q, u8 nowait);
u32 update_cg_and_get_extra_credits_on_rq(struct msc_req *rq);
void release_rate_limit_credits_on_rq(struct msc_req *rq, int direct);
int rl_get_credits_nowait(struct sch_dev_state *sds, u32 want, u32 min);
int rl_get_credits(struct sch_dev_state *sds, struct msc_req_queue *q, u32 n, u8 nowait);
void rl_release_credits(struct sch_dev_state *sds, u32 n);
void aggr_free_credits_and_wakeup_comp(struct sch_dev_state *sds, u32 n);
void sub_aggr_free_credits(struct sch_dev_state *sds, u32 n);
void notify_comp_rate_limitq_drain_needed(struct sch_dev_state *sds);
void process_rate_limit_waitq_drain_needed(struct comp_state *cs);
int is_rate_limit_under_control(struct sch_dev_state *sds);
int is_inst_pwr_throttling_cleared(struct comp_state *cs);
int msc_req_has_rl_credits(struct msc_req *rq);
/* Whether an issue path takes credits for this request now. */
int sch_rq_needs_credits(struct msc_req *rq);

/* ---- shared rules and queries ---- */

u8 get_skip_missing_schan_status(struct msc_req *rq);
u8 get_skip_bb_status(struct msc_req *rq);
u8 get_bb_reason(u32 op, u8 status);
int is_flash_wr_err(u8 status);
int is_inval_degraded_mode_op(struct msc_req *rq);
u32 get_wb_in_eb(struct msc_req *rq);
/* get_rd_sram_per_sch: zone_state.h */
int need_fe_be_overlap_for_rd(struct ndm_zone *zone);
u32 get_num_wrbuf_pools(struct mscb_sch_state *ms);
int ndm_get_du_dyn_state(struct ndm_zone *zone, int du_idx, u8 res[2]);
int check_ign_err(struct zio *z);
u8 get_status_in_plane(struct msc_req *rq, u32 col, int plane, u8 status, u8 plane_mask);
void validate_rd_on_stable_page(struct msc_req *rq, struct mscb_sch *ic, u32 col);

/* ---- issue routines ---- */

int prep_nolock_for_er(struct msc_req *rq);
int prep_and_issue_er(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);

int prep_nolock_for_rd(struct msc_req *rq);
int prep_and_issue_rd(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q, u32 borrow);
void submit_rdq_no_issue(struct msc_req *rq);
/* Maps the caller's first buffer for the request's length when direct DMA
 * is on and the buffer holds it; counts a failed or misaligned mapping and
 * leaves the request on its bounce buffer then. */
void sch_map_caller_buf(struct msc_req *rq, enum dma_data_direction dir);
void issue_rd_slow(struct mscb_sch *ic, struct msc_req *rq);

int prep_nolock_for_sub_bi_rd(struct msc_req *rq);
int prep_and_issue_sub_bi_rd(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);

/* Kinds whose issue comes with writes: until then they fail without issue. */
int prep_and_issue_alt_scan(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);
int prep_and_issue_dw_recovery_rd(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);

/* Mtags of a pool for a request: lowest free first; the list goes to the
 * first tag's record and to rq->mtags/nmtags, every tag's record gets rq
 * and w[] cleared. -12 (-ENOMEM) with nothing taken. A pool smaller than n
 * freezes the card.
 * List order: taken order (erase), or with MTAG_OWN_LAST the first tag's
 * own number last (read). Either way the list's last entry is the counted
 * tag: its allocation count must equal its free count (else freeze) and is
 * raised by 1: for erase the last tag taken, for read the first. */
#define MTAG_OWN_LAST 0x1
int sch_take_mtags(struct mscb_sch *ic, struct tagpool *tp, struct msc_req *rq, u32 n, u32 how);
/* Puts every tag of rq back in its own pool and takes back the counted
 * tag's allocation (an issue that did not happen); rq->nmtags becomes 0. */
void sch_put_mtags(struct mscb_sch *ic, struct msc_req *rq);
/* Completion's give-back (no issue lock): every tag of rq back in its own
 * pool, the records unbound; the response already counted (frees). Added
 * for completion processing. */
void sch_comp_put_mtags(struct sch_ctrl *ctrl, struct msc_req *rq);

/* ---- request queues ---- */

/* A request sits in one queue at a time (read, erase, issue, write or
 * completion queue), linked through its completion link. */
static inline struct mpscq_node *msc_req_node(struct msc_req *rq)
{
    static_assert(sizeof(rq->comp_next) == sizeof(struct mpscq_node));
    return reinterpret_cast<struct mpscq_node *>(&rq->comp_next);
}
static inline struct msc_req *msc_req_of_node(struct mpscq_node *n)
{
    return n ? reinterpret_cast<struct msc_req *>(reinterpret_cast<char *>(n) - offsetof(struct msc_req, comp_next))
             : nullptr;
}
/* Any thread. */
void msc_req_queue_push(struct msc_req_queue *q, struct msc_req *rq);
/* The owner's lock holder only: the oldest request, left in place; NULL when
 * empty. Blocked or not is the caller's question. */
struct msc_req *msc_req_queue_peek(struct msc_req_queue *q);
struct msc_req *msc_req_queue_pop(struct msc_req_queue *q);

/* ---- exits without issue ---- */

void fail_op_noissue(struct sch_dev_state *sds, struct msc_req *rq, struct msc_req_queue *q);
void set_status_and_fail_op_noissue(struct sch_dev_state *sds, struct msc_req *rq, struct msc_req_queue *q,
                                    u8 status, u8 sub_status);
void move_rq_to_compq(struct msc_req *rq);
void msc_req_queue_block(struct msc_req_queue *q, u32 count);
void msc_req_queue_unblock(struct msc_req_queue *q);

/* ---- completion side, until completion processing proper ---- */

int do_submitter_comp_work(struct comp_state *cs, u32 nreqs);
int do_sch_comp_work(struct comp_state *cs, int budget);
int stabilize_mdb(struct msc_req *rq, struct mdb_sch *md, struct msc_req_queue *q);
int wlc_chk_if_ctx_busy(struct msc_req *rq);
void reset_wlctx_on_erase(u32 eb, u64 offset, struct mdb_sch *md, struct ndm_zone *zone);

/* ---- write side ---- */

/* Write queue and drain token (per write group). */
void submit_wrq(struct msc_req *first, struct msc_req *last, u32 more, u32 in_order);
void submit_wrq_single_rq(struct msc_req *rq, u32 in_order);
int drain_wrq(struct wrgrp *wg);
int drain_mdb_wrq(struct ndm_du *du, u32 *progressed);
/* Drain token: exchange 0 in; 1 or more before means acquired. */
int wrgrp_drain_trylock(struct wrgrp *wg);
void wrgrp_drain_unlock(struct wrgrp *wg);

/* Dispatcher of a write-queue head. */
int prep_and_issue_wrq_op(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);

/* Delayed writes. */
int prep_nolock_for_dwstart(struct msc_req *rq);
int prep_nolock_for_dwwrite(struct msc_req *rq);
int prep_nolock_for_dwcommit(struct msc_req *rq);
int prep_and_issue_dwstart(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);
void issue_dwstart(struct mscb_sch *ic, struct msc_req *rq);
void issue_dwcommit(struct mscb_sch *ic, struct msc_req *rq);
/* Issue of a prepared DW-Start, DW-Commit, Non-DW-WR or Alt-Set under the
 * MSCB's issue lock: when busy the request joins the issue queue (ic->q),
 * the RDQ pending byte and event are set and the worker woken; the holder
 * drains the issue queue first. */
void sch_issue_nonrd_locked(struct mscb_sch *ic, struct msc_req *rq);
void sch_issue_nonrd(struct mscb_sch *ic, struct msc_req *rq);
/* The I/O request dump of a refused request, tagged "DWSTART", "SETALT", ... (submit.cpp). */
void sch_dump_nio(struct nio *io, const char *tag);
/* Overlap hold queues (mdb_sch.stq[0] A, stq[1] B) link through rq->next. */
static inline struct stq_node *msc_req_hold_node(struct msc_req *rq)
{
    static_assert(sizeof(rq->next) == sizeof(struct stq_node));
    return reinterpret_cast<struct stq_node *>(&rq->next);
}
static inline struct msc_req *msc_req_of_hold_node(struct stq_node *n)
{
    return n ? reinterpret_cast<struct msc_req *>(reinterpret_cast<char *>(n) - offsetof(struct msc_req, next))
             : nullptr;
}

/* Writes without early write termination. */
int prep_nolock_for_nonewt_wr(struct msc_req *rq);
int prep_nolock_for_nonewt_wr_common(struct msc_req *rq, u32 use_skip_masks, u8 mask0, u8 mask1, u32 no_buffer);
int prep_and_issue_nonewt_wr(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);
int prep_and_issue_nonewt_wr_be(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);
void issue_sync_be_wr(struct mscb_sch *ic, struct msc_req *rq);
/* Issued flash-write counters of a DW-Commit or Non-DW-WR of DU state md
 * (issue and the exits without issue share them): releases an erase held
 * for writes once the DU's issued writes meet its prepared ones or the
 * hold's target. No request is passed: an issued one may already be gone. */
void sch_count_wr_issued(struct sch_dev_state *sds, struct mdb_sch *md, u32 op);
/* The host side of a DW-Write or Non-DW-WR buffer, before any lock: a
 * buffer the caller mapped (0x80; 0x8080 scattered), else the caller's
 * buffer mapped directly when direct DMA allows (0x180); otherwise left to
 * try_prepare_dmawr_buf's pool buffer. */
void prep_wr_host_buf(struct msc_req *rq);

/* DMA writes of a DW-Write or a Non-DW-WR, under the group's drain token. */
void issue_full_block_dmawr(struct mscb_sch *ic, struct msc_req *rq);
void issue_one_col_dm_dmawr(struct mscb_sch *ic, struct msc_req *rq);
void issue_usb_aggr_dmawr(struct mscb_sch *ic, struct msc_req *rq);
void issue_sub_block_dmawr(struct mscb_sch *ic, struct msc_req *rq);
int fill_dmawr_buf(struct msc_req *rq, struct dma_wrbuf_buf *buf);
int check_fill_mtag_dmawr_buf(struct msc_req *rq);
int try_prepare_dmawr_buf(struct msc_req *rq);
/* The request's data buffer, as the DMA write forms read it, is rq->dmadesc
 * (DMA-addressable with RQF_DIRECT_DMA, else a pool buffer held in
 * rq->wrbufs[0], else with RQF_DMAWR_MTAG_BUF its owning mtag's buffer). */
#define RQF_DMAWR_HIPRIO 0x100000       /* counted in the controller's high-priority writes */
#define RQF_DMAWR_COPY_FAILED 0x10000000 /* the data could not be copied: fail it with status 13 */
#define RQF_DMAWR_MTAG_BUF 0x20000000
/* At most this many high-priority sub-block writes per controller. */
#define DMAWR_MAX_HIPRIO 14
/* Gives the pool buffer of rq back (completion and exits without issue). */
void dmawr_put_buf(struct msc_req *rq);
/* Full DW-Write length of the zone for a single- or double-plane request. */
u64 dmawr_full_len(const struct ndm_zone *zone, int double_plane);

/* DMA write packets (exposed for their tests). */
struct dmawr_cursor {
    const u16 *mtags;
    u32 nmtags;
    u32 cur;
    u32 shift;
    u32 per_mtag;                   /* sub-tags of one mtag */
    u32 ncols;
    u32 base;
    u32 off;
};
void dmawr_cursor_init(struct dmawr_cursor *tc, struct mscb_sch *ic, struct msc_req *rq);
void dmawr_cursor_advance(struct dmawr_cursor *tc);
void dmawr_cursor_to_last(struct dmawr_cursor *tc);
struct dmawr_pkt_ctx {
    struct mscb_sch *ic;
    struct ndm_du *du;
};
void prep_dmawr_pkt_for_one_col(const struct dmawr_pkt_ctx *pc, struct ctl_op *pkt, struct wrgrp *link,
                                struct dmawr_cursor *tc, u32 col, u32 sram, u64 dma, u32 len, u64 flags);
void prep_dmawr_pkt_for_one_col_hiprio(const struct dmawr_pkt_ctx *pc, struct ctl_op *pkt, struct dmawr_cursor *tc,
                                       u32 col, u32 sram, u64 dma, u32 len, u64 flags);
void check_prep_dmawr_pkt_for_one_col(const struct dmawr_pkt_ctx *pc, struct ctl_op *pkt, struct dmawr_cursor *tc,
                                      u32 col, u32 sram, u64 dma, u32 len, u64 flags, struct wrgrp *link, int hiprio);
void dmawr_link_reset(struct wrgrp *link);
void link_and_issue_dmawr_op_to_hw(struct mscb_sch *ic, struct wrgrp *link, struct sch_dev_state *sds,
                                   struct ctl_op *ops, u32 bytes);

/* Alternate locations and recovery reads. */
int prep_nolock_for_alt_set(struct msc_req *rq);
int prep_nolock_for_alt_scan(struct msc_req *rq);
int prep_and_issue_alt_set(struct mscb_sch *ic, struct msc_req *rq, struct msc_req_queue *q);
void issue_alt_set(struct mscb_sch *ic, struct msc_req *rq);

/* Delayed-write recovery reads and the hold on a delayed write's host
 * buffers (the DU's read-back context lives in mdb_sch). */
void check_submit_dw_recovery_rd_rqs(struct mscb_sch *ic, struct mdb_sch *md, u16 cols);
void do_sch_updates_on_comp_for_dw_recovery_rd(struct msc_req *rq);
int copy_from_user_dma_buf_to_dw_recov_buf(struct ndm_du *du, struct mdb_sch *md);
/* Copies count bytes from offset off of the descriptors' joint run; with a
 * check word, subtracts each 512-byte sector's CRC-16 and sets *copied.
 * -12 when the run ends or a descriptor is missing first. */
int copy_from_dma_desc(void *dst, struct dmadesc *const *descs, u32 ndescs, u64 off, u64 count, u16 *check,
                       u32 *copied);
void wait_for_zero_user_dram_ref_cnt(struct mdb_sch *md, u64 *waits);
void chk_rel_user_dram_ref_cnt(struct ndm_du *du, struct mdb_sch *md, struct msc_req *rq);
void dump_user_dram_dma_desc_in_rdbdw_ctx(struct ndm_du *du, struct mdb_sch *md);

/* Aggregated submission of sector-segment writes (sch_aggr.cpp): *accepted
 * 0 sends the run through sch_submit_zio. */
void sch_aggr_submit_zio(struct zio *z, u32 first, u32 nreqs, u32 count2, u8 is_first_submit, u8 is_last_submit,
                         u32 do_comp_work, u32 *accepted);
int can_aggr_usbs(struct nio *io, u32 flag);

/* Completion side (sch_dcq.cpp): a read re-issued after a front-end error
 * goes through the read entry's issue ownership and queues (sch_entry.cpp). */
void sch_reissue_rd(struct msc_req *rq);
