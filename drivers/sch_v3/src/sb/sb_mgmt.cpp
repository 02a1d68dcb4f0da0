/*
 * Sets up the card's 1024 superbuffers and lends them out. init_common_sb obtains the chunks,
 * hangs scratch memory on each superbuffer, fills two pools with their addresses and then starts
 * the attention ring and error queue. get_early_sb takes superbuffers from a pool and resets them
 * through reserved_sb_init; put_early_sb returns one to the pool recorded in it. The scratch
 * pointers live inside the chunks, so teardown frees the scratch memory before it gives up the
 * chunks.
 */
#include "sb/sb_mgmt.h"

#include <cstring>

#include "diagnostic/nemi_malloc.h"
#include "kplat/mem.h"
#include "kplat/time.h"
#include "lib/mpmcq.h"
#include "ndm/ndm_api3.h"
#include "port/src/io/nand.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sb/sb_dump.h"
#include "sch3_assert.h"

#define UNIT "sb_mgmt"
#define SB_DUMP_BYTES 65536
#define SB_DUMP_PIECE 512

// The four groups fill the 480 slots without gaps, each start being the sum of the sizes before
// it: 32 + 384 = 416, and 416 + 32 = 448. A change to one table needs the other to match.
const u32 superbuf_cnt_reg_max_cmds[SB_GROUPS] = {32, 384, 32, 32};
const u32 superbuf_cnt_reg_cmd_starting_offset[SB_GROUPS] = {0, 32, 416, 448};

int supbuf_init_scratch(struct ndm_dev *dev, void **chunk)
{
    (void)dev;
    for (u32 i = 0; i < SB_COUNT; i++) {
        struct superbuf *sb = sb_of(chunk, i);
        sb->owner = nemi_alloc_vmkp(SB_OWNER_BYTES);
        sb->err_area = nemi_alloc_vmkp(SB_ERR_BYTES);
        sb->hctx = (struct superbuf_host_ctx *)nemi_alloc_vmkp(SB_HCTX_BYTES);
        // The failure path walks all 1024 superbuffers, so those not reached yet must still hold
        // null scratch pointers.
        if (!sb->owner || !sb->err_area || !sb->hctx) {
            supbuf_deinit_scratch(dev, chunk);
            return -ENOMEM;
        }
        memset(sb->owner, 0, SB_OWNER_BYTES);
        memset(sb->err_area, 0, SB_ERR_BYTES);
        memset((void *)sb->hctx, 0, SB_HCTX_BYTES);
        sb->hctx->sb = sb;
    }
    return 0;
}

void supbuf_deinit_scratch(struct ndm_dev *dev, void **chunk)
{
    (void)dev;
    for (u32 i = 0; i < SB_COUNT; i++) {
        struct superbuf *sb = sb_of(chunk, i);
        if (sb->owner)
            nemi_free_vmkp(sb->owner, SB_OWNER_BYTES);
        if (sb->err_area)
            nemi_free_vmkp(sb->err_area, SB_ERR_BYTES);
        if (sb->hctx)
            nemi_free_vmkp(sb->hctx, SB_HCTX_BYTES);
        sb->owner = sb->err_area = nullptr;
        sb->hctx = nullptr;
    }
}

static int sb_pool_fill(struct superbuf_ctl *ctl, u32 sel, u32 first)
{
    struct mpmcq_param p = {SB_POOL_EMPTY, SB_POOL_ENTRIES};
    int rc = mpmcq_init(&p, &ctl->pool[sel]);
    if (rc)
        return rc;
    for (u32 i = first; i < first + SB_POOL_ENTRIES; i++)
        mpmcq_put(ctl->pool[sel], (u64)(uintptr_t)sb_of(ctl->chunk, i));
    return 0;
}

void deinit_sb_pool(struct superbuf_ctl *ctl)
{
    for (auto &p : ctl->pool) {
        mpmcq_cleanup(p);
        p = nullptr;
    }
}

static void forget_chunks(struct superbuf_ctl *ctl)
{
    for (auto &c : ctl->chunk)
        dbh_deinit_superbufs(&c);
}

struct superbuf_ctl *init_common_sb(struct ndm_dev *dev)
{
    struct nand_st *st = dev->port;
    struct superbuf_ctl *ctl = (struct superbuf_ctl *)kzalloc(sizeof(*ctl), GFP_KERNEL);
    if (!ctl)
        return nullptr;
    dev->sb_ctl = ctl;
    init_waitqueue_head(&ctl->compq_wq);
    init_waitqueue_head(&ctl->sch_wq);
    for (u32 c = 0; c < SB_CHUNKS; c++) {
        ctl->chunk[c] = dbh_init_superbufs(st, c);
        if (!ctl->chunk[c])
            goto no_chunks;
    }
    if (supbuf_init_scratch(dev, ctl->chunk))
        goto no_chunks;
    for (u32 i = 0; i < SB_COUNT; i++) {
        struct superbuf *sb = sb_of(ctl->chunk, i);
        // reserved_sb_init gets this number back as its index on each take, and asserts that it
        // matches the superbuffer's address.
        sb->sb_no = i;
        sb->sb_state = SB_STATE_FREE;
        init_waitqueue_head(&sb->waiter);
    }
    if (sb_pool_fill(ctl, 1, 0) || sb_pool_fill(ctl, 0, SB_POOL_ENTRIES))
        goto no_pools;
    memset(ctl->pending, 0, sizeof(ctl->pending));
    dbh_write_firmware_control(st, dbh_read_firmware_control(st) & ~0x80u);
    printk(KERN_INFO "SN %s: INFO. %s : head and tail is %llx - %llx \n", ndm_sn(dev), "init_respq",
           (unsigned long long)dbh_read_db_aq_head(st, 0), (unsigned long long)dbh_read_db_aq_tail(st, 0));
    ctl->phase = 1;
    ctl->attn = (u32 *)dbh_init_pelorn_respq(st, 0);
    if (!ctl->attn)
        goto no_pools;
    // With head equal to tail the ring starts out empty, whatever entries it already holds.
    ctl->attn_head = dbh_read_db_aq_tail(st, 0);
    ctl->errq = dbh_init_error_attnq(st, 0);
    if (!ctl->errq)
        goto no_pools;
    ctl->eq_head = dbh_read_eq_tail(st, 0);
    dbh_write_eq_head(st, 0, ctl->eq_head);
    dbh_init_respq_base(st);
    dbh_init_errq_base(st);
    return ctl;

// Failures before the pools jump past this label; supbuf_init_scratch has by then released its own
// partial work.
no_pools:
    deinit_sb_pool(ctl);
    supbuf_deinit_scratch(dev, ctl->chunk);
no_chunks:
    forget_chunks(ctl);
    dev->sb_ctl = nullptr;
    kfree(ctl);
    return nullptr;
}

void deinit_common_sb(struct ndm_dev *dev, struct superbuf_ctl *ctl)
{
    if (!ctl)
        return;
    dbh_deinit_error_attnq(&ctl->errq);
    ctl->eq_head = ctl->eq_head2 = 0;
    supbuf_deinit_scratch(dev, ctl->chunk);
    deinit_sb_pool(ctl);
    forget_chunks(ctl);
    if (dev->sb_ctl == ctl)
        dev->sb_ctl = nullptr;
    kfree(ctl);
}

void get_sb_core(struct superbuf *sb)
{
    SCH3_ASSERT(sb->sb_no < SB_COUNT, UNIT);
}

// Wipes a superbuffer for its next use but carries over its state, scratch pointers and
// generation. The short clear covers bytes 7808 to 8087, so sb_state and sb_gen need saving while
// the command slots keep their old contents; the full clear also takes the slots, the scratch
// pointers and sb_no.
void reserved_sb_init(void **chunk, struct superbuf *sb, u32 index, u32 pool, int full_clear)
{
    SCH3_ASSERT(index < SB_COUNT && sb == sb_of(chunk, index), UNIT);
    u32 state = sb->sb_state;
    struct superbuf_host_ctx *hctx = sb->hctx;
    void *owner = sb->owner, *err_area = sb->err_area;
    u64 gen = sb->sb_gen;
    u64 now = get_cycles();

    if (full_clear)
        memset((void *)sb, 0, SB_BYTES);
    else
        memset((u8 *)sb + SB_HDR_OFF, 0, SB_HDR_BYTES);
    sb->sb_state = state;
    sb->hctx = hctx;
    sb->owner = owner;
    sb->err_area = err_area;
    sb->rd_status = 0;
    sb->sb_gen = gen + 1;
    /* Zeroed memory is no wait queue. */
    init_waitqueue_head(&sb->waiter);

    /* The per-use fields: everything up to the slot records, then from the
     * per-SCB records to the write descriptors. */
    memset((void *)hctx, 0, offsetof(struct superbuf_host_ctx, slot));
    memset((u8 *)hctx + offsetof(struct superbuf_host_ctx, scb), 0,
           offsetof(struct superbuf_host_ctx, wrdesc) - offsetof(struct superbuf_host_ctx, scb));
    // The DMA records themselves are not cleared; the zero count retires them.
    hctx->ndma = 0;
    /* The builders' state accumulates within one use only. */
    memset((u8 *)hctx + offsetof(struct superbuf_host_ctx, req_flags), 0,
           offsetof(struct superbuf_host_ctx, spare) - offsetof(struct superbuf_host_ctx, req_flags));
    if (full_clear)
        memset(owner, 0, SB_OWNER_BYTES);

    sb->sb_no = index;
    sb->pool = pool;
    sb->use_cnt.fetch_add(1, std::memory_order_acq_rel);
    sb->ts = now;
    hctx->sb = sb;
}

int get_early_sb(struct superbuf_ctl *ctl, int user, u32 n, struct superbuf **out, int wait, int full_clear)
{
    if (!n)
        return 0;
    u32 sel = user ? 1 : 0;
    // The queue hands out addresses as u64 and writes them straight into out, so the two sizes
    // must agree.
    static_assert(sizeof(u64) == sizeof(struct superbuf *));
    int rc = mpmcq_get(ctl->pool[sel], (u64 *)out, n, wait);
    if (rc)
        return rc;
    for (u32 i = 0; i < n; i++) {
        struct superbuf *sb = out[i];
        reserved_sb_init(ctl->chunk, sb, sb->sb_no, sel, full_clear);
        // The reset preserved the old state, so the change to taken has to be made here.
        sb->sb_state = SB_STATE_TAKEN;
        sb->pool = sel;
    }
    return 0;
}

void put_early_sb(struct superbuf_ctl *ctl, struct superbuf *sb)
{
    get_sb_core(sb);
    // The state is written before the put: once queued, the superbuffer may go to another taker at
    // once.
    sb->sb_state = SB_STATE_FREE;
    mpmcq_put(ctl->pool[sb->pool ? 1 : 0], (u64)(uintptr_t)sb);
}

// Bits 24 to 27 of the completion word flag errors, one bit per group, and the lowest set bit
// wins: 0x0A000000 gives bits 0xA, binary 1010, so group 1. With no bit set, *group is left alone.
int sb_has_error(u32 comp_word, u32 *group)
{
    u32 bits = (comp_word >> 24) & 0xF;
    if (!bits)
        return 0;
    *group = (u32)__builtin_ctz(bits);
    return 1;
}

void dump_superbuf(struct ndm_dev *dev, struct superbuf *sb)
{
    // The extra byte gives the terminator of the last piece a place, at offset 65536.
    char *text = (char *)kmalloc(SB_DUMP_BYTES + 1, GFP_KERNEL);
    if (!text)
        return;
    memset(text, 0, SB_DUMP_BYTES);
    sb_dump_text(sb, text, SB_DUMP_BYTES);
    for (u32 off = 0; off < SB_DUMP_BYTES; off += SB_DUMP_PIECE) {
        // Pieces past the end of the text start with a zero from the memset and are skipped.
        if (!text[off])
            continue;
        char save = text[off + SB_DUMP_PIECE];
        text[off + SB_DUMP_PIECE] = 0;
        printk(KERN_INFO "SN %s: INFO. %s", ndm_sn(dev), text + off);
        // The saved character opens the next piece; left at zero, it would make the loop skip that
        // piece.
        text[off + SB_DUMP_PIECE] = save;
    }
    kfree(text);
}

int dump_superbuf_proc(struct ndm_dev *dev)
{
    (void)dev;
    void *buf = kmalloc(SB_DUMP_BYTES, GFP_KERNEL);
    kfree(buf);
    return 0;
}
