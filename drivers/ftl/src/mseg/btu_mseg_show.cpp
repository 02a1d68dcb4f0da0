/* The reverse map's register files: text and binary dumps by pbn, the
 * cached entries, the node records, the statistics page and the copy of
 * the last node that failed its CRC. The dumps share one node's staging
 * arrays and the page one text buffer: each is used under its own mutex,
 * and the dumps remember which node they hold, so that readers at the
 * same time never see each other's half-loaded data. */
#include <cstring>

#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "kplat/sched.h"
#include "kplat/seq.h"

// Serves the reverse map's diagnostic files, each through a show callback that is called with a
// row number in *pos. The two flash dumps load one node at a time into shared arrays under
// dump_lock and move *pos past empty entries; the statistics page is built whole at row 0 and then
// sent in slices under stats_lock. The cache and node listings ask the tree afresh, and the last
// file copies out what a failed read captured. btu_rmap_proc_init registers them all, and on
// failure removes them again through btu_rmap_proc_deinit.
enum { REG_BLOCKS, REG_STATS, REG_RMAP, REG_BIN, REG_CACHE, REG_L0NODE };

static struct btu_device *dev_of(struct vreg *r) { return (struct btu_device *)r->priv; }

// Three parallel arrays with one slot per entry of a node, laid over the single staging buffer;
// the view owns nothing.
struct dump_view {
    u32 *ns;
    u64 *vals;
    u32 *attrs;
};

// For E = 512 the arrays start at bytes 0, 2048 and 6144, and the buffer must hold 16 bytes per
// entry, 8192 here. vals comes second, so E must be even to keep it on an 8-byte boundary.
static struct dump_view view_of(struct btu_mseg_ctx *m, u32 E)
{
    struct dump_view v;
    v.ns = (u32 *)m->dump;
    v.vals = (u64 *)(m->dump + 4ull * E);
    v.attrs = (u32 *)(m->dump + 12ull * E);
    return v;
}

/* Under the dump mutex: the node holding pbn in the staging arrays, read
 * afresh at each node's first pbn. */
static int load_node(struct btu_device *dev, u32 pbn, u32 E)
{
    struct btu_mseg_ctx *m = dev->mseg;
    const u32 node = pbn / E;
    // With E = 512, pbn 1030 is entry 6 of node 2 and reuses the arrays if they still hold node 2.
    // Another dump may have loaded a different node in between, and then the node is read again.
    if (m->dump_valid && m->dump_node == node && pbn % E)
        return 0;
    struct dump_view v = view_of(m, E);
    // Cleared before the lookup, which may fail after filling part of the arrays; they count as
    // loaded only once it has succeeded.
    m->dump_valid = 0;
    const int rc = qtf_lookup(dev->mseg->tree, node * E, E, v.ns, v.vals, v.attrs, QTF_LOOKUP_FLASH, nullptr);
    if (!rc) {
        m->dump_node = node;
        m->dump_valid = 1;
    }
    return rc;
}

// Both parts must be empty: an entry with the empty value but a non-zero ns is still shown.
static bool entry_empty(u32 ns, u64 val) { return val == (u64)QTF_EMPTY_VAL && !ns; }

/* Past the empty entries after pbn in the staged node: the reader's loop
 * goes on at the next non-empty one or the next node, so a dump costs one
 * step per node and entry, not per pbn. */
static void skip_empty(struct btu_mseg_ctx *m, u32 E, u32 pbn, s64 *pos)
{
    struct dump_view v = view_of(m, E);
    // *pos is left one short because the reader's loop adds one. With E = 512, pbn 1030 and the
    // next used entry at k = 10, it becomes 1033 and the loop goes on at 1034. With no entry left,
    // k ends at 512 and *pos at 1535, so the next call starts node 3.
    u32 k = pbn % E + 1;
    while (k < E && entry_empty(v.ns[k], v.vals[k]))
        k++;
    *pos = (s64)(pbn - pbn % E) + k - 1;
}

static int print_entry(struct seq_file *s, struct btu_device *dev, u32 key, u32 ns, u64 val, u32 attr)
{
    // The two feature tests decide which columns exist, so the line layout is the same for a whole
    // dump and the same in rmap and rmap_cache.
    const bool sparse = dev->feature_word & BTU_FEAT_SPARSE, wide = dev->feature_word & 0xC0;
    if (sparse && wide)
        seq_printf(s, "%u %u %llu 0x%x\n", key, ns, (unsigned long long)val, attr);
    else if (sparse)
        seq_printf(s, "%u %u %llu\n", key, ns, (unsigned long long)val);
    else if (wide)
        seq_printf(s, "%u %llu 0x%x\n", key, (unsigned long long)val, attr);
    else
        seq_printf(s, "%u %llu\n", key, (unsigned long long)val);
    return 0;
}

static int show_rmap(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = dev_of(r);
    struct btu_mseg_ctx *m = dev->mseg;
    const u32 E = qtf_entries_per_node(dev->mseg->tree), i = (u32)*pos;
    // Held across load, print and skip, as all three use the staged node. If the load fails, *pos
    // stays where it is and the error goes to the reader.
    mutex_lock(&m->dump_lock);
    int rc = load_node(dev, i, E);
    if (!rc) {
        struct dump_view v = view_of(m, E);
        const u32 k = i % E;
        if (!entry_empty(v.ns[k], v.vals[k]))
            rc = print_entry(s, dev, i, v.ns[k], v.vals[k], v.attrs[k]);
        skip_empty(m, E, i, pos);
    }
    mutex_unlock(&m->dump_lock);
    return rc;
}

static int show_rmap_bin(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = dev_of(r);
    struct btu_mseg_ctx *m = dev->mseg;
    const u64 fw = dev->feature_word;
    const bool sparse = fw & BTU_FEAT_SPARSE, wide = fw & 0xC0;
    const u32 E = qtf_entries_per_node(dev->mseg->tree), i = (u32)*pos;
    if (!i) {
        // A 64-byte header of sixteen words goes out ahead of the first record, even if the node
        // load then fails. Word 1 is the header's own length, word 2 tells which of the two wide
        // features is on, with 0x80 taking precedence, and the words left at 0 are padding.
        u32 h[16] = {};
        h[0] = 1;
        h[1] = 64;
        h[2] = (fw & 0x80) ? 2 : (fw & 0x40) ? 1 : 0;
        h[3] = (u32)(fw & 4);
        seq_write(s, h, sizeof(h));
    }
    mutex_lock(&m->dump_lock);
    int rc = load_node(dev, i, E);
    if (!rc) {
        struct dump_view v = view_of(m, E);
        const u32 k = i % E;
        if (!entry_empty(v.ns[k], v.vals[k])) {
            // Sized for the largest record: 2 bytes of ns, 8 of value and 4 of attribute. The
            // other layouts take 10, 8 or 4 bytes.
            u8 b[14];
            u32 n = 0;
            if (sparse) {
                const u16 ns = (u16)v.ns[k];
                memcpy(b, &ns, 2);
                memcpy(b + 2, &v.vals[k], 8);
                n = 10;
            } else {
                // Without the sparse feature, the value is written as 32 bits and no ns is stored.
                const u32 val = (u32)v.vals[k];
                memcpy(b, &val, 4);
                n = 4;
            }
            if (wide) {
                memcpy(b + n, &v.attrs[k], 4);
                n += 4;
            }
            seq_write(s, b, n);
        }
        skip_empty(m, E, i, pos);
    }
    mutex_unlock(&m->dump_lock);
    return rc;
}

static int show_rmap_cache(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = dev_of(r);
    struct btu_mseg_ctx *m = dev->mseg;
    const u32 i = (u32)*pos;
    // Gives up the CPU about four times over the whole key range, since most rows of a sparse
    // cache do no printing. The + 1 keeps the divisor from being 0.
    const u32 every = (qtf_get_max_key(dev->mseg->tree)) / 4 + 1;
    if (!i) {
        m->cache_cursor = 0;
    } else if (i % every == 0) {
        cond_resched();
    }
    // The cursor holds the next cached key already found, so the rows before it return without
    // searching the tree again.
    if (i < m->cache_cursor)
        return 0;
    u32 k = i, ns = 0, attr = 0;
    u64 val = 0;
    if (qtf_next_cache_val(dev->mseg->tree, &k, &ns, &val, &attr)) {
        // Nothing cached from here on: the cursor jumps to the top key and the rows up to it
        // become no-ops.
        m->cache_cursor = qtf_get_max_key(dev->mseg->tree);
        return 0;
    }
    m->cache_cursor = k;
    // A later key is not printed now but when its own row comes. If row 5 finds key 9, rows 6 to 8
    // return early and row 9 looks it up again and prints it.
    if (k > i)
        return 0;
    return print_entry(s, dev, k, ns, val, attr);
}

static int show_rmap_blocks(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = dev_of(r);
    const u32 i = (u32)*pos;
    // Printed before the slot is looked up, so the heading appears even when slot 0 has nothing to
    // show.
    if (!i)
        seq_puts(s, "Slot\tCRC32\t\tNode Num\tSeq No\tHdrNode\t\tEntries\tFlag\tPriv_flags\n");
    u32 crc = 0, loc = 0, hdr = 0;
    u64 seq = 0;
    u16 ent = 0, fl = 0, pf = 0;
    // A slot for which the tree gives no information is left out without failing the dump.
    if (qtf_get_node_info(dev->mseg->tree, i, &crc, &loc, &seq, &hdr, &ent, &fl, &pf))
        return 0;
    seq_printf(s, "%u\t0x%08x\t%8u\t%llu\t%8u\t%u\t%x\t%x\n", i, crc, loc, (unsigned long long)seq, hdr, ent, fl, pf);
    return 0;
}

/* The statistics page, cut where it would overrun its buffer. */
static u32 rmap_stats_dump(struct btu_device *dev, char *b, u32 cap)
{
    struct btu_mseg_ctx *m = dev->mseg;
    struct mseg_set *l0 = &m->l0, *l1 = &m->l1;
    u32 n = 0;
    auto put = [&](const char *fmt, auto... a) {
        if (n + 1 < cap) {
            // snprintf returns the length it wanted, not what it wrote, so n is clamped. With cap
            // 100 and n 90, a text of 20 moves n to 99, and every later put then finds no room and
            // does nothing.
            const int w = snprintf(b + n, cap - n, fmt, a...);
            n += w < 0 ? 0 : ((u32)w >= cap - n ? cap - n - 1 : (u32)w);
        }
    };
    put("          Total L0 map segments : %u \nL0 Seq no/copies/node size/wnsz : %u %u %u %u\n    L0 GC "
        "threshold/rderr/inval : %u %u %u\n L0 GC [PENDING, SUCCESS, FAIL] : %u %u %u \n                 L0 async "
        "reads : %u\n           L0 total async reads : %llu\n         L0 bad segment skipped : %u\n   Deleted LBN "
        "resolution count : %llu\n NS check failed during mapinit : %llu\n      Virt key Invalidate count : %llu\n "
        "L0 Map Min/Max Sequence Number : %u/%u\nVirt PBNS invalidated by fmap lookup in L0 GC :%llu\n",
        l0->nsegs, l0->next_seq, dev->map_copies, m->node_size, m->write_unit, l0->gc_thres, l0->rderr, l0->gc_inval,
        l0->gc_due.load(), l0->gc_ok, l0->gc_fail, m->async_inflight, (unsigned long long)m->async_total,
        l0->skipped, (unsigned long long)dev->mseg->del_lbn_resolved.load(),
        (unsigned long long)m->ns_check_failed.load(), (unsigned long long)dev->mseg->virt_inval_seq.load(),
        m->l0_low_seq, l0->next_seq, (unsigned long long)dev->mseg->virt_inval_fmap.load());
    // The write position means something only with an active segment, so the line is left out
    // without one.
    if (l0->active)
        put("     L0 Active seg (start, cur) : %u %u %lx\n", l0->active->seg->wb_start, l0->wpos,
            (unsigned long)l0->active->pending_bad.load());
    if (n + 1 < cap) {
        const int w = qtf_dump(dev->mseg->tree, b + n, (int)(cap - n));
        // The same clamp as in put, with the terminator written here so that the text ends at n
        // whatever qtf_dump left behind.
        n += w > 0 ? ((u32)w >= cap - n ? cap - n - 1 : (u32)w) : 0;
        b[n] = 0;
    }
    put("\n      Total L1 map segments : %u \n L1 Seq no/copies/node size : %u %u %u \n         L1 Entries Per Seg "
        ": %u \nL1 GC threshold/rderr/inval : %u %u %u\nL1 GC[PENDING,SUCCESS,FAIL] : %u %u %u \n L1 Active seg "
        "(start, cur) : %u %u %llX\n     L1 bad segment skipped : %u\n",
        l1->nsegs, l1->next_seq, dev->map_copies, m->write_unit, m->l1_entries_per_seg, l1->gc_thres, l1->rderr,
        l1->gc_inval, l1->gc_due.load(), l1->gc_ok, l1->gc_fail, l1->active ? l1->active->seg->wb_start : 0,
        l1->wpos, (unsigned long long)(l1->active ? l1->active->pending_bad.load() : 0), l1->skipped);
    return n;
}

static int show_rmap_stats(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = dev_of(r);
    struct btu_mseg_ctx *m = dev->mseg;
    const u32 i = (u32)*pos;
    mutex_lock(&m->stats_lock);
    // Row 0 takes the snapshot and the later rows only cut slices from it, so the figures on a
    // page belong together.
    if (!i) {
        memset(m->stats_text, 0, MSEG_STATS_LEN);
        m->stats_len = rmap_stats_dump(dev, m->stats_text, MSEG_STATS_LEN);
    }
    const u32 at = i * MSEG_STATS_SLICE;
    if (at < m->stats_len) {
        // The last slice takes all that is left, even if that is more than MSEG_STATS_SLICE, so a
        // long page is not cut at the slice count.
        const u32 len = i + 1 == MSEG_STATS_SLICES || m->stats_len - at < MSEG_STATS_SLICE ? m->stats_len - at
                                                                                          : MSEG_STATS_SLICE;
        seq_write(s, m->stats_text + at, len);
    }
    mutex_unlock(&m->stats_lock);
    return 0;
}

// Accepts any input and reports it as fully consumed; nothing is changed.
static int write_rmap_stats(struct vreg *, u64, const char *, size_t len) { return (int)len; }

static int debug_show_rmap_l0_node(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = dev_of(r);
    struct btu_mseg_ctx *m = dev->mseg;
    const u64 i = (u64)*pos;
    spin_lock(&m->cap_lock);
    const u32 node = m->cap_node;
    u8 b[8] = {};
    // Each row is eight bytes of the captured copies. They are copied to the stack so that the
    // output calls run after the spin lock is dropped.
    if (node && m->cap_buf)
        memcpy(b, m->cap_buf + i * 8, 8);
    spin_unlock(&m->cap_lock);
    // With no captured node the file is empty, without even the heading line.
    if (!node)
        return 0;
    if (!i)
        seq_printf(s, "it %llu, L0-node-num %u, L0-node-ptr %p, num-copy %u, node-sz-per-copy %u\n",
                   (unsigned long long)i, node, (void *)m->cap_buf, dev->map_copies, m->node_size);
    seq_write(s, b, 8);
    return 0;
}

// Each registration runs only if the ones before it succeeded. The row counts passed here are what
// bounds *pos in the callbacks.
int btu_rmap_proc_init(struct btu_device *dev)
{
    struct btu_mseg_ctx *m = dev->mseg;
    const u64 ro = VREG_READABLE | VREG_MULTIPART, rw = ro | VREG_WRITABLE;
    const s64 pbns = (s64)(dev->zone_size / dev->blk_size);
    struct qtf_tree *t = dev->mseg->tree;
    int rc = btu_reg_file(dev, &m->regs[REG_BLOCKS], "rmap_blocks",
                          ro, qtf_max_nodes(t), show_rmap_blocks, dev);
    if (!rc) {
        rc = btu_reg_file(dev, &m->regs[REG_STATS], "rmap_stats", rw, MSEG_STATS_SLICES, show_rmap_stats, dev);
        if (!rc)
            m->regs[REG_STATS].write = write_rmap_stats;
    }
    if (!rc)
        rc = btu_reg_file(dev, &m->regs[REG_RMAP], "rmap", ro, pbns, show_rmap, dev);
    if (!rc)
        rc = btu_reg_file(dev, &m->regs[REG_BIN], "rmap.bin", ro, pbns, show_rmap_bin, dev);
    // Keys run from 0 to the maximum inclusive, hence one row more than the maximum.
    if (!rc)
        rc = btu_reg_file(dev, &m->regs[REG_CACHE], "rmap_cache",
                          ro, (s64)qtf_get_max_key(t) + 1, show_rmap_cache, dev);
    // One row per eight bytes: two copies of a 4096-byte node give 1024 rows.
    if (!rc)
        rc = btu_reg_file(dev, &m->regs[REG_L0NODE], "rmap_l0_node",
                          ro, (s64)dev->map_copies * m->node_size / 8, debug_show_rmap_l0_node, dev);
    if (rc)
        btu_rmap_proc_deinit(dev);
    return rc;
}

void btu_rmap_proc_deinit(struct btu_device *dev)
{
    struct btu_mseg_ctx *m = dev->mseg;
    // Walks all the slots in reverse, including those that a failed init never reached. A new
    // register must lie between REG_BLOCKS and REG_L0NODE in the enum to be cleaned up here.
    for (int i = REG_L0NODE; i >= REG_BLOCKS; i--)
        cleanup_some_registers2(&m->regs[i], 1);
}
