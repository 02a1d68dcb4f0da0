/* The stand-in's words for block allocation on a mounted instance, as a
 * writer would use it; one used-DU bitmap per position:
 *   alloc POS KIND WTYPE [sp] [count=N]
 *                       the allocator's rc; " pbn P flags F forced X
 *                       credits C" (N: blocks per write when not given)
 *   commit POS          the position's DUs committed
 *   put POS COUNT PBN   COUNT blocks of PBN's segment given back (-ERANGE
 *                       when it holds fewer)
 *   deact POS PBN       PBN's segment deactivated
 * Callers hold the stand-in's I/O mutex. */
#include <cstdlib>
#include <cstring>

#include "ftl/src/alloc/btu_aseg.h"
#include "ftlstub.h"

#define ALLOC_POSITIONS 64

static struct btu_used_dus alloc_used[ALLOC_POSITIONS];
static struct btu_device *alloc_dev[ALLOC_POSITIONS];       /* whose DUs the bitmap holds */

static bool alloc_num(const char *w, unsigned long long *v)
{
    char *end = nullptr;
    *v = strtoull(w, &end, 0);
    return end && end != w && !*end;
}

int ftlstub_alloc_cmd(char *text, struct ndm_zone *(*find)(long long))
{
    char *w[8];
    int n = 0;
    for (char *s = strtok(text, " \t\n"); s && n < 8; s = strtok(nullptr, " \t\n"))
        w[n++] = s;
    unsigned long long pos = 0, a = 0, b = 0;
    if (n < 2 || !alloc_num(w[1], &pos) || pos >= ALLOC_POSITIONS)
        return -EINVAL;
    struct btu_device *dev = ftlstub_ftl_dev(find((long long)pos), (long long)pos);
    if (!dev || !dev->aseg)
        return -ENOENT;
    struct btu_used_dus *used = &alloc_used[pos];
    /* A new mount starts with nothing held. */
    if (alloc_dev[pos] != dev) {
        alloc_dev[pos] = dev;
        *used = {};
    }
    const char *cmd = w[0];
    if (!strcmp(cmd, "commit")) {
        if (n != 2)
            return -EINVAL;
        qftl_btu_commit_alloc(dev, used);
        return 0;
    }
    if (n < 3 || !alloc_num(w[2], &a))
        return -EINVAL;
    if (!strcmp(cmd, "deact")) {
        if (n != 3 || a >= (unsigned long long)dev->total_segs * dev->d.blks_per_seg)
            return -EINVAL;
        qftl_notify_bad_blocks(dev, (u32)a);
        return 0;
    }
    if (n < 4 || !alloc_num(w[3], &b))
        return -EINVAL;
    if (!strcmp(cmd, "put")) {
        if (n != 4 || b >= (unsigned long long)dev->total_segs * dev->d.blks_per_seg)
            return -EINVAL;
        /* More than the segment holds would stop the system: refused here. */
        if ((s64)a > __atomic_load_n(&btu_seg_of_pbn(dev, (u32)b)->alloc_ref, __ATOMIC_ACQUIRE))
            return -ERANGE;
        qftl_btu_put_blocks(dev, (u32)a, (u32)b);
        return 0;
    }
    if (strcmp(cmd, "alloc") || a >= ASEG_KINDS || b > ALLOC_WTYPE_WRWL)
        return -EINVAL;
    u32 sp = 0, count = dev->planes * dev->d.fb_per_wb;
    for (int i = 4; i < n; i++) {
        unsigned long long v = 0;
        if (!strcmp(w[i], "sp"))
            sp = 1;
        else if (!strncmp(w[i], "count=", 6) && alloc_num(w[i] + 6, &v) && v <= 0xFFFFFFFFull)
            count = (u32)v;
        else
            return -EINVAL;
    }
    /* A wear-levelling count off the write-buffer grain would stop the system. */
    if (b == ALLOC_WTYPE_WRWL && (!count || (sp ? count : count / dev->planes) % dev->d.fb_per_wb))
        return -EINVAL;
    u32 pbn = 0, flags = 0, forced = 0, credits = 0, nrec = 0;
    u32 *nrecp = (dev->feature_word & 0x802) ? &nrec : nullptr;
    const int rc = qftl_btu_alloc_blocks(dev, count, &pbn, used, (u32)a, (u32)b, sp, &forced, &flags, &credits, nrecp,
                                         5);
    ftlstub_result_add(" pbn %u flags %u forced %u credits %u", pbn, flags, forced, credits);
    if (!rc)
        ftlstub_no_dump = dev;
    return rc;
}
