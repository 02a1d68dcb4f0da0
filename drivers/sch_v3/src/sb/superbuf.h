/* The superbuffer: 8192 bytes of controller-readable memory, 480 command
 * slots in four groups followed by host bookkeeping, with its host context
 * and the card's superbuffer control record. */
#pragma once

#include <atomic>
#include <cstddef>

#include "comp/sb_compq.h"
#include "kplat/kernel.h"
#include "kplat/list.h"
#include "kplat/lock.h"

struct ndm_zone;
struct ndm_dev;
struct superbuf;
struct mpmcq;

#define SB_COUNT 1024
#define SB_BYTES 8192
#define SB_PER_CHUNK 16
#define SB_CHUNKS (SB_COUNT / SB_PER_CHUNK)
#define SB_SLOTS 480
#define SB_GROUPS 4
#define SB_POOL_ENTRIES 512
#define SB_OWNER_BYTES 8192
#define SB_ERR_BYTES 15360
#define SB_HDR_OFF 7808
#define SB_HDR_BYTES 280
#define SB_TAIL_OFF 8088
#define SB_HCTX_BYTES 38160
#define SB_CTL_MAX_BYTES 10456
#define SB_POOL_EMPTY 0xdeadbeefull
#define SB_PLANS 16
#define SB_SCBS 192
#define SB_DMA_RECS 240

/* sb_state */
#define SB_STATE_FREE 1u
#define SB_STATE_TAKEN 2u
#define SB_STATE_SUBMITTED 4u
#define SB_STATE_ERROR 8u
#define SB_STATE_NIO (1u << 20)

/* sb_type */
#define SB_TYPE_READ 0xacdbfe
#define SB_TYPE_DWSTART 0xacdbff
#define SB_TYPE_DWCOMMIT 0xacdc00
#define SB_TYPE_DWWRITE 0xacdc01
#define SB_TYPE_ERASE 0xacdc02
#define SB_TYPE_NOEWT 0xacdc03
#define SB_TYPE_SRAM_CLEAR 0xacdc04
#define SB_TYPE_ALT_SET 0xacdc05
#define SB_TYPE_ALT_SCAN 0xacdc06

enum superbuf_cmd_group { SB_CG0, SB_CG1, SB_CG2, SB_CG3 };
extern const u32 superbuf_cnt_reg_max_cmds[SB_GROUPS];
extern const u32 superbuf_cnt_reg_cmd_starting_offset[SB_GROUPS];

/* Two little-endian words; the fields are in the command format's unit. */
struct superbuf_cmd {
    u64 q1;
    u64 q2;
};
static_assert(sizeof(struct superbuf_cmd) == 16);

typedef void (*superbuf_cb_t)(struct superbuf *head, int nerrors);

struct superbuf_host_ctx;

struct superbuf {
    struct superbuf_cmd cmd[SB_SLOTS];
    u8 rsvd_7680[96];
    u32 sb_no;
    u32 pad_7780;
    struct superbuf_host_ctx *hctx;
    void *owner;                    /* SB_OWNER_BYTES, the owner's own */
    void *err_area;                 /* SB_ERR_BYTES: one error entry per slot */
    /* ---- header: cleared on every reuse ---- */
    struct list_head dq_link;       /* deferred queues */
    struct ndm_zone *zone;
    superbuf_cb_t cb;
    wait_queue_head_t waiter;
    u8 rsvd_waiter[56 - sizeof(wait_queue_head_t)];
    u16 cmd_cnt[SB_GROUPS];
    u32 sb_state;
    u32 pad_7908;
    u32 comp_word;
    u32 sb_type;
    u32 pad_7920;
    u32 pool;                       /* 1 user, 0 internal */
    std::atomic<u32> use_cnt;
    std::atomic<u32> waiter_cnt;
    u32 pad_7936;
    u8 rd_status;
    u8 pad_7941[3];
    u32 sync;
    u32 done;
    u32 log_slot;
    u8 pad_7956[12];
    u64 rd_7968;                    /* the read builders' */
    u64 ts;
    u64 log_id;
    u64 t_build_first;
    u64 t_build_last;
    u64 t_first;
    u64 t_second;
    u64 t_return;
    u64 sb_gen;
    u8 pad_8040[8];
    u8 rd_8048[24];                 /* one bit per abs_sch: 12 slices need 192 */
    u64 last_db;
    u8 rd_du;
    u8 pad_8081[7];
    /* ---- tail: reuse leaves it alone ---- */
    u8 tail[104];
};

#define SB_AT(field, off) static_assert(offsetof(struct superbuf, field) == (off), #field)
SB_AT(rsvd_7680, 7680);
SB_AT(sb_no, 7776);
SB_AT(hctx, 7784);
SB_AT(owner, 7792);
SB_AT(err_area, 7800);
SB_AT(dq_link, SB_HDR_OFF);
SB_AT(zone, 7824);
SB_AT(cb, 7832);
SB_AT(waiter, 7840);
SB_AT(cmd_cnt, 7896);
SB_AT(sb_state, 7904);
SB_AT(comp_word, 7912);
SB_AT(sb_type, 7916);
SB_AT(pool, 7924);
SB_AT(use_cnt, 7928);
SB_AT(waiter_cnt, 7932);
SB_AT(rd_status, 7940);
SB_AT(sync, 7944);
SB_AT(done, 7948);
SB_AT(log_slot, 7952);
SB_AT(rd_7968, 7968);
SB_AT(ts, 7976);
SB_AT(log_id, 7984);
SB_AT(t_build_first, 7992);
SB_AT(t_build_last, 8000);
SB_AT(t_first, 8008);
SB_AT(t_second, 8016);
SB_AT(t_return, 8024);
SB_AT(sb_gen, 8032);
SB_AT(rd_8048, 8048);
SB_AT(last_db, 8072);
SB_AT(rd_du, 8080);
SB_AT(tail, SB_TAIL_OFF);
#undef SB_AT
static_assert(sizeof(struct superbuf) == SB_BYTES);
static_assert(SB_TAIL_OFF - SB_HDR_OFF == SB_HDR_BYTES);

/* A per-DU unit of submission. The cache descriptor at its end belongs to
 * the write-buffer cache. */
struct sb_plan {
    struct list_head link;
    struct superbuf *sb;
    u32 du;
    u16 first[SB_GROUPS], last[SB_GROUPS];
    u16 cols;                       /* columns written */
    u16 committed;                  /* first plan: columns a DW-Commit programs */
    u16 wb[8], eb[8];               /* per column: write buffer, erase block */
    u32 rec;                        /* its index in the host context */
    u32 eb_idx, wb_idx;
    u16 tag;                        /* copied from the host context */
    u8 eu_ctx_type;
    u8 pad;
    u8 cache_desc[128];
};
static_assert(sizeof(struct sb_plan) == 224);
static_assert(offsetof(struct sb_plan, cache_desc) == 96);

/* Per column: the write-SRAM slot chosen at submission beside the program
 * plan of the write builders. */
struct sb_col_wr {
    u8 slot;
    u8 nplanes;
    u8 first_plane;
    u8 pad;
    u32 row;                        /* NAND row of the program */
    u32 wb_idx;
    u32 eb_idx;                     /* the first plane's */
    u8 plan_rsvd[48];
};
static_assert(sizeof(struct sb_col_wr) == 64);

/* Per command slot. */
struct sb_slot_rec {
    u64 host;                       /* 0xDEADBEEFDEADBEEF: none */
    u8 plane;
    u8 rsvd[7];
};

/* The first word is the column mask; a read keeps its plan behind it. */
struct sb_scb_rec {
    u64 col_mask;
    u32 last_bytes;                 /* of a last partial sector */
    u32 first_li;                   /* first layout index */
    u32 wsram_mask;                 /* columns read from write SRAM */
    u32 n;                          /* sectors */
    u8 rsvd[8];
};

struct sb_wrdesc {
    u8 rsvd[16];
};

struct sb_dma_rec {
    u64 dma;
    u32 len;
    u32 dir;
};

struct superbuf_host_ctx {
    u32 slow_rd;
    u32 early_seen;
    u32 g0_dwstart_cnt;
    u8 chain_len, last_member, next_submit, dw_inline;
    std::atomic<u32> members_done;
    u32 members_submitted;
    u32 head_plans_submitted;
    u32 head_plans_done;
    u16 plan_cnt;
    u64 taken_plans;
    u64 gathered_wg;
    u32 claim, split, chain_complete;
    u32 plans_submitted, plans_done;
    u64 du_bitmap[4];
    u8 cache_res;                   /* bit 0 cache, bit 1 flash */
    u8 noewt;
    struct superbuf *parent;
    u8 comp_node, comp_q;
    u32 plan_state[SB_PLANS];
    struct sb_plan plans[SB_PLANS];
    struct sb_col_wr col_wr[8];
    struct sb_slot_rec slot[SB_SLOTS];
    struct sb_scb_rec scb[SB_SCBS];
    u8 eu_ctx_type;
    u8 flags;                       /* bit 6: no bad-block processing at completion */
    struct superbuf *member[16];
    struct superbuf *head;
    u32 submit_flags;               /* bit 15: complete in the completion thread */
    struct superbuf *head_copy;
    u16 du_rd_cnt[96];
    u8 cache_desc[256];
    struct sb_wrdesc wrdesc[SB_SLOTS];
    u8 release_list[512];
    struct sb_dma_rec dma[SB_DMA_RECS];
    u16 ndma;
    /* ---- the builders' ---- */
    u32 req_flags;
    u32 two_plane;
    u64 req_off;
    u64 bytes_total;                /* chain head: bytes of every build */
    u16 skip_mask;
    u16 pbn_pend;                   /* PBN reads: sectors waiting for their DMA */
    u8 pbn_pos;
    u8 pad_b[3];
    u32 du_no;                      /* the DU of the last build */
    u32 er_count;                   /* erases in this superbuffer, at most 2 */
    u64 er_first;                   /* offset of its first erase */
    u32 used_cols;                  /* the DU's columns of a write, set atomically */
    u32 refused;                    /* chain head: a build was refused, submission fails it */
    u16 plan_tag;                   /* copied into each submission plan */
    u8 noewt_be;                    /* the non-EWT program plan is prepared */
    u8 pad_w;
    u32 nerr;                       /* entries in the error area */
    struct compq_link comp_link;    /* on a completion queue */
    u8 noewt_stage;                 /* 1: the non-EWT front end went, the back end is next */
    u8 next_plan;                   /* a DW-Write member's next plan to submit */
    u8 pad_s[6];
    void *nio;                      /* chain head: the I/O request it carries */
    u8 spare[7296];                  /* room for later fields; the size is pinned */
    struct superbuf *sb;            /* back pointer */
};
static_assert(sizeof(struct superbuf_host_ctx) == SB_HCTX_BYTES);
static_assert(offsetof(struct superbuf_host_ctx, sb) == SB_HCTX_BYTES - 8);

struct superbuf_ctl {
    void *chunk[SB_CHUNKS];
    u32 *attn;                      /* 2048 attention entries */
    void *errq;
    u32 phase;
    u64 eq_head;
    u64 eq_head2;
    u64 attn_head;
    struct mpmcq *pool[2];          /* [1] user 0-511, [0] internal 512-1023 */
    u64 pending[SB_COUNT / 64];
    std::atomic<u32> outstanding;
    std::atomic<u32> err_comps;
    std::atomic<u32> multi_intr;
    u8 eq_state[2048];              /* the error queue's processing state */
    std::atomic<u64> intr_cnt;
    std::atomic<u32> intr_pending;
    wait_queue_head_t compq_wq;
    wait_queue_head_t sch_wq;
    struct task_struct *compq_thread;
    struct task_struct *sch_thread;
    std::atomic<u32> compq_running;
    std::atomic<u32> sch_running;
    u32 cleared;
    /* One consumer of the attention ring and the error queue at a time:
     * the completion thread or a poller. 1 while held. */
    std::atomic<u32> consumer;
    u64 comp_passes;                /* the completion thread's, for tests to wait on */
};
static_assert(sizeof(struct superbuf_ctl) <= SB_CTL_MAX_BYTES);
