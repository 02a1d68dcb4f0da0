/* The forward map's register files: tree statistics, the mapped entries as
 * text and as records, the dense tree's map-node keys and the map-sector
 * pool. Unlocked snapshots. */
#include "ftl/src/map/btu_trans.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/sched.h"
#include "kplat/seq.h"

static struct btu_device *dev_of(struct vreg *r) { return (struct btu_device *)r->priv; }

static int show_map_info(struct seq_file *s, struct vreg *r, s64 *)
{
    struct btu_device *dev = dev_of(r);
    if (btu_trans_sparse(dev))
        qtree_sparse_show_map_info(trans_sparse(dev), s);
    else
        qtree_show_map_info(trans_dense(dev), s);
    return 0;
}

// Handed through the walk's void pointer to handle_show_map; bin chooses records over text.
struct show_ctx {
    struct btu_device *dev;
    struct seq_file *s;
    bool bin;
};

static void print_entry(struct show_ctx *x, u16 ns, u64 lbn, u32 pbn, u8 cls, u32 dattr, u8 hit, u8 lbn_bit)
{
    struct btu_trans_ctx *c = x->dev->trans;
    if (x->bin) {
        // Packed, so that the bytes go out without gaps: 2 + 8 + 4 + 1 + 4 + 1 = 20 with data
        // attributes.
        struct __attribute__((packed)) {
            u16 ns;
            u64 lbn;
            u32 pbn;
            u8 cls;
            u32 dattr;
            u8 hit;
        } rec = {ns, lbn, pbn, cls, dattr, hit};
        if (c->dattr_type) {
            seq_write(x->s, &rec, sizeof(rec));
        } else {
            // Without data attributes the four dattr bytes are left out: the first 15 bytes end
            // after cls, and hit follows as the 16th.
            seq_write(x->s, &rec, 15);
            seq_write(x->s, &rec.hit, 1);
        }
        return;
    }
    if (c->dattr_type)
        seq_printf(x->s, "ns %u lbn %llu pbn %u attr %x data-attr 0x%x hit %d lbn-bit %d\n", ns,
                   (unsigned long long)lbn, pbn, cls, dattr, hit, lbn_bit ? 1 : 0);
    else
        seq_printf(x->s, "ns %u lbn %llu pbn %u attr %x hit %d lbn-bit %d\n", ns, (unsigned long long)lbn, pbn, cls,
                   hit, lbn_bit ? 1 : 0);
}

// Called by the sparse walk for the entry it visits. It also keeps a copy in the context, from
// which sparse_step can answer the same position again.
static void handle_show_map(u16 ns, u64 lbn, u32 pbn, u8 cls, u32 dattr, u8 hit, u8 lbn_bit, void *arg)
{
    struct show_ctx *x = (struct show_ctx *)arg;
    struct btu_trans_ctx *c = x->dev->trans;
    const u32 b = c->iter.bucket, cc = trans_sparse(x->dev)->buckets[b].compactions;
    // A changed compaction count while still in the same bucket means that entries may have moved
    // under the walk. The notice goes to text output alone, as it would break up a stream of
    // binary records.
    if (!x->bin && b == c->iter_bucket && cc != c->iter_compactions)
        seq_printf(x->s, "Compaction Detected. Re-printing Bucket %d \n", (int)b);
    c->iter_bucket = b;
    c->iter_compactions = cc;
    c->iter_last = {ns, lbn, pbn, dattr, cls, hit, lbn_bit, 1};
    print_entry(x, ns, lbn, pbn, cls, dattr, hit, lbn_bit);
}

// Gives at most one entry per call. In sparse mode *pos is a step number and not an lbn; the real
// place is held by the iterator in the context. map and map.bin share that iterator, so the walk
// belongs to one reader at a time.
static void sparse_step(struct btu_device *dev, struct vreg *r, struct seq_file *s, s64 *pos, bool bin)
{
    struct btu_trans_ctx *c = dev->trans;
    struct show_ctx x = {dev, s, bin};
    /* The walk has moved on: a position asked for again is the entry an
     * answer had no room for. */
    if (*pos && *pos == c->iter_pos) {
        const auto &e = c->iter_last;
        if (e.valid)
            print_entry(&x, e.ns, e.lbn, e.pbn, e.cls, e.dattr, e.hit, e.bit);
        return;
    }
    // Noted before the walk moves, and the saved entry is invalidated, so that repeating a step
    // which found nothing does not print an older entry.
    c->iter_pos = *pos;
    c->iter_last.valid = 0;
    if (*pos == 0) {
        // No bucket has been seen yet, so the first entry cannot be taken for a compaction.
        c->iter_bucket = QTS_NO_BUCKET;
        btu_trans_lbn_iterator_init(dev, &c->iter, 0, nullptr);
    }
    struct qtree_sparse_filter f = {};
    // One entry per step keeps a repeated position down to a single saved entry.
    f.max_entries = 1;
    f.mode = QTS_MATCH_ALL;
    const struct qtree_sparse_op op = {QTS_OP_VISIT, 0};
    // At the end the iterator is closed and the position set to the item count, which leaves
    // nothing more to ask for.
    if (btu_trans_lbn_next_range_operation(dev, &c->iter, &f, handle_show_map, &x, &op) == -ENODATA) {
        btu_trans_lbn_iterator_fini(dev, &c->iter);
        *pos = r->item_count;
    }
}

// In dense mode the position is the lbn itself, and each call moves it to one before the next
// mapped lbn; this relies on the reader adding one between calls. Values of 0 are unmapped and
// print nothing.
static int show_map(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = dev_of(r);
    if (btu_trans_sparse(dev)) {
        if (*pos == 0) {
            seq_printf(s, "collisions in metalog buffer: %u\n", dev->metalog_collisions.load());
            seq_printf(s, "metalog buffer lookup(Hit/Miss): %u %u\n", dev->metalog_hit.load(),
                       dev->metalog_miss.load());
        }
        sparse_step(dev, r, s, pos, false);
    } else {
        u32 t, d = 0;
        // Reading the text map does not load absent nodes, so their lbns do not appear.
        qtree_lookup_unlocked(trans_dense(dev), (u32)*pos, &t, &d, QTREE_LOOKUP_NOLOAD);
        if (t && dev->trans->dattr_type)
            seq_printf(s, "%u %u 0x%x\n", (u32)*pos, t, d);
        else if (t)
            seq_printf(s, "%u %u\n", (u32)*pos, t);
        /* One step per mapped entry, not per lbn: a large zone's map is
         * mostly empty. */
        *pos = (s64)qtree_next_mapped(trans_dense(dev), (u32)*pos, (u32)r->item_count, true) - 1;
    }
    cond_resched();
    return 0;
}

static int show_map_bin(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = dev_of(r);
    const struct btu_trans_ctx *c = dev->trans;
    if (*pos == 0) {
        // The header is 16 words, 64 bytes. The third word tells a reader whether records carry
        // data attributes, the fourth whether the map is sparse; the rest are zero.
        u32 hdr[16] = {1, 64, c->dattr_type, (u32)(dev->feature_word & BTU_FEAT_SPARSE)};
        seq_write(s, hdr, sizeof(hdr));
    }
    if (btu_trans_sparse(dev)) {
        sparse_step(dev, r, s, pos, true);
    } else {
        u32 rec[2] = {0, 0};
        qtree_lookup_unlocked(trans_dense(dev), (u32)*pos, &rec[0], &rec[1], QTREE_LOOKUP_UNLOCKED);
        // A dense record is the value alone, 4 bytes, or value and data attribute, 8 bytes.
        if (rec[0])
            seq_write(s, rec, c->dattr_type ? 8 : 4);
        /* Absent nodes are loaded here as before, so only stop at them. */
        *pos = (s64)qtree_next_mapped(trans_dense(dev), (u32)*pos, (u32)r->item_count, false) - 1;
    }
    cond_resched();
    return 0;
}

static int show_imap(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = dev_of(r);
    // Position 0 is the first key behind the lbns: with 1048576 lbns that is key 1048576. The file
    // is registered for a dense tree alone, as the lookup requires.
    const u32 key = (u32)(*pos + dev->trans->lbns);
    u32 v, d = 0;
    qtree_lookup_unlocked(trans_dense(dev), key, &v, &d, QTREE_LOOKUP_UNLOCKED);
    if (v && dev->trans->dattr_type)
        seq_printf(s, "%u %u 0x%x\n", key, v, d);
    else if (v)
        seq_printf(s, "%u %u\n", key, v);
    cond_resched();
    return 0;
}

// Position 0 also prints the pool's totals and column titles. After that a position is a record
// index, whatever list the record is on.
static int show_l4(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct btu_device *dev = dev_of(r);
    struct btu_trans_ctx *c = dev->trans;
    const struct map_sector_stats &st = c->l4_stats;
    if (*pos == 0) {
        seq_printf(s, "TRLIST: Total: %llu FLIST:%llu ULIST:%llu GCLIST:%llu \n", (unsigned long long)c->trlist,
                   (unsigned long long)c->flist, (unsigned long long)c->ulist, (unsigned long long)c->gclist);
        seq_printf(s, "TOTAL L4: %u INUSE: %u GC start: %u GC stop: %u L4 Size: %u MAP Size: %u\n", c->l4_total,
                   c->l4_inuse.load(), c->l4_gc_start, c->l4_gc_stop, c->l4_size, c->l4_loc_width);
        seq_printf(s,
                   "ALLOC: %llu FREE: %llu GC: %llu GC fail ::  ref: %llu seq: %llu abu: %llu abu_seq: %llu\n"
                   "usb_max_seq_hits: %u usb_max_seq_state: %u\n",
                   (unsigned long long)st.alloc, (unsigned long long)st.free, (unsigned long long)st.gc,
                   (unsigned long long)st.gc_fail_ref, (unsigned long long)st.gc_fail_seq,
                   (unsigned long long)st.abu, (unsigned long long)st.abu_seq, dev->usb_max_seq_hits.load(),
                   dev->usb_max_seq_state.load());
        seq_printf(s, " SNo\t\t\tNS\t\tLBN\t\tPBN\tSEQNO\tREFCNT\tATTR\tSECTORS\n");
    }
    // The flag turns the index into a map value, the form trans_l4 takes.
    struct map_sector *m = trans_l4(dev, FMAP_L4_FLAG | (u32)*pos);
    // Skips records that hold nothing. Release does not clear these fields, so a freed record can
    // still be listed with its last contents.
    if (!m->lbn && !m->orig_pbn && !m->seq)
        return 0;
    // The class is kept in the tree and not in the record, so it is looked up by the record's ns
    // and lbn and shows what the entry holds now. A dense map has no classes and prints 0.
    u32 cls = 0;
    if (btu_trans_sparse(dev)) {
        u32 t;
        btu_trans_get_entry(dev, m->ns, m->lbn, &t, &cls, nullptr);
    }
    seq_printf(s, "%8u\t%10u\t%10lu\t%10u\t%u\t%u\t%u\t", (u32)*pos, m->ns, (unsigned long)m->lbn, m->orig_pbn,
               m->seq, m->ref, cls);
    for (u32 i = 0; i < c->l4_secs; i++)
        seq_printf(s, "%llu ", (unsigned long long)trans_l4_slot(dev, m, i));
    // Attributes go on a second line, in the same order as the sectors above them.
    if (c->l4_dattr_type) {
        seq_printf(s, "\n%64s", " ");
        for (u32 i = 0; i < c->l4_secs; i++)
            seq_printf(s, "%04x ", trans_l4_dattr(dev, m, i));
    }
    seq_printf(s, "\n");
    return 0;
}

// What is written does not matter: any write counts the three lists by walking them and logs the
// result, which can be held against the FLIST, ULIST and GCLIST counters in the file. The lock is
// held for the whole walk, so the lists cannot change midway.
static int write_l4(struct vreg *r, u64, const char *, size_t len)
{
    struct btu_device *dev = dev_of(r);
    struct btu_trans_ctx *c = dev->trans;
    int f = 0, u = 0, g = 0;
    spin_lock(&c->l4_lock);
    // Never-used records are on no list but are free as well, so the count starts with them.
    f = (int)c->l4_fresh;
    for (struct map_sector *m = c->l4_free.head; m; m = m->next)
        f++;
    for (struct map_sector *m = c->l4_used.head; m; m = m->next)
        u++;
    for (struct map_sector *m = c->l4_gc.head; m; m = m->next)
        g++;
    spin_unlock(&c->l4_lock);
    printk("free_cnt:%d use_cnt:%d gc_cnt:%d\n", f, u, g);
    // Reports the whole input as consumed, so that the writer does not send the rest again.
    return (int)len;
}

// Registers the files one after another and stops at the first error; btu_trans_proc_deinit then
// removes those already there, so the caller has no files to undo on failure.
int btu_trans_proc_init(struct btu_device *dev)
{
    struct btu_trans_ctx *c = dev->trans;
    const bool sparse = btu_trans_sparse(dev);
    const u64 ro = VREG_READABLE | VREG_MULTIPART;
    // Dense maps have one position per lbn. Sparse lbns have no such range, so the number of
    // blocks in the raw capacity bounds the steps instead.
    const s64 lbns = (s64)((sparse ? dev->raw_cap : dev->dense_cap) / dev->blk_size);
    int rc = btu_reg_file(dev, &c->reg_info, "map_info", ro, 1, show_map_info, dev);
    if (!rc)
        rc = btu_reg_file(dev, &c->reg_map, "map", ro, lbns, show_map, dev);
    if (!rc && !sparse)
        rc = btu_reg_file(dev, &c->reg_imap, "imap", ro, (s64)c->max_key - (s64)c->lbns + 1, show_imap, dev);
    if (!rc)
        rc = btu_reg_file(dev, &c->reg_bin, "map.bin", ro, lbns, show_map_bin, dev);
    if (rc) {
        PXM_ERR(dev->ctrl, "failed to init map proc %d", rc);
        btu_trans_proc_deinit(dev);
        return rc;
    }
    /* Writable, so that the list count can be asked for. */
    rc = btu_reg_file(dev, &c->reg_l4, "map_l4", ro | VREG_WRITABLE, c->l4_total, show_l4, dev);
    if (rc) {
        PXM_ERR(dev->ctrl, "failed to init map l4 proc %d", rc);
        btu_trans_proc_deinit(dev);
        return rc;
    }
    // Set once registration has succeeded; show_l4 alone is passed to btu_reg_file.
    c->reg_l4.write = write_l4;
    return 0;
}

// Works on a partly registered set and may be repeated: a null ctrl marks a file that is not
// registered, and it is cleared after removal.
void btu_trans_proc_deinit(struct btu_device *dev)
{
    struct btu_trans_ctx *c = dev->trans;
    struct vreg *regs[] = {&c->reg_l4, &c->reg_bin, &c->reg_imap, &c->reg_map, &c->reg_info};
    for (struct vreg *r : regs) {
        if (r->ctrl)
            cleanup_some_registers2(r, 1);
        r->ctrl = nullptr;
    }
}
