/* The stand-in's reverse-map words on a mounted instance, each printing
 * "ftlstub rmap <word> rc <result>":
 *   rmap POS add PBN NS LBN        the reverse map learns PBN -> (NS, LBN)
 *   rmap POS del PBN               the node holding PBN deleted
 *   rmap POS sync                  changed nodes and their L1 records written
 *   rmap POS gc                    map-segment collection as it falls due
 *   rmap POS read PBN COUNT        COUNT entries from PBN (adds " PBN NS LBN"
 *                                  per non-empty entry)
 * and the generation module's debug flags `dflags`, carried here until the
 * drive submodule. Callers hold the stand-in's I/O mutex. */
#include <cstdlib>
#include <cstring>

#include "ftl/src/mseg/btu_mseg.h"
#include "ftlstub.h"
#include "kplat/module.h"
#include "kplat/printk.h"

module_param(dflags, ulong, 0644);
MODULE_PARM_DESC(dflags, "debug flags of the reverse-map reader (bit 0 capture, bit 1 freeze)");

static bool rmap_num(const char *w, unsigned long long *v)
{
    char *end = nullptr;
    *v = strtoull(w, &end, 0);
    return end && end != w && !*end;
}

static int rmap_word(struct btu_device *dev, char **w, int n)
{
    unsigned long long a = 0, b = 0, c = 0;
    const char *cmd = w[2];
    if (!strcmp(cmd, "add")) {
        if (n != 6 || !rmap_num(w[3], &a) || !rmap_num(w[4], &b) || !rmap_num(w[5], &c))
            return -EINVAL;
        ftlstub_no_dump = dev;
        return btu_rmap_add(dev, (u32)a, (u32)b, c, 0, 0, 0, 0);
    }
    if (!strcmp(cmd, "del"))
        return n == 4 && rmap_num(w[3], &a) ? btu_rmap_del_node(dev, (u32)a) : -EINVAL;
    if (!strcmp(cmd, "sync"))
        return n == 3 ? btu_rmap_sync(dev) : -EINVAL;
    if (!strcmp(cmd, "gc"))
        return n == 3 ? btu_rmap_gc(dev) : -EINVAL;
    if (!strcmp(cmd, "read")) {
        if (n != 5 || !rmap_num(w[3], &a) || !rmap_num(w[4], &b) || !b || b > 64)
            return -EINVAL;
        u32 ns[64], at[64];
        u64 v[64];
        const int rc = btu_rmap_read(dev, (u32)a, (u32)b, ns, v, at, nullptr);
        for (u32 i = 0; !rc && i < b; i++)
            if (v[i] != (u64)QTF_EMPTY_VAL || ns[i])
                ftlstub_result_add(" %llu %u %lld", a + i, ns[i], (long long)v[i]);
        return rc;
    }
    return -EINVAL;
}

int ftlstub_rmap_cmd(char *text, struct ndm_zone *(*find)(long long))
{
    char *w[12];
    int n = 0;
    for (char *s = strtok(text, " \t\n"); s && n < 12; s = strtok(nullptr, " \t\n"))
        w[n++] = s;
    unsigned long long pos = 0;
    if (n < 3 || !rmap_num(w[1], &pos) || pos >= 64)
        return -EINVAL;
    struct btu_device *dev = ftlstub_ftl_dev(find((long long)pos), (long long)pos);
    int rc = dev && dev->mseg ? rmap_word(dev, w, n) : -ENOENT;
    printk("ftlstub rmap %s rc %d\n", w[2], rc);
    return rc;
}
