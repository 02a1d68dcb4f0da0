/* The FTL stand-in: it registers the scheduler's FTL callbacks, logs every
 * call, answers with results a test sets, and sends the FTL's zone
 * notifications on request through its register file "ctl" (control
 * "ftlstub"). "ctl" also runs raw reads, writes, delayed writes and erases of
 * zone offsets as an FTL submits them, and the alternate-location calls;
 * reading "ctl" returns the last command's result line (and a read-back's
 * data, or a location's pages). Every write whose end_io reported 0 logs an
 * "ftlstub ack" line: the kernel log outlives a power cut, so it is the
 * record of what the flash must still hold after a restart. */
#include "ftlstub.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>

#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "kplat/lock.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "port/src/port_api.h"
#include "sch/src/early_io.h"
#include "sch/src/lbn2pbn.h"
#include "sch/src/ndm_alt.h"
#include "sch/src/ndm_api.h"
#include "sch/src/ndm_registry.h"
#include "sch/src/sch_dev_state.h"
#include "sch/src/submit.h"
#include "sch/src/zone_svc.h"

#define FTLSTUB_FEATURE_ID 30

static struct pxmdebug_ctrl *ftlstub_ctrl;
static struct vreg ftlstub_ctl_reg;

/* What the callbacks answer; set through "ret". */
static std::atomic<int> ret_status, ret_cleanup, ret_offline, ret_mark;

/* Zones announced to the stand-in and not yet cleaned up, by gateway id and
 * position. */
static DEFINE_MUTEX(ftlstub_zone_mutex);
static struct ndm_zone *ftlstub_zones[NDM_MAX_DEVS][NDM_MAX_ZONES];

static int ftlstub_zone_pos(struct ndm_zone *zone)
{
    struct ndm_dev *dev = zone->dev;
    for (u32 i = 0; dev && i < NDM_MAX_ZONES; i++)
        if (dev->zones[i] == zone)
            return (int)i;
    return -1;
}

static int ftlstub_init(struct ndm_zone *zone, u32 gwid, u32 phys_idx, void *data, u32 cfg_changed)
{
    (void)data;
    PXM_IMP(ftlstub_ctrl, "ftlstub init gw %u pidx %u changed %u", gwid, phys_idx, cfg_changed);
    int pos = ftlstub_zone_pos(zone);
    if (gwid < NDM_MAX_DEVS && pos >= 0) {
        mutex_lock(&ftlstub_zone_mutex);
        ftlstub_zones[gwid][pos] = zone;
        mutex_unlock(&ftlstub_zone_mutex);
    }
    return 0;
}

static int ftlstub_init_comp(u32 gwid, u32 pos, struct ndm_dev *dev)
{
    (void)dev;
    PXM_IMP(ftlstub_ctrl, "ftlstub init_comp gw %u pos %u", gwid, pos);
    return 0;
}

static int ftlstub_cleanup(struct ndm_zone *zone, u32 gwid, u32 pos)
{
    (void)zone;
    PXM_IMP(ftlstub_ctrl, "ftlstub cleanup gw %u pos %u", gwid, pos);
    int rc = ret_cleanup.load();
    /* The scheduler goes on with the shutdown on these two. */
    if ((rc == 0 || rc == -ENODEV) && gwid < NDM_MAX_DEVS && pos < NDM_MAX_ZONES) {
        mutex_lock(&ftlstub_zone_mutex);
        ftlstub_zones[gwid][pos] = nullptr;
        mutex_unlock(&ftlstub_zone_mutex);
    }
    return rc;
}

static int ftlstub_status(u32 gwid, u32 pos)
{
    PXM_IMP(ftlstub_ctrl, "ftlstub status gw %u pos %u", gwid, pos);
    return ret_status.load();
}

static int ftlstub_offline(u32 gwid, u32 pos)
{
    PXM_IMP(ftlstub_ctrl, "ftlstub offline gw %u pos %u", gwid, pos);
    return ret_offline.load();
}

static int ftlstub_mark(u32 gwid, u32 pos, u32 *loc)
{
    PXM_IMP(ftlstub_ctrl, "ftlstub mark gw %u pos %u du %u lane %u", gwid, pos, loc[0], loc[1]);
    return ret_mark.load();
}

/* The announced zone at position pos of gateway 0, or null. */
static struct ndm_zone *ftlstub_find_zone(long long pos)
{
    if (pos < 0 || pos >= NDM_MAX_ZONES)
        return nullptr;
    mutex_lock(&ftlstub_zone_mutex);
    struct ndm_zone *zone = ftlstub_zones[0][pos];
    mutex_unlock(&ftlstub_zone_mutex);
    return zone;
}

/* ---- I/O through "ctl" ------------------------------------------------------ */

/* nio flags a command may carry: inline completion, the user read queue, a
 * forced completion wake. */
#define FTLSTUB_IO_FLAGS (NIO_FLAG_HIGH_PRIO | NIO_FLAG_USER_IO | NIO_FLAG_FORCE_COMP_WAKE)
#define FTLSTUB_MAX_LEN (1u << 20)      /* of a read */
#define FTLSTUB_MAX_READBACK 16384u
/* An asynchronous request is drained for this long (1 ms steps) before the
 * command gives up on it. */
#define FTLSTUB_WAIT_MS 10000

/* One command runs at a time; the result text is what reading "ctl" shows. */
static DEFINE_MUTEX(ftlstub_io_mutex);
static char *ftlstub_result;
static size_t ftlstub_result_len;
#define FTLSTUB_RESULT_SIZE (2 * FTLSTUB_MAX_READBACK + 4096)

/* Every end_io the stand-in received, and the last one's status. Static, so
 * that a stray second call after the command returned lands here, counted. */
static std::atomic<u64> ftlstub_end_ios;
static std::atomic<int> ftlstub_end_status;
/* Early callbacks of delayed writes: counted, never taken as an acknowledgement. */
static std::atomic<u64> ftlstub_early_ios;

static void ftlstub_end_io(struct nio *io, int status)
{
    (void)io;
    ftlstub_end_status.store(status, std::memory_order_relaxed);
    ftlstub_end_ios.fetch_add(1, std::memory_order_release);
}

static void ftlstub_early_end_io(struct nio *io)
{
    (void)io;
    ftlstub_early_ios.fetch_add(1, std::memory_order_release);
}

static u64 ftlstub_fnv1a(const u8 *p, size_t n)
{
    u64 h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

/* The bytes a write of (base, seed) carries: every byte of the zone differs
 * from its neighbours and from the same byte under another seed, and a test
 * recomputes them from the two numbers alone. */
static void ftlstub_pattern(u8 *p, size_t n, u64 base, u32 seed)
{
    for (size_t i = 0; i < n; i++) {
        u32 v = (u32)(base + i) * 2654435761u ^ seed * 0x9E3779B9u;
        p[i] = (u8)((v >> 24) ^ (v >> 11));
    }
}

static void ftlstub_result_add(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void ftlstub_result_add(const char *fmt, ...)
{
    if (!ftlstub_result || ftlstub_result_len >= FTLSTUB_RESULT_SIZE)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(ftlstub_result + ftlstub_result_len, FTLSTUB_RESULT_SIZE - ftlstub_result_len, fmt, ap);
    va_end(ap);
    if (n > 0)
        ftlstub_result_len = std::min(ftlstub_result_len + (size_t)n, (size_t)FTLSTUB_RESULT_SIZE - 1);
}

/* A number with nothing after it; false for anything else. */
static bool ftlstub_num(const char *w, unsigned long long *v)
{
    if (!w || !*w || *w == '-')
        return false;
    char *end;
    *v = strtoull(w, &end, 0);
    return *end == '\0';
}

/* Splits text into at most max words; the count, or -1 when there are more. */
static int ftlstub_words(char *text, char **w, int max)
{
    int n = 0;
    for (char *p = text; *p;) {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            *p++ = '\0';
        if (!*p)
            break;
        if (n == max)
            return -1;
        w[n++] = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n')
            p++;
    }
    return n;
}

/* What the card's completion queues took in and gave out so far. */
static void ftlstub_compq_counts(struct ndm_zone *zone, u64 *enq, u64 *deq)
{
    *enq = *deq = 0;
    struct sch_dev_state *sds = zone->dev->sds;
    if (!sds)
        return;
    struct comp_state *cs = &sds->comp;
    for (u32 i = 0; i < cs->num_nodes && i < COMP_MAX_NODES; i++) {
        struct comp_node *node = cs->nodes[i];
        for (u32 q = 0; node && q < node->nqueues && q < COMP_QUEUES; q++) {
            *enq += node->queues[q].enq.load(std::memory_order_acquire);
            *deq += node->queues[q].deq.load(std::memory_order_acquire);
        }
    }
}

/* One unit as a command describes it. */
struct ftlstub_unit {
    u32 op;
    u64 offset;
    u32 len;
    bool async;
    u32 nio_flags;
    u32 iou_flags;                  /* a delayed write's stages among them */
    u32 skip;                       /* column skip mask, 2 bits a column; 0: none */
    u8 *buf;
};

struct ftlstub_io_res {
    int rc;
    u32 iou_status;
    u32 dpp_csum;
    u64 hash;
    u64 early;                      /* early callbacks the request had */
    bool stuck;                     /* end_io never came: the request keeps its buffer */
    u32 mtag;                       /* the first request's meta-tag; 0xFFFF: none */
};

/* One unit, synchronous or drained through the zone's deferred-completion
 * call until end_io ran. A read's bytes land in buf, a write's come from it. */
static int ftlstub_do_io(struct ndm_zone *zone, const struct ftlstub_unit *u, struct ftlstub_io_res *res)
{
    const bool dw = u->op == NIO_OP_DW;
    struct early_iorp rp = {};
    rp.op = u->op;
    rp.num_iounits = 1;
    rp.num_bufs = u->buf ? 1 : 0;
    if (dw)
        rp.dw_stage_mask = (u->iou_flags & IOU_FLAG_DW_START ? 1u : 0) | (u->iou_flags & IOU_FLAG_DW_WRITE ? 2u : 0) |
                           (u->iou_flags & IOU_FLAG_DW_COMMIT ? 4u : 0);
    struct nio *io = nullptr;
    int rc = ndm_get_early_io(zone, &rp, &io);
    if (rc)
        return rc;
    io->op = u->op;
    io->flags = u->nio_flags;
    io->cnt = 1;
    io->bytes = u->len;
    struct iounit *iou = &io->iou[0];
    iou->offset = u->offset;
    iou->len = (s32)u->len;
    iou->flags = u->iou_flags;
    iou->comp_word = 0xFFFF;
    if (u->skip) {
        iou->flags |= IOU_FLAG_SKIP_SLICE;
        iou->skip_slice_mask[0] = (u8)u->skip;
        iou->skip_slice_mask[1] = (u8)(u->skip >> 8);
    }
    if (u->buf) {
        io->iodesc[0].addr = (u64)(uintptr_t)u->buf;
        io->iodesc[0].len = (s32)u->len;
        iou->iodesc = &io->iodesc[0];
    }

    ndm_dfc_fn_t dfc = nullptr;
    if (u->async) {
        struct ndm_zone_params *zp = (struct ndm_zone_params *)kzalloc(sizeof(*zp), GFP_KERNEL);
        if (!zp) {
            ndm_put_early_io(io);
            return -ENOMEM;
        }
        rc = ndm_get_zone_params(zone, zp);
        dfc = zp->dfc_fn;
        kfree(zp);
        if (rc || !dfc) {
            ndm_put_early_io(io);
            return rc ? rc : -EOPNOTSUPP;
        }
        io->end_io = ftlstub_end_io;
        if (dw)
            io->early_end_io = ftlstub_early_end_io;
    }
    u64 start = ftlstub_end_ios.load(std::memory_order_acquire);
    u64 early0 = ftlstub_early_ios.load(std::memory_order_acquire);
    rc = ndm_submit_io(io, 0);
    if (!rc && u->async) {
        int waited = 0;
        while (ftlstub_end_ios.load(std::memory_order_acquire) == start && waited < FTLSTUB_WAIT_MS) {
            dfc(zone, 16);
            if (ftlstub_end_ios.load(std::memory_order_acquire) != start)
                break;
            msleep(1);
            waited++;
        }
        if (ftlstub_end_ios.load(std::memory_order_acquire) == start) {
            /* The card may still move data through the buffer: both stay. */
            PXM_ERR(ftlstub_ctrl, "ftlstub request at 0x%llx never completed", (unsigned long long)u->offset);
            res->stuck = true;
            return -ETIMEDOUT;
        }
        rc = ftlstub_end_status.load(std::memory_order_relaxed);
    }
    res->rc = rc;
    res->iou_status = iou->p0_status;
    res->dpp_csum = iou->comp_word;
    res->hash = u->buf && !rc ? ftlstub_fnv1a(u->buf, u->len) : 0;
    res->early = ftlstub_early_ios.load(std::memory_order_acquire) - early0;
    struct msc_req *rq = zio_msc_req(nio_to_zio(io), 0);
    res->mtag = rq && rq->nmtags ? (u32)rq->mtags[0] : 0xFFFF;
    ndm_put_early_io(io);
    return rc;
}

/* Where the read block at offset lies: per column its controller, the meta
 * slice's two slices, channel and row, so that a test can seed the pages. */
static int ftlstub_where(struct ndm_zone *zone, u64 offset)
{
    struct ndm_pbn pa;
    int rc = lbn2pbn(zone, (s64)offset, &pa);
    if (rc)
        return rc;
    if (pa.du >= zone->num_dus)
        return -EINVAL;
    struct ndm_du *du = &zone->dus[pa.du];
    const struct nemi_nand_params *p = zone->dev->params;
    ftlstub_result_add(" du %u blk %u rd_blk %llu er_blk %llu wr_blk %llu wr_data %llu du_size %llu ncols %u dw_st ",
                       pa.du, pa.blk, (unsigned long long)zone->rd_blk_sz, (unsigned long long)zone->er_blk_sz,
                       (unsigned long long)zone->wr_blk_sz, (unsigned long long)zone->wr_data_sz,
                       (unsigned long long)zone->du_size, du->sch->ncols);
    /* The columns' delayed-write states, as the FTL's clear leaves them. */
    for (u32 c = 0; c < du->sch->ncols && c < NDM_MAX_COLUMNS; c++)
        ftlstub_result_add("%s%u", c ? "," : "", __atomic_load_n(&du->sch->dw_info[c].st, __ATOMIC_ACQUIRE));
    for (u32 c = 0; c < du->sch->ncols; c++) {
        const struct mdb_col *mc = &du->sch->cols[c];
        if (mc->lmslice >= NAND_MAX_META_SLICES || mc->mslice >= NAND_MAX_FC * NAND_MAX_META_SLICES)
            return -EINVAL;
        u32 l = p->ms_row_bits[mc->mslice];
        u64 row = l < 2 || l > 33 ? pa.blk : ((u64)mc->schan << (l - 2)) | pa.blk;
        ftlstub_result_add("\ncol %u ctrl %u slices %u %u chan %u row %llu meta %u sc %u", c, du->mscb->ctrl_idx,
                           p->meta_slices[mc->lmslice].first, p->meta_slices[mc->lmslice].second, mc->chan,
                           (unsigned long long)row, mc->lmslice & 7, mc->schan);
    }
    return 0;
}

/* read|readback|erase POS OFFSET LEN sync|async [FLAGS], ec POS OFFSET,
 * where POS OFFSET. The result line goes to the log and to "ctl". */
static int ftlstub_io_cmd(const char *text, const char *cmd)
{
    char copy[128];
    if (strlen(text) >= sizeof(copy))
        return -EINVAL;
    strcpy(copy, text);
    char *w[7];
    int n = ftlstub_words(copy, w, 7);
    bool rd = !strcmp(cmd, "read") || !strcmp(cmd, "readback"), er = !strcmp(cmd, "erase");
    unsigned long long pos, off, len = 0, flags = 0;
    if (n < 3 || !ftlstub_num(w[1], &pos) || !ftlstub_num(w[2], &off))
        return -EINVAL;
    struct ndm_zone *zone = ftlstub_find_zone((long long)std::min(pos, 1ull << 20));
    if (!strcmp(cmd, "ec") || !strcmp(cmd, "where")) {
        if (n != 3)
            return -EINVAL;
        if (!zone)
            return -ENOENT;
        if (!strcmp(cmd, "where"))
            return ftlstub_where(zone, off);
        int ec = ndm_get_ec_count(zone, (s64)off);
        if (ec < 0)
            return ec;
        ftlstub_result_add(" count %d", ec);
        return 0;
    }
    /* An erase moves no data: the scheduler checks its length. */
    if (!(rd || er) || (n != 5 && n != 6) || !ftlstub_num(w[3], &len) || len == 0 || len > INT32_MAX ||
        (rd && len > FTLSTUB_MAX_LEN))
        return -EINVAL;
    if (strcmp(w[4], "sync") && strcmp(w[4], "async"))
        return -EINVAL;
    if (n == 6 && (!ftlstub_num(w[5], &flags) || (flags & ~(unsigned long long)FTLSTUB_IO_FLAGS)))
        return -EINVAL;
    if (!strcmp(cmd, "readback") && len > FTLSTUB_MAX_READBACK)
        return -EINVAL;
    if (!zone)
        return -ENOENT;

    u64 enq0, deq0, enq1, deq1;
    ftlstub_compq_counts(zone, &enq0, &deq0);
    u8 *buf = nullptr;
    if (rd) {
        buf = (u8 *)kmalloc(len, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
        memset(buf, 0xA5, len);
    }
    struct ftlstub_io_res res = {};
    struct ftlstub_unit u = {};
    u.op = rd ? NIO_OP_READ : NIO_OP_ERASE;
    u.offset = off;
    u.len = (u32)len;
    u.async = !strcmp(w[4], "async");
    u.nio_flags = (u32)flags;
    u.buf = buf;
    int rc = ftlstub_do_io(zone, &u, &res);
    if (res.stuck)
        return rc;                  /* buf stays with the request */
    if (!rc || res.rc) {
        ftlstub_compq_counts(zone, &enq1, &deq1);
        ftlstub_result_add(" iou_status %u dpp_csum 0x%04x hash 0x%016llx end_io %llu mtag 0x%x compq_enq %llu "
                           "compq_deq %llu",
                           res.iou_status, res.dpp_csum, (unsigned long long)res.hash,
                           (unsigned long long)ftlstub_end_ios.load(std::memory_order_acquire), res.mtag,
                           (unsigned long long)(enq1 - enq0), (unsigned long long)(deq1 - deq0));
    }
    if (!rc && !strcmp(cmd, "readback")) {
        ftlstub_result_add("\n");
        for (unsigned long long i = 0; i < len; i++)
            ftlstub_result_add("%02x", buf[i]);
    }
    kfree(buf);
    return rc;
}

/* ---- Writes and alternate locations through "ctl" ---------------------------- */

/* Unit flags a write command may add: the EWT form of a delayed write, both
 * planes, one subchannel, no write-order check. */
#define FTLSTUB_IOU_FLAGS (IOU_FLAG_NO_NONEWT | IOU_FLAG_DOUBLE_PLANE | IOU_FLAG_ONESCH | IOU_FLAG_NO_WR_ORDER_CHECK)

/* "s", "w", "c" in this order, each at most once: the stages of a delayed
 * write; 0 for anything else. */
static u32 ftlstub_stages(const char *w)
{
    static const struct {
        char letter;
        u32 flag;
    } order[] = {{'s', IOU_FLAG_DW_START}, {'w', IOU_FLAG_DW_WRITE}, {'c', IOU_FLAG_DW_COMMIT}};
    u32 flags = 0;
    size_t k = 0;
    for (const char *p = w; *p; p++) {
        while (k < 3 && order[k].letter != *p)
            k++;
        if (k == 3)
            return 0;
        flags |= order[k++].flag;
    }
    return flags;
}

/* NAME=NUMBER options after the fixed words; each name at most once. */
struct ftlstub_opts {
    unsigned long long flags = 0, iou = 0, skip = 0, base = 0;
    bool has_base = false;
};
static bool ftlstub_parse_opts(char **w, int n, const char *allowed, struct ftlstub_opts *o)
{
    u32 seen = 0;
    for (int i = 0; i < n; i++) {
        static const char *const names[] = {"flags", "iou", "skip", "base"};
        unsigned long long *slots[] = {&o->flags, &o->iou, &o->skip, &o->base};
        const char *eq = strchr(w[i], '=');
        if (!eq)
            return false;
        int k = -1;
        for (int j = 0; j < 4; j++)
            if ((size_t)(eq - w[i]) == strlen(names[j]) && !strncmp(w[i], names[j], strlen(names[j])))
                k = j;
        if (k < 0 || !strstr(allowed, names[k]) || (seen & (1u << k)) || !ftlstub_num(eq + 1, slots[k]))
            return false;
        seen |= 1u << k;
    }
    o->has_base = seen & 8;
    return !(o->flags & ~(unsigned long long)FTLSTUB_IO_FLAGS) && !(o->iou & ~(unsigned long long)FTLSTUB_IOU_FLAGS) &&
           o->skip <= 0xFFFF;
}

/* One write: its data from (offset, seed), submitted asynchronously so that
 * end_io says whether the card holds it. A write that commits and ends with
 * 0 is acknowledged in the kernel log. */
static int ftlstub_write_one(struct ndm_zone *zone, u32 op, u64 off, u32 len, u32 seed, u32 stages,
                             const struct ftlstub_opts *o, struct ftlstub_io_res *res)
{
    u8 *buf = (u8 *)kmalloc(len, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    ftlstub_pattern(buf, len, off, seed);
    struct ftlstub_unit u = {};
    u.op = op;
    u.offset = off;
    u.len = len;
    u.async = true;
    u.nio_flags = (u32)o->flags;
    u.iou_flags = (u32)o->iou | stages;
    u.skip = (u32)o->skip;
    u.buf = buf;
    int rc = ftlstub_do_io(zone, &u, res);
    if (res->stuck)
        return rc;                  /* buf stays with the request */
    res->hash = ftlstub_fnv1a(buf, len);
    kfree(buf);
    if (!rc && (op == NIO_OP_WRITE || (stages & IOU_FLAG_DW_COMMIT)))
        PXM_IMP(ftlstub_ctrl, "ftlstub ack %s off 0x%llx len %u seed %u hash 0x%016llx",
                op == NIO_OP_WRITE ? "write" : "dw", (unsigned long long)off, len, seed, (unsigned long long)res->hash);
    return rc;
}

static void ftlstub_res_line(const struct ftlstub_io_res *res)
{
    ftlstub_result_add(" iou_status %u hash 0x%016llx end_io %llu early %llu mtag 0x%x", res->iou_status,
                       (unsigned long long)res->hash,
                       (unsigned long long)ftlstub_end_ios.load(std::memory_order_acquire),
                       (unsigned long long)res->early, res->mtag);
}

/* write POS OFFSET LEN SEED [flags=] [iou=] [skip=],
 * dw POS OFFSET LEN SEED STAGES [flags=] [iou=] [skip=],
 * check POS OFFSET LEN SEED [base=] [flags=],
 * stream POS OFFSET COUNT SEED [iou=],
 * setalt|scan POS ALT1 ALT2 [SKIP], clear POS. */
static int ftlstub_wr_cmd(const char *text, const char *cmd)
{
    char copy[128];
    if (strlen(text) >= sizeof(copy))
        return -EINVAL;
    strcpy(copy, text);
    char *w[10];
    int n = ftlstub_words(copy, w, 10);
    unsigned long long pos, a = 0, b = 0, c = 0, d = 0;
    if (n < 2 || !ftlstub_num(w[1], &pos))
        return -EINVAL;
    struct ndm_zone *zone = ftlstub_find_zone((long long)std::min(pos, 1ull << 20));

    if (!strcmp(cmd, "clear")) {
        if (n != 2)
            return -EINVAL;
        if (!zone)
            return -ENOENT;
        ndm_clear_alternate_write_locations(zone);
        return 0;
    }
    if (!strcmp(cmd, "setalt") || !strcmp(cmd, "scan")) {
        if ((n != 4 && n != 5) || !ftlstub_num(w[2], &a) || !ftlstub_num(w[3], &b) || a > INT64_MAX ||
            b > INT64_MAX || (n == 5 && (!ftlstub_num(w[4], &c) || c > 0xFFFFFFFFull)))
            return -EINVAL;
        if (!zone)
            return -ENOENT;
        if (!strcmp(cmd, "setalt"))
            return ndm_set_alternate_write_locations(zone, (s64)a, (s64)b, (u32)c);
        u64 offsets[ALT_SCAN_MAX_OFFSETS];
        u32 count = 0;
        u8 status = 0;
        int rc = ndm_scan_alternate_write_locations(zone, (s64)a, (s64)b, (u32)c, offsets, &count, &status);
        if (rc)
            return rc;
        ftlstub_result_add(" count %u status 0x%02x offsets ", count, status);
        for (u32 i = 0; i < count && i < ALT_SCAN_MAX_OFFSETS; i++)
            ftlstub_result_add("%s0x%llx", i ? "," : "", (unsigned long long)offsets[i]);
        if (!count)
            ftlstub_result_add("-");
        return 0;
    }

    /* The fixed words, then options. */
    const bool dw = !strcmp(cmd, "dw"), chk = !strcmp(cmd, "check"), stream = !strcmp(cmd, "stream");
    const int fixed = dw ? 6 : 5;
    if (n < fixed || !ftlstub_num(w[2], &a) || !ftlstub_num(w[3], &b) || !ftlstub_num(w[4], &d) ||
        d > 0xFFFFFFFFull || a > INT64_MAX)
        return -EINVAL;
    u32 stages = dw ? ftlstub_stages(w[5]) : 0;
    if (dw && !stages)
        return -EINVAL;
    struct ftlstub_opts o;
    if (!ftlstub_parse_opts(w + fixed, n - fixed, chk ? "flags base" : stream ? "iou" : "flags iou skip", &o))
        return -EINVAL;
    if (stream ? (b == 0 || b > 65536) : (b == 0 || b > FTLSTUB_MAX_LEN))
        return -EINVAL;
    if (!zone)
        return -ENOENT;
    struct ftlstub_io_res res = {};

    if (chk) {
        u8 *buf = (u8 *)kmalloc(b, GFP_KERNEL), *want = (u8 *)kmalloc(b, GFP_KERNEL);
        if (!buf || !want) {
            kfree(buf);
            kfree(want);
            return -ENOMEM;
        }
        memset(buf, 0xA5, b);
        ftlstub_pattern(want, b, o.has_base ? o.base : a, (u32)d);
        /* A read unit spans one read block at most: one request each, the
         * first failure ends the check, the worst unit status shows. */
        int rc = 0;
        u32 worst = 0;
        for (u64 at = 0; at < b && !rc;) {
            u64 step = std::min<u64>(b - at, zone->rd_blk_sz - (a + at) % zone->rd_blk_sz);
            struct ftlstub_unit u = {};
            u.op = NIO_OP_READ;
            u.offset = a + at;
            u.len = (u32)step;
            u.async = true;
            u.nio_flags = (u32)o.flags;
            u.buf = buf + at;
            rc = ftlstub_do_io(zone, &u, &res);
            if (res.stuck) {
                kfree(want);
                return rc;          /* buf stays with the request */
            }
            worst = std::max(worst, res.iou_status);
            at += step;
        }
        res.iou_status = worst;
        res.hash = rc ? 0 : ftlstub_fnv1a(buf, b);
        u64 bad = 0;
        long long first = -1;
        for (u64 i = 0; i < b; i++)
            if (buf[i] != want[i] && bad++ == 0)
                first = (long long)i;
        kfree(want);
        kfree(buf);
        if (!rc || res.rc) {
            ftlstub_res_line(&res);
            ftlstub_result_add(" mismatches %llu first %lld", (unsigned long long)bad, first);
        }
        return rc;
    }

    if (!stream) {
        int rc = ftlstub_write_one(zone, dw ? NIO_OP_DW : NIO_OP_WRITE, a, (u32)b, (u32)d, stages, &o, &res);
        if (res.stuck)
            return rc;
        ftlstub_res_line(&res);
        return rc;
    }

    /* A stream: count write blocks from the offset on, Non-DW-WR and full
     * delayed writes by turns, each acknowledged as it ends; it stops at the
     * first failure. */
    if (a % zone->wr_blk_sz)
        return -EINVAL;
    struct ftlstub_opts wo;
    u64 done = 0;
    int rc = 0;
    for (u64 i = 0; i < b; i++) {
        const bool odd = i & 1;
        wo.iou = odd ? o.iou : 0;
        rc = ftlstub_write_one(zone, odd ? NIO_OP_DW : NIO_OP_WRITE, a + i * zone->wr_blk_sz, (u32)zone->wr_data_sz,
                               (u32)(d + i), odd ? IOU_FLAG_DW_STAGES : 0, &wo, &res);
        if (rc)
            break;
        done++;
    }
    ftlstub_result_add(" written %llu", (unsigned long long)done);
    return rc;
}

static int ftlstub_ctl_show(struct vreg *r, char *buf, size_t len)
{
    (void)r;
    mutex_lock(&ftlstub_io_mutex);
    size_t n = std::min(ftlstub_result_len, len);
    if (ftlstub_result)
        memcpy(buf, ftlstub_result, n);
    mutex_unlock(&ftlstub_io_mutex);
    return (int)n;
}

static int ftlstub_run(const char *text, char *cmd)
{
    char what[16];
    long long a = 0, b = 0, c = 0;
    int n = sscanf(text, "%31s", cmd);
    if (n != 1)
        return -EINVAL;

    if (!strcmp(cmd, "ret")) {
        if (sscanf(text, "%*s %15s %lli", what, &a) != 2 || a < -4095 || a > 0)
            return -EINVAL;
        std::atomic<int> *slot = !strcmp(what, "status")    ? &ret_status
                                 : !strcmp(what, "cleanup") ? &ret_cleanup
                                 : !strcmp(what, "offline") ? &ret_offline
                                 : !strcmp(what, "mark")    ? &ret_mark
                                                            : nullptr;
        if (!slot)
            return -EINVAL;
        slot->store((int)a);
        return 0;
    }

    int (*notify)(struct ndm_zone *) = !strcmp(cmd, "secure_erase")       ? ndm_notify_zone_secure_erase
                                       : !strcmp(cmd, "reconfig")         ? ndm_notify_zone_reconfig
                                       : !strcmp(cmd, "reconstruct_done") ? ndm_notify_reconstruct_done
                                                                          : nullptr;
    if (notify) {
        if (sscanf(text, "%*s %lli", &a) != 1)
            return -EINVAL;
        struct ndm_zone *zone = ftlstub_find_zone(a);
        return zone ? notify(zone) : -ENOENT;
    }
    if (!strcmp(cmd, "read") || !strcmp(cmd, "readback") || !strcmp(cmd, "erase") || !strcmp(cmd, "ec") ||
        !strcmp(cmd, "where"))
        return ftlstub_io_cmd(text, cmd);
    if (!strcmp(cmd, "write") || !strcmp(cmd, "dw") || !strcmp(cmd, "check") || !strcmp(cmd, "stream") ||
        !strcmp(cmd, "setalt") || !strcmp(cmd, "scan") || !strcmp(cmd, "clear"))
        return ftlstub_wr_cmd(text, cmd);
    if (!strcmp(cmd, "du_bad")) {
        if (sscanf(text, "%*s %lli %lli %lli", &a, &b, &c) != 3)
            return -EINVAL;
        struct ndm_zone *zone = ftlstub_find_zone(a);
        /* A negative DU index reaches the scheduler as the FTL would pass it. */
        return zone ? ndm_notify_du_bad(zone, (u32)b, (u32)c) : -ENOENT;
    }
    return -EINVAL;
}

static int ftlstub_ctl_write(struct vreg *r, u64 val, const char *buf, size_t len)
{
    (void)r;
    (void)val;
    char cmd[32] = "";
    /* The text is not terminated, and a command stops at its first line. */
    char text[128];
    size_t n = std::min(len, sizeof(text) - 1);
    memcpy(text, buf, n);
    text[n] = '\0';
    mutex_lock(&ftlstub_io_mutex);
    ftlstub_result_len = 0;
    if (ftlstub_result)
        ftlstub_result[0] = '\0';
    int rc = len < sizeof(text) ? ftlstub_run(text, cmd) : -EINVAL;
    /* The first line of the result is the log's line. */
    char line[256];
    snprintf(line, sizeof(line), "ftlstub %s rc %d", cmd, rc);
    size_t head = strlen(line);
    if (ftlstub_result && ftlstub_result_len + head + 1 < FTLSTUB_RESULT_SIZE) {
        memmove(ftlstub_result + head, ftlstub_result, ftlstub_result_len + 1);
        memcpy(ftlstub_result, line, head);
        ftlstub_result_len += head;
    }
    const char *rest = ftlstub_result ? ftlstub_result + head : "";
    const char *nl = strchr(rest, '\n');
    PXM_IMP(ftlstub_ctrl, "%s%.*s", line, nl ? (int)(nl - rest) : (int)strlen(rest), rest);
    mutex_unlock(&ftlstub_io_mutex);
    return rc ? rc : (int)len;
}

static void ftlstub_unregister(int taken)
{
    /* Reverse order of pxm_module_init's registrations. */
    if (taken > 5)
        ndm_unregister_init_callback(ftlstub_init);
    if (taken > 4)
        ndm_unregister_mark_schan_bad_callback(ftlstub_mark);
    if (taken > 3)
        ndm_unregister_offline_callback(ftlstub_offline);
    if (taken > 2)
        ndm_unregister_ftl_zone_status_callback(ftlstub_status);
    if (taken > 1)
        ndm_unregister_cleanup_callback(ftlstub_cleanup);
    if (taken > 0)
        ndm_unregister_init_comp_callback(ftlstub_init_comp);
}

static void ftlstub_remove_ctrl(void)
{
    cleanup_some_registers2(&ftlstub_ctl_reg, 1);
    pxmdebug_unregister(ftlstub_ctrl);
    ftlstub_ctrl = nullptr;
    kfree(ftlstub_result);
    ftlstub_result = nullptr;
    ftlstub_result_len = 0;
}

int pxm_module_init(void)
{
    ret_status = ret_cleanup = ret_offline = ret_mark = 0;
    ftlstub_end_ios = 0;
    ftlstub_early_ios = 0;
    memset(ftlstub_zones, 0, sizeof(ftlstub_zones));

    ftlstub_result = (char *)kzalloc(FTLSTUB_RESULT_SIZE, GFP_KERNEL);
    ftlstub_result_len = 0;
    if (!ftlstub_result)
        return -ENOMEM;
    int rc = pxmdebug_register("ftlstub", FTLSTUB_FEATURE_ID, (u32)-1, 0, &ftlstub_ctrl, "");
    if (rc) {
        kfree(ftlstub_result);
        ftlstub_result = nullptr;
        return rc;
    }
    rc = init_reg_single2(0, &ftlstub_ctl_reg, "ctl", 0, VREG_OWNER | VREG_WRITABLE | VREG_READABLE, ftlstub_ctrl,
                          nullptr);
    if (rc) {
        pxmdebug_unregister(ftlstub_ctrl);
        ftlstub_ctrl = nullptr;
        kfree(ftlstub_result);
        ftlstub_result = nullptr;
        return rc;
    }
    ftlstub_ctl_reg.write = ftlstub_ctl_write;
    ftlstub_ctl_reg.show = ftlstub_ctl_show;

    /* Init complete must be in place before init announces the cards. */
    int taken = 0;
    rc = ndm_register_init_comp_callback(ftlstub_init_comp);
    if (!rc && ++taken)
        rc = ndm_register_cleanup_callback(ftlstub_cleanup);
    if (!rc && ++taken)
        rc = ndm_register_ftl_zone_status_callback(ftlstub_status);
    if (!rc && ++taken)
        rc = ndm_register_offline_callback(ftlstub_offline);
    if (!rc && ++taken)
        rc = ndm_register_mark_schan_bad_callback(ftlstub_mark);
    if (!rc && ++taken)
        rc = ndm_register_init_callback(ftlstub_init, nullptr);
    if (rc) {
        PXM_ERR(ftlstub_ctrl, "ftlstub registration %d failed with error %d", taken, rc);
        ftlstub_unregister(taken);
        ftlstub_remove_ctrl();
        return rc;
    }
    return 0;
}

void pxm_module_exit(void)
{
    ftlstub_unregister(6);
    ftlstub_remove_ctrl();
    memset(ftlstub_zones, 0, sizeof(ftlstub_zones));
}
