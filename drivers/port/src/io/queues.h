/* A controller's three rings (request, response, error) in one coherent
 * DMA area, and the operation queue through which many threads hand
 * operations to the request ring. */
#pragma once

#include <atomic>

#include "port/src/io/nand.h"
#include "kplat/io.h"
#include "kplat/lock.h"

struct seq_file;
struct vreg;

#define QUEUE_AREA_BYTES 0x40000u
#define QUEUE_RING_BYTES 0x10000u
#define QUEUE_RESP_OFFSET 0x10000u      /* from the request ring */
#define QUEUE_ERR_OFFSET 0x20000u
#define OPQ_SLOT_BYTES 16u
#define OPQ_SLOTS (QUEUE_RING_BYTES / OPQ_SLOT_BYTES)   /* 4096 */
#define OPQ_GROUP_SLOTS 8u
#define OPQ_GROUPS (OPQ_SLOTS / OPQ_GROUP_SLOTS)        /* 512 */
#define OPQ_PENDING 512u
#define OPQ_MAX_WRITES 4                /* register writes per call without no-fail */
#define ERR_ENTRY_BYTES 32u
#define ERR_ENTRIES (QUEUE_RING_BYTES / ERR_ENTRY_BYTES) /* 2048 */

/* The rings' pointer registers, at these window offsets on every gateway;
 * the third generation's register files do not name them, so code both
 * generations run reaches them here. */
#define RING_OP_INS 0x10010u
#define RING_OP_REM 0x10020u
#define RING_RESP_INS 0x10050u
#define RING_RESP_REM 0x10060u
#define RING_ERR_INS 0x10090u
#define RING_ERR_REM 0x100A0u

static inline u64 ring_reg_read(struct nand_fc *fc, u32 off)
{
    return readq((u8 __iomem *)fc->csr + off);
}

static inline void ring_reg_write(struct nand_fc *fc, u32 off, u64 v)
{
    writeq(v, (u8 __iomem *)fc->csr + off);
}

/* A batch whose committer found the lock taken. last_count reads -1 while
 * the record is free or still being written; it is written last. */
struct opq_pending {
    std::atomic<u64> first_group;
    std::atomic<u64> last_group;
    std::atomic<u32> first_count;
    std::atomic<s32> last_count;
};

struct opq {
    std::atomic<u64> sw_tail;           /* next slot index to reserve */
    struct nand_fc *fc;
    u64 hw_tail;                        /* slot index last written to the insertion register */
    u64 cur_group;                      /* oldest group not yet complete */
    /* Per group (index mod OPQ_GROUPS): filled slots. A batch spanning
     * groups sets its middle groups to full without the lock. */
    std::atomic<u8> counts[OPQ_GROUPS];
    spinlock_t lock;                    /* hw_tail, cur_group, counts */
    struct opq_pending pending[OPQ_PENDING];
    std::atomic<u64> pending_head, pending_tail;
    std::atomic<u64> commits;           /* insertion-register writes */
};

/* ---- Area and ring set-up ------------------------------------------------ */

/* 0 or -ENOMEM. Leaves the response entry size at 2 (complete init sets 4
 * when it turns DPP on). */
int init_queue_alloc_pool(struct nand_fc *fc);
void init_queue_free_pool(struct nand_fc *fc);
/* 0, -EINVAL (a ring with unequal pointers, logged by name) or -ENOMEM. */
int init_queue_config(struct nand_fc *fc);
void cleanup_queue_config(struct nand_fc *fc);

/* ---- Operation queue ----------------------------------------------------- */

/* Null without memory. ins_off: the request ring's insertion byte offset. */
struct opq *opq_init(struct nand_fc *fc, u32 ins_off);
/* With commits still pending it freezes the card and does not return. */
void opq_cleanup(struct opq *q);
/* The first of n reserved slots. */
u64 get_opq_slot(struct opq *q, u32 n);
void fill_opq_slots(struct opq *q, const void *ops, u64 first, u32 n);
/* 0, or -EAGAIN when the batch was left for the lock holder (or for a
 * later commit or force commit). */
int commit_opq_slots(struct opq *q, u64 first, u32 n, int nofail);
/* 0, or -EAGAIN while records are left. */
int force_commit_opq_slots(struct opq *q);

/* ---- Ring dumps: multi-part shows of the "gwqueue_*" files --------------- */

/* r->priv is the controller's pseudo-register context (owner: the nand_fc).
 * With a private buffer (VREG_PRIVBUF) item 0 snapshots the ring into it
 * and every item prints from the snapshot; else from the live ring. */
int init_req_queue_dump(struct seq_file *s, struct vreg *r, s64 *pos);
int init_resp_queue_dump(struct seq_file *s, struct vreg *r, s64 *pos);
int init_err_queue_dump(struct seq_file *s, struct vreg *r, s64 *pos);
/* Items of the three files. */
static inline s64 resp_queue_items(const struct nand_fc *fc)
{
    return QUEUE_RING_BYTES / (fc->resp_entry_size ? fc->resp_entry_size : 2);
}

/* Line of request entry i, response entry i, error entry i of a ring image
 * (no newline); the files print these. Return the length. */
int format_req_entry(char *buf, size_t len, const u8 *ring, u32 i);
int format_resp_entry(char *buf, size_t len, const u8 *ring, u32 i, u32 entry_size);
int format_err_entry(char *buf, size_t len, const u8 *ring, u32 i);

/* ---- Subchannel status -------------------------------------------------- */

struct err_queue_info;

/* Port status code of one subchannel status word; fills the record's plane
 * bytes and extra fields. Freezes the card on W/T/C (see misc_intr.h for
 * the freeze that does not park). */
u32 intr_resp_parse_subchannel_status_slow(struct nand_fc *fc, u32 order, u32 slice, u32 channel, u32 subch,
                                           u32 status, struct err_queue_info *info, u32 *frozen);
/* The same; nopark: a freeze returns (with *frozen set) instead of parking. */
u32 intr_resp_parse_subchannel_status(struct nand_fc *fc, u32 order, u32 slice, u32 channel, u32 subch, u32 status,
                                      struct err_queue_info *info, u32 *frozen, int nopark);
u32 update_plane_err_info(u32 status, u8 *pair, u32 cause);
void set_plane_fail_mask(struct err_queue_info *info, u32 order);
