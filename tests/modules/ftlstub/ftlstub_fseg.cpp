/* The stand-in's words for the space layer of a mounted instance:
 *   getseg POS POOL KIND          a free segment of the pool for KIND
 *   passive POS SEG               the segment becomes passive (data)
 *   markdirty POS SEG             freed back to its pool's dirty trees
 *   zombie POS SEG                parked until freed
 *   baddu POS POOL                every free segment of the pool retired
 *   rdwl POS UNIT [double]        a read of erase block UNIT counted
 *   ftlstub POS KEY=VALUE...      what the later layers' doubles answer:
 *       special_lbn nodes_a nodes_b node_size l4 wl_work gc_started mapped
 * Callers hold the stand-in's I/O mutex. */
#include <cstdlib>
#include <cstring>
#include <string>

#include "ftl/doubles/ftl_doubles.h"
#include "ftl/src/pool/btu_fseg.h"
#include "ftl/src/pool/btu_rdwl.h"
#include "ftlstub.h"

static bool fseg_num(const char *w, unsigned long long *v)
{
    char *end = nullptr;
    *v = strtoull(w, &end, 0);
    return end && end != w && !*end;
}

static int fseg_set(struct btu_device *dev, const char *w)
{
    const char *eq = strchr(w, '=');
    unsigned long long v = 0;
    if (!eq || !fseg_num(eq + 1, &v))
        return -EINVAL;
    const std::string k(w, (size_t)(eq - w));
    if (k == "special_lbn")
        ftl_dbl.special_lbn = (int)(long long)v;
    else if (k == "nodes_a" || k == "nodes_b" || k == "node_size" || k == "l4") {
        struct btu_trans_sizes &z = ftl_dbl.sizes;
        if (k == "l4")
            z.l4size = v;
        else
            (k == "nodes_a" ? z.nodes_a : k == "nodes_b" ? z.nodes_b : z.node_size) = (u32)v;
        ftl_doubles_fix_sizes();
    } else if (k == "wl_work")
        ftl_dbl.wl_work_rc = (int)(long long)v;
    else if (k == "gc_started")
        fseg_acct(dev)->gc_started = (u32)v;
    else if (k == "mapped")
        fseg_acct(dev)->mapped_blks = (u32)v;
    else
        return -EINVAL;
    return 0;
}

int ftlstub_fseg_cmd(char *text, struct ndm_zone *(*find)(long long))
{
    char *w[12];
    int n = 0;
    for (char *s = strtok(text, " \t\n"); s && n < 12; s = strtok(nullptr, " \t\n"))
        w[n++] = s;
    unsigned long long pos = 0, a = 0, b = 0;
    if (n < 2 || !fseg_num(w[1], &pos))
        return -EINVAL;
    struct btu_device *dev = ftlstub_ftl_dev(find((long long)(pos < 64 ? pos : 64)), (long long)pos);
    if (!dev || !dev->acct)
        return -ENOENT;
    struct btu_seg_acct *acct = fseg_acct(dev);
    const char *cmd = w[0];
    if (!strcmp(cmd, "ftlstub")) {
        for (int i = 2; i < n; i++)
            if (int rc = fseg_set(dev, w[i]))
                return rc;
        return 0;
    }
    if (n < 3 || !fseg_num(w[2], &a))
        return -EINVAL;
    if (!strcmp(cmd, "getseg")) {
        if (n != 4 || !fseg_num(w[3], &b) || a >= acct->npools)
            return -EINVAL;
        struct btu_segh *s = btu_get_free_seg(dev, (u32)b, (u32)a, 2, 0);
        if (!s)
            return -ENOSPC;
        ftlstub_result_add(" seg %u type 0x%08x inval %d ec %u", s->sf_no, s->sf_seg_type, s->inval_cnt,
                           s->sf_erase_count);
        return 0;
    }
    if (!strcmp(cmd, "baddu"))
        return n == 3 && a < acct->npools ? btu_mark_dirty_free_segs_from_pool(dev, (u32)a) : -EINVAL;
    if (!strcmp(cmd, "rdwl")) {
        if (!dev->rdwl || a >= dev->rdwl->units || n > 4)
            return -EINVAL;
        btu_rdwl_handle_read(dev, (u32)a, n == 4 && !strcmp(w[3], "double"));
        ftlstub_result_add(" count %u", btu_rdwl_get_cnt(dev, (u32)a, 1));
        return 0;
    }
    if (n != 3 || a >= acct->nsegs)
        return -EINVAL;
    struct btu_segh *s = fseg_seg(dev, (u32)a);
    if (!strcmp(cmd, "passive")) {
        btu_set_passive(dev, s);
        return 0;
    }
    if (!strcmp(cmd, "markdirty"))
        return btu_mark_dirty(dev, s);
    if (!strcmp(cmd, "zombie"))
        return btu_mark_zombie(dev, s);
    return -EINVAL;
}
