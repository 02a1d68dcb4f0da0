/* The FTL stand-in: it registers the scheduler's FTL callbacks, logs every
 * call, answers with results a test sets, and sends the FTL's zone
 * notifications on request through its register file "ctl" (control
 * "ftlstub"). "ctl" also runs raw reads and erases of zone offsets as an FTL
 * submits them; reading "ctl" returns the last command's result line (and a
 * read-back's data, or a location's pages). */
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

static void ftlstub_end_io(struct nio *io, int status)
{
    (void)io;
    ftlstub_end_status.store(status, std::memory_order_relaxed);
    ftlstub_end_ios.fetch_add(1, std::memory_order_release);
}

static u64 ftlstub_fnv1a(const u8 *p, size_t n)
{
    u64 h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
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

struct ftlstub_io_res {
    int rc;
    u32 iou_status;
    u32 dpp_csum;
    u64 hash;
    u32 mtag;                       /* the first request's meta-tag; 0xFFFF: none */
};

/* One unit of op at offset, synchronous or drained through the zone's
 * deferred-completion call until end_io ran. A read's bytes land in buf. */
static int ftlstub_do_io(struct ndm_zone *zone, u32 op, u64 offset, u32 len, bool async, u32 flags, u8 *buf,
                         struct ftlstub_io_res *res)
{
    struct early_iorp rp = {};
    rp.op = op;
    rp.num_iounits = 1;
    rp.num_bufs = buf ? 1 : 0;
    struct nio *io = nullptr;
    int rc = ndm_get_early_io(zone, &rp, &io);
    if (rc)
        return rc;
    io->op = op;
    io->flags = flags;
    io->cnt = 1;
    io->bytes = len;
    struct iounit *iou = &io->iou[0];
    iou->offset = offset;
    iou->len = (s32)len;
    iou->comp_word = 0xFFFF;
    if (buf) {
        io->iodesc[0].addr = (u64)(uintptr_t)buf;
        io->iodesc[0].len = (s32)len;
        iou->iodesc = &io->iodesc[0];
    }

    ndm_dfc_fn_t dfc = nullptr;
    if (async) {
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
    }
    u64 start = ftlstub_end_ios.load(std::memory_order_acquire);
    rc = ndm_submit_io(io, 0);
    if (!rc && async) {
        int waited = 0;
        while (ftlstub_end_ios.load(std::memory_order_acquire) == start && waited < FTLSTUB_WAIT_MS) {
            dfc(zone, 16);
            if (ftlstub_end_ios.load(std::memory_order_acquire) != start)
                break;
            msleep(1);
            waited++;
        }
        if (ftlstub_end_ios.load(std::memory_order_acquire) == start) {
            /* The card may still move data into the buffer: both stay. */
            PXM_ERR(ftlstub_ctrl, "ftlstub request at 0x%llx never completed", (unsigned long long)offset);
            return -ETIMEDOUT;
        }
        rc = ftlstub_end_status.load(std::memory_order_relaxed);
    }
    res->rc = rc;
    res->iou_status = iou->p0_status;
    res->dpp_csum = iou->comp_word;
    res->hash = buf && !rc ? ftlstub_fnv1a(buf, len) : 0;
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
    ftlstub_result_add(" du %u blk %u rd_blk %llu er_blk %llu", pa.du, pa.blk, (unsigned long long)zone->rd_blk_sz,
                       (unsigned long long)zone->er_blk_sz);
    for (u32 c = 0; c < du->sch->ncols; c++) {
        const struct mdb_col *mc = &du->sch->cols[c];
        if (mc->lmslice >= NAND_MAX_META_SLICES || mc->mslice >= NAND_MAX_FC * NAND_MAX_META_SLICES)
            return -EINVAL;
        u32 l = p->ms_row_bits[mc->mslice];
        u64 row = l < 2 || l > 33 ? pa.blk : ((u64)mc->schan << (l - 2)) | pa.blk;
        ftlstub_result_add("\ncol %u ctrl %u slices %u %u chan %u row %llu", c, du->mscb->ctrl_idx,
                           p->meta_slices[mc->lmslice].first, p->meta_slices[mc->lmslice].second, mc->chan,
                           (unsigned long long)row);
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
    int rc = ftlstub_do_io(zone, rd ? NIO_OP_READ : NIO_OP_ERASE, off, (u32)len, !strcmp(w[4], "async"),
                           (u32)flags, buf, &res);
    if (rc == -ETIMEDOUT)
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
