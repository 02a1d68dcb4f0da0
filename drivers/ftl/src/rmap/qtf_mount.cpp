/* The mount: the L1 log tells where every node lies; then, when asked, the
 * nodes are read with many reads in flight over the data units while
 * workers hand every entry to the forward-map rebuild. */
#include <cstring>

#include "ftl/src/rmap/qtf_internal.h"
#include "ftl/src/core/btu_dev.h"
#include "ftl/src/core/qftl_btu.h"
#include "ftl/src/mseg/btu_mseg.h"
#include "ftl/src/map/btu_trans.h"

#define BTU_SRC "drivers/ftl/qtree-flash"
#include "ftl/src/core/btu_assert.h"

// In log_start it means that the start is not known, in log_end that there is no end to check the
// replay against.
#define QTF_IOCTX_ALL ~0ull

/* ---- The L1 log ---------------------------------------------------------- */

static void bad_entry(struct qtf_tree *t, const struct rmap_l1_entry *e, u64 last)
{
    PXM_ERR(t->p.ctrl, "Invalid node (found:range) %u %u:%u %u:%u %u:%u %llu %llu %llu\n", e->l1_idx, e->l1_idx,
            t->l1_count, e->node, t->max_nodes, e->loc, t->p.loc_limit, (unsigned long long)e->seq,
            (unsigned long long)last + 1, (unsigned long long)t->log_end);
}

// Newest entry wins: an entry no newer than the record is dropped. Moving the record to the tail
// keeps the written list in rising sequence order, which the loader's read window and in-order
// processing depend on. A deleted node is recorded too, so that it replaces its older location.
static void process_l0h(struct qtf_tree *t, const struct rmap_l1_entry *e, u32 slot)
{
    struct qtf_node_rec *r = qtf_rec(t, e->node);
    if (e->seq <= r->seq)
        return;
    r->crc = e->crc;
    r->l1_idx = e->l1_idx;
    r->loc = e->loc;
    r->seq = e->seq;
    r->aux = e->aux;
    /* Private flags without data/GC segment maps, or a combination no
     * marker makes, can only be damage: they count as none. */
    const u16 pf = e->priv_flags;
    r->priv = (pf == 1 || pf == 2 || pf == 4) && qftl_data_gc_map_enabled(qtf_dev(t)) ? pf : 0;
    r->hdr = slot;
    r->entries = 0;
    r->flags = 0;
    list_move_tail(&r->link, &t->written);
}

// Replays one log record and demands an unbroken sequence. With last at 7, entry 7 is skipped as
// already seen, entry 8 is taken, and entry 9 is a gap that fails the mount. last carries over
// from record to record.
static int replay_record(struct qtf_tree *t, struct rmap_l1_record *rec, u32 slot, u64 *last, bool known_start)
{
    // Checked before the loop, which would otherwise run past the end of the record.
    if (rec->count > t->entries_per_rec)
        return -EINVAL;
    for (u32 w = 0; w < 5; w++)
        if (rec->rsvd[w])
            PXM_INFO(t->p.ctrl, "Unknown junk in L1 %d %x %d %x \n", (int)w + 3, rec->rsvd[w], (int)rec->count,
                     rec->crc);
    for (u32 k = 0; k < rec->count; k++) {
        const struct rmap_l1_entry *e = &rec->e[k];
        if (known_start && e->seq < t->log_start)
            continue;
        // With no known start, the first entry sets it: sequence 50 makes last 49, so the same
        // entry then passes as the next one due. A sequence of 0 wraps last and is turned away by
        // the zero test below.
        if (*last == 0) {
            t->log_start = e->seq;
            *last = e->seq - 1;
        }
        if (e->seq < *last + 1)
            continue;
        // The deleted marker is let through although it is no location; other values must lie
        // below the location limit. The node and L1 indexes are checked here because process_l0h
        // uses the node number as an array index unchecked.
        if (e->seq > *last + 1 || e->l1_idx >= t->l1_count || e->node >= t->max_nodes ||
            (e->loc != QTF_LOC_DELETED && e->loc >= t->p.loc_limit) || !e->seq) {
            bad_entry(t, e, *last);
            return -EINVAL;
        }
        process_l0h(t, e, slot);
        *last = e->seq;
    }
    return 0;
}

static int read_l0_nodes(struct qtf_tree *t);

// Replays the whole log, compares its end with the expected one, loads the nodes if asked, and
// reports the segments in use last. A failure in any earlier step therefore leaves no segment
// validated from here.
int qtf_read_log(struct qtf_tree *t, int load_nodes)
{
    const u64 start = t->log_start, end = t->log_end;
    const bool known = start != QTF_IOCTX_ALL;
    // One below the first sequence due: a start of 101 gives 100. An empty log with an expected
    // end of 100 then still passes the check below.
    u64 last = known ? start - 1 : 0;
    struct rmap_l1_record *rec = t->l1rec[0];
    int rc = 0;
    for (;;) {
        u32 slot = 0;
        rc = t->p.cb.l1rec_read_node_log(t->p.ctx, rec, &slot);
        // This is how the callback reports the end of the log, so it ends the loop as success.
        if (rc == -ENOENT) {
            rc = 0;
            break;
        }
        if (rc)
            break;
        rc = replay_record(t, rec, slot, &last, known);
        if (rc)
            break;
    }
    // The buffer is borrowed from the sync side, so it goes back to the state qtf_cache_init left
    // it in: zeroed, with its tag set.
    memset(rec, 0, t->p.l1rec_size);
    rec->tag = QTF_TAG_SYNC;
    if (!rc && end != QTF_IOCTX_ALL && end != last) {
        PXM_ERR(t->p.ctrl, "SN %s: CRITICAL. rmap L1 log read failed start:%lld end:%lld cur:%lld\n",
                qtf_dev(t)->serial, (long long)start, (long long)end, (long long)last);
        rc = -EIO;
    }
    if (!rc && load_nodes)
        rc = read_l0_nodes(t);
    // The replay may already have overwritten log_start, so the values from before the call are
    // put back.
    if (rc) {
        t->log_start = start;
        t->log_end = end;
        t->next_seq = end + 1;
        return rc;
    }
    for (u32 n = 0; n < t->max_nodes; n++) {
        if (n % (10 * QTF_RECS_PER_L1) == 0)
            cond_resched();
        struct qtf_node_rec *r = qtf_rec(t, n);
        // Never-written and deleted nodes have no place on flash to validate. For the others,
        // location 35 with 16 nodes per write unit gives segment 2. The call is made per node, so
        // a segment holding several nodes is passed several times.
        if (qtf_loc_real(r->loc))
            t->p.cb.seg_validate(t->p.ctx, r->loc / t->nodes_per_wunit);
        if (r->hdr != QTF_HDR_NONE)
            t->p.cb.seg_validate(t->p.ctx, r->hdr);
    }
    t->next_seq = last + 1;
    return 0;
}

/* ---- Node loading -------------------------------------------------------- */

struct qtf_loader;

// One per read in flight. fire_one fills it and hands its first member to the read callback; the
// completion gets the whole back through arg and frees it.
struct rmap_io_ctx {
    struct rmap_lookup_ctx l;       /* first: what the map-segment layer sees */
    struct qtf_loader *ld;
    struct qtf_node_rec *r;
    u32 du;
};

// The index selects the map buckets this worker handles; the result is left for read_l0_nodes to
// pick up.
struct qtf_worker {
    struct qtf_loader *ld;
    u32 idx;
    struct task_struct *task;
    int result;
};

// Shared by the loader, the workers and the read completions. It lives on the stack of
// read_l0_nodes, which therefore must not return while a read is still in flight.
struct qtf_loader {
    struct qtf_tree *t;
    u32 ndus;
    std::atomic<u32> *du_inflight;
    // A cursor per data unit into the one written list. It moves forward only, so nodes already
    // passed are not scanned again.
    struct list_head **du_cur;
    std::atomic<u32> *refs;         /* workers still to process each node */
    // Reads that may still be started; falls in fire_one and comes back when the read ends.
    std::atomic<int> free_slots;
    std::atomic<int> inflight;
    std::atomic<u64> events;        /* completions and processed nodes */
    std::atomic<int> err;
    wait_queue_head_t wq;           /* the loader */
    wait_queue_head_t wwq;          /* the workers */
    spinlock_t lock;
    // Changed under the lock, and compared with total to decide that the load is complete.
    u32 processed;
    u32 total;
    u32 nthreads;
    struct list_head *replay;       /* first node not yet processed */
    struct list_head *order_cur;    /* in-order mode */
    struct list_head *proc_cur;     /* one thread: the next node to process */
    struct nemi_cache *slab;
    u32 limit_level;                /* buffers in use at a cache-limit hit; 0: none */
};

static bool real_rec(const struct qtf_node_rec *r) { return qtf_loc_real(r->loc); }

// The count rises before the wake-up. The loader notes the count before it looks at any state and
// sleeps only while it is unchanged, so an event in between is not lost.
static void note_event(struct qtf_loader *ld)
{
    ld->events.fetch_add(1);
    wake_up_all(&ld->wq);
}

/* A read's last touch of the loader: once the count reaches 0 the loader
 * may return and its frame go, so the count drops and the loader is woken
 * under the lock it takes before it returns. */
static void read_ended(struct qtf_loader *ld)
{
    spin_lock(&ld->lock);
    ld->inflight.fetch_sub(1);
    note_event(ld);
    spin_unlock(&ld->lock);
}

// The order matters. The state is set before the workers are woken to test it, and the context
// goes back to the slab before inflight drops, because at zero the loader may destroy that slab.
static void rmap_l0_read_done(struct btu_device *, int status, void *arg)
{
    struct rmap_io_ctx *c = (struct rmap_io_ctx *)arg;
    struct qtf_loader *ld = c->ld;
    BTU_ASSERT(qtf_lstate(c->r) == QTF_LS_READING);
    ld->du_inflight[c->du].fetch_sub(1);
    spin_lock(&ld->lock);
    qtf_set_lstate(c->r, status ? QTF_LS_FAILED : QTF_LS_LOADED);
    spin_unlock(&ld->lock);
    wake_up_all(&ld->wwq);
    nemi_cache_free_vmkslab(ld->slab, c);
    ld->free_slots.fetch_add(1);
    read_ended(ld);
}

// Starts the read of one node. Returns 0, -EAGAIN when the cache is at its limit, which the
// callers treat as a pause, or another error, which ends the load.
static int fire_one(struct qtf_loader *ld, struct qtf_node_rec *r, u32 du)
{
    struct qtf_tree *t = ld->t;
    struct rmap_io_ctx *c = (struct rmap_io_ctx *)nemi_cache_alloc_vmkslab(ld->slab, GFP_KERNEL);
    void *buf = nullptr;
    if (c && qtf_alloc_l0_node(t, &buf, 1)) {
        nemi_cache_free_vmkslab(ld->slab, c);
        c = nullptr;
    }
    if (!c) {
        /* At the cache size this is the cache's limit, not a failure: the
         * node waits until buffers come back. */
        const u32 in_use = t->cur_l0.load();
        if (in_use < t->p.cache_size)
            return -ENOMEM;
        t->init_limit_hits++;
        // Remembers how many buffers were in use, so that limit_wait can tell when one has come
        // back.
        ld->limit_level = in_use;
        return -EAGAIN;
    }
    memset(c, 0, sizeof(*c));
    c->l.done = rmap_l0_read_done;
    c->l.arg = c;
    c->ld = ld;
    c->r = r;
    c->du = du;
    // Buffer and state are in place before the read is issued, because the completion may run
    // before the call returns and asserts the reading state. Both live in one word and are set by
    // separate load-and-store steps, hence the lock.
    spin_lock(&ld->lock);
    qtf_set_cbuf(r, buf);
    qtf_set_lstate(r, QTF_LS_READING);
    spin_unlock(&ld->lock);
    // Raised before the read is issued, so that an early completion cannot take the counts below
    // zero.
    ld->du_inflight[du].fetch_add(1);
    ld->free_slots.fetch_sub(1);
    ld->inflight.fetch_add(1);
    t->init_fired_seq = r->seq;
    int rc = t->p.cb.mseg_read(t->p.ctx, buf, r->loc, r->crc, 0, t->E, &c->l);
    // A refused read is wound up here the way the completion would do it. The buffer stays on the
    // failed record, and the clean-up at the end of read_l0_nodes frees it.
    if (rc) {
        spin_lock(&ld->lock);
        qtf_set_lstate(r, QTF_LS_FAILED);
        spin_unlock(&ld->lock);
        ld->du_inflight[du].fetch_sub(1);
        ld->free_slots.fetch_add(1);
        nemi_cache_free_vmkslab(ld->slab, c);
        wake_up_all(&ld->wwq);
        read_ended(ld);
    }
    return rc;
}

// Reads may run at most one cache size of sequence numbers ahead of the oldest unprocessed node.
// With that node at 500 and a cache size of 100, nodes below 600 qualify. This keeps newer nodes
// from filling the cache while processing, which goes in log order, waits for an old one.
static u64 window_end(struct qtf_loader *ld)
{
    struct list_head *p = READ_ONCE(ld->replay);
    if (p == &ld->t->written)
        return ~0ull;
    return list_entry(p, struct qtf_node_rec, link)->seq + ld->t->p.cache_size;
}

/* Next node of the list from *cur that is to be read, or null. */
static struct qtf_node_rec *next_unread(struct qtf_loader *ld, struct list_head **cur, s64 du, u64 wend)
{
    struct qtf_tree *t = ld->t;
    // The cursor is left on the node found, even when the window refuses it, so the next pass
    // tries it again. Once its read has started, its state makes the scan step over it.
    for (struct list_head *p = *cur; p != &t->written; p = p->next) {
        struct qtf_node_rec *r = list_entry(p, struct qtf_node_rec, link);
        if (!real_rec(r) || qtf_lstate(r) != QTF_LS_NONE)
            continue;
        if (du >= 0 && get_l0_du_index(t, r->loc) % ld->ndus != (u32)du)
            continue;
        *cur = p;
        // The list rises in sequence, so when this node is outside the window the later ones are
        // as well.
        return r->seq < wend ? r : nullptr;
    }
    *cur = &t->written;
    return nullptr;
}

// Starts as many reads as slots and window allow and reports the number in fired. The window is
// worked out once per pass and may lag behind the workers, which merely makes it narrower.
static int fire_reads(struct qtf_loader *ld, bool in_order, u32 *fired)
{
    struct qtf_tree *t = ld->t;
    const u64 wend = window_end(ld);
    *fired = 0;
    if (in_order) {
        t->init_inorder++;
        // Ignores the load on the data units and follows the log strictly, so the nodes that must
        // be processed first are read first.
        while (ld->free_slots.load() > 0) {
            struct qtf_node_rec *r = next_unread(ld, &ld->order_cur, -1, wend);
            if (!r)
                break;
            int rc = fire_one(ld, r, get_l0_du_index(t, r->loc) % ld->ndus);
            if (rc == -EAGAIN)
                break;
            if (rc)
                return rc;
            (*fired)++;
        }
    } else {
        for (u32 du = 0; du < ld->ndus && ld->free_slots.load() > 0; du++) {
            // At most two reads per data unit, which spreads the load: with four units and eight
            // free slots, all four get two reads.
            while (ld->du_inflight[du].load() < 2 && ld->free_slots.load() > 0) {
                struct qtf_node_rec *r = next_unread(ld, &ld->du_cur[du], du, wend);
                if (!r)
                    break;
                int rc = fire_one(ld, r, du);
                // The limit holds for the whole cache, so the other data units are not tried
                // either.
                if (rc == -EAGAIN)
                    goto limited;
                if (rc)
                    return rc;
                (*fired)++;
            }
        }
    }
limited:
    if (!*fired)
        t->init_none_fired++;
    return 0;
}

/* Hands one loaded node's entries of worker idx's buckets to the map. */
static void process_node(struct qtf_loader *ld, struct qtf_node_rec *r, u32 idx)
{
    struct qtf_tree *t = ld->t;
    const u8 *node = qtf_cbuf(r);
    for (u32 i = 0; i < t->E; i++) {
        if (qtf_ent_empty(t, node, i))
            continue;
        struct qtf_ent e;
        qtf_get_ent(t, node, i, &e);
        // Splits the work by bucket, not by node: with four workers, bucket 13 belongs to worker
        // 1. A bucket thus has a single worker, and its updates arrive in log order without
        // further ordering between workers.
        if (t->p.cb.mseg_get_bucket_id(t->p.ctx, e.ns, (u64)e.value) % ld->nthreads != idx)
            continue;
        // The key is the entry's position over all nodes: entry 5 of node 3 with 1024 entries per
        // node is key 3077.
        t->p.cb.process_lbn(t->p.ctx, r->node * t->E + i, e.ns, (u64)e.value, e.cls, e.attr,
                            t->p.wide ? e.dattr : 0, r->aux);
    }
    // What follows concerns the node as a whole and must happen once, so worker 0 does it for all.
    if (idx != 0)
        return;
    if (qftl_data_gc_map_enabled(qtf_dev(t)) && r->priv) {
        const u32 seg = t->p.cb.mseg_get_dataseg_from_key(t->p.ctx, r->node * t->E);
        if (r->priv & 1)
            t->p.cb.mseg_seg_type_gc_update(t->p.ctx, seg, r->aux);
        if (r->priv & 2)
            t->p.cb.mseg_seg_type_data_update(t->p.ctx, seg, r->aux);
        if (r->priv & 4)
            t->p.cb.mseg_seg_type_usb_update(t->p.ctx, seg, r->aux);
    }
    // A virtual node found on flash is in use. Its bit index counts from the first virtual node,
    // and the count drops only if the bit was still set, so the two stay in step.
    if (qtf_is_virt_node(t, r->node)) {
        struct qtf_virt *v = &t->v;
        spin_lock(&v->lock);
        if (test_and_clear_bit(r->node - t->real_nodes, v->free_map))
            v->free_cnt.fetch_sub(1);
        spin_unlock(&v->lock);
    }
}

/* The last worker of a node frees its image. */
static void node_done(struct qtf_loader *ld, struct qtf_node_rec *r)
{
    struct qtf_tree *t = ld->t;
    // fetch_sub returns the value before the drop, so 1 marks the last worker. A single thread
    // needs no count.
    if (ld->nthreads > 1 && ld->refs[r->node].fetch_sub(1) != 1)
        return;
    void *buf = qtf_cbuf(r);
    // The record lets go of the buffer before it is freed, and the processed count moves under the
    // same lock.
    spin_lock(&ld->lock);
    qtf_set_cbuf(r, nullptr);
    qtf_set_lstate(r, QTF_LS_DONE);
    ld->processed++;
    t->init_processed_seq = r->seq;
    spin_unlock(&ld->lock);
    qtf_free_l0_node(t, buf);
    // Sent after the buffer is back, so a loader waiting at the cache limit sees the lower count
    // when it wakes.
    note_event(ld);
}

// Sleeps through the unread and reading states. A node cannot be done yet at this point, since the
// calling worker still holds its reference. A shared error ends the wait even if the node never
// gets read.
static int wait_loaded(struct qtf_loader *ld, struct qtf_node_rec *r)
{
    wait_event(ld->wwq, ld->err.load() != 0 || qtf_lstate(r) == QTF_LS_LOADED || qtf_lstate(r) == QTF_LS_FAILED);
    if (ld->err.load())
        return ld->err.load();
    const u32 s = qtf_lstate(r);
    if (s == QTF_LS_FAILED)
        return -EIO;
    return s == QTF_LS_LOADED ? 0 : -EAGAIN;
}

// Every worker walks the whole list in log order and takes its own buckets from each node, which
// is why a node's reference count starts at the number of threads.
static int process_l1_entries_thread_fn(void *arg)
{
    struct qtf_worker *w = (struct qtf_worker *)arg;
    struct qtf_loader *ld = w->ld;
    struct qtf_tree *t = ld->t;
    u32 k = 0;
    struct qtf_node_rec *r;
    list_for_each_entry(r, &t->written, link) {
        if (!real_rec(r))
            continue;
        int rc = wait_loaded(ld, r);
        if (rc) {
            int none = 0;
            // The first error is kept. Both queues are then woken, since the other workers and the
            // loader may be asleep waiting for progress that will not come.
            ld->err.compare_exchange_strong(none, rc);
            wake_up_all(&ld->wwq);
            note_event(ld);
            w->result = rc;
            return rc;
        }
        process_node(ld, r, w->idx);
        if (++k % 10 == 0)
            cond_resched();
        node_done(ld, r);
    }
    w->result = 0;
    return 0;
}

/* One thread: the loader processes what is loaded, in log order. */
static int process_inline(struct qtf_loader *ld)
{
    struct qtf_tree *t = ld->t;
    while (ld->proc_cur != &t->written) {
        struct qtf_node_rec *r = list_entry(ld->proc_cur, struct qtf_node_rec, link);
        if (!real_rec(r)) {
            ld->proc_cur = ld->proc_cur->next;
            continue;
        }
        const u32 s = qtf_lstate(r);
        if (s == QTF_LS_FAILED)
            return -EIO;
        // Stops at the first node still to be loaded, even if later ones are ready, so that newer
        // entries do not reach the map before older ones.
        if (s != QTF_LS_LOADED)
            return 0;
        process_node(ld, r, 0);
        node_done(ld, r);
        ld->proc_cur = ld->proc_cur->next;
    }
    return 0;
}

// Moves the start of the read window past processed and deleted nodes. One slow node holds it
// back, however many after it are done.
static void advance_replay(struct qtf_loader *ld)
{
    struct list_head *p = ld->replay;
    while (p != &ld->t->written) {
        struct qtf_node_rec *r = list_entry(p, struct qtf_node_rec, link);
        if (real_rec(r) && qtf_lstate(r) != QTF_LS_DONE)
            break;
        p = p->next;
    }
    WRITE_ONCE(ld->replay, p);
}

// Also used for a half-built loader, whose fields are still zero. The slab may be destroyed only
// once all read contexts are back.
static void loader_free(struct qtf_loader *ld)
{
    kfree(ld->du_inflight);
    kfree(ld->du_cur);
    if (ld->refs)
        nemi_free_vmkp(ld->refs, (size_t)ld->t->max_nodes * sizeof(*ld->refs));
    if (ld->slab)
        nemi_cache_destroy_vmkslab(ld->slab, 0);
}

/* After a cache-limit hit: sleeps until a buffer came back (from the
 * workers, or from another holder, which does not tell the loader, hence
 * the tick-wise look), a loader event (alone, the loader frees its own
 * buffers by processing what has loaded), an error or a signal. */
static void limit_wait(struct qtf_loader *ld, u64 seen)
{
    struct qtf_tree *t = ld->t;
    const u32 level = ld->limit_level;
    ld->limit_level = 0;
    // If the limit was hit with 512 buffers in use, a count of 511 ends the wait. The one-tick
    // timeout makes the loop look at the count again.
    while (t->cur_l0.load() >= level && ld->events.load() == seen && !ld->err.load())
        if (wait_event_interruptible_timeout(ld->wq, ld->events.load() != seen || ld->err.load() != 0, 1) < 0)
            return;
}

// Loads every node with a place on flash and feeds it to the forward map. This thread issues the
// reads; processing is done by worker threads or, with one thread configured, by this loop between
// reads. On an error it waits for the reads under way and frees the images still held.
static int read_l0_nodes(struct qtf_tree *t)
{
    struct qtf_loader ld_s;
    // Value-initialised, so all fields start at zero and loader_free can be called at any stage of
    // the set-up.
    struct qtf_loader *ld = new (&ld_s) qtf_loader();
    ld->t = t;
    ld->ndus = t->p.num_dus ? t->p.num_dus : 1;
    ld->nthreads = num_init_thrs > 0 ? (u32)num_init_thrs : 1;
    ld->du_inflight = (std::atomic<u32> *)kcalloc(ld->ndus, sizeof(std::atomic<u32>), GFP_KERNEL);
    if (!ld->du_inflight) {
        PXM_ERR(t->p.ctrl, "Memory allocation failed for per_du_iocnt_arr %ld\n", (long)ld->ndus);
        return -ENOMEM;
    }
    ld->du_cur = (struct list_head **)kcalloc(ld->ndus, sizeof(struct list_head *), GFP_KERNEL);
    if (!ld->du_cur) {
        PXM_ERR(t->p.ctrl, "Memory allocation failed for per_du_l1e_ptr_arr %ld\n", (long)ld->ndus);
        loader_free(ld);
        return -ENOMEM;
    }
    // Indexed by node number and not cleared: entries are set below for just the nodes that will
    // be processed, and no others are looked up.
    ld->refs = (std::atomic<u32> *)nemi_alloc_vmkp((size_t)t->max_nodes * sizeof(*ld->refs));
    if (!ld->refs) {
        PXM_ERR(t->p.ctrl, "Memory allocation failed for l1e_thr_ref_count_arr %lld\n", (long long)t->max_nodes);
        loader_free(ld);
        return -ENOMEM;
    }
    struct qtf_node_rec *r;
    list_for_each_entry(r, &t->written, link) {
        if (!real_rec(r))
            continue;
        ld->total++;
        ld->refs[r->node].store(ld->nthreads);
    }
    if (!ld->total) {
        loader_free(ld);
        return 0;
    }
    for (u32 d = 0; d < ld->ndus; d++)
        ld->du_cur[d] = t->written.next;
    ld->order_cur = ld->proc_cur = ld->replay = t->written.next;
    // Two reads per data unit, capped by the configured number: 8 units and a cap of 12 give 12.
    // At least one, or no read would ever start.
    const u32 slots = max_t(u32, 1, min_t(u32, 2 * ld->ndus, t->p.reads_in_flight));
    ld->free_slots.store((int)slots);
    init_waitqueue_head(&ld->wq);
    init_waitqueue_head(&ld->wwq);
    spin_lock_init(&ld->lock);
    ld->slab = nemi_cache_create_vmkslab(t->p.ioctx_cache_name[0] ? t->p.ioctx_cache_name : "qtf_rioctx",
                                         sizeof(struct rmap_io_ctx), 8, nullptr, nullptr, (int)slots,
                                         VMK_SLAB_UNLIMITED, 0);
    if (!ld->slab) {
        PXM_ERR(t->p.ctrl, "ZTC_KMEM_CACHE_CREATE for %s failed\n", t->p.ioctx_cache_name);
        loader_free(ld);
        return -ENOMEM;
    }

    struct qtf_worker *ws = nullptr;
    u32 started = 0;
    int err = 0;
    if (ld->nthreads > 1) {
        ws = (struct qtf_worker *)kcalloc(ld->nthreads, sizeof(*ws), GFP_KERNEL);
        if (!ws)
            err = -ENOMEM;
        // The workers start before the first read and sleep until their first node is loaded. If a
        // thread cannot be created, the error skips the load loop, and started tells how many
        // threads have to be ended.
        for (u32 i = 0; !err && i < ld->nthreads; i++) {
            ws[i].ld = ld;
            ws[i].idx = i;
            struct task_struct *k =
                kthread_run(process_l1_entries_thread_fn, &ws[i], "ztc%s_ithr%u", qtf_dev(t)->name, i);
            if (IS_ERR(k)) {
                err = (int)PTR_ERR(k);
                PXM_ERR(t->p.ctrl, "Thread creaction failed with err %d\n", err);
                break;
            }
            ws[i].task = k;
            started++;
        }
    }

    while (!err) {
        spin_lock(&ld->lock);
        const bool all = ld->processed == ld->total;
        spin_unlock(&ld->lock);
        if (all || ld->err.load())
            break;
        // Taken before any state is examined, so that whatever changes during this pass keeps the
        // waits below from sleeping.
        const u64 seen = ld->events.load();
        advance_replay(ld);
        // A single thread frees buffers only by processing in log order. From half the cache size
        // on, say 500 of 1000, reading by data unit could fill the cache with nodes whose turn is
        // far off.
        bool in_order = ld->nthreads == 1 && t->cur_l0.load() >= t->p.cache_size / 2;
        u32 fired = 0;
        if (ld->free_slots.load() > 0)
            err = fire_reads(ld, in_order, &fired);
        if (err)
            break;
        // Has to come before the wait: with one thread nobody else would process what has loaded.
        if (ld->nthreads == 1) {
            err = process_inline(ld);
            if (err)
                break;
        }
        // The loop sleeps only when it can do no more: at the cache limit, or when no read was
        // started. Otherwise it goes straight into another pass.
        if (ld->limit_level)
            limit_wait(ld, seen);
        else if (!fired)
            wait_event(ld->wq, ld->events.load() != seen || ld->err.load() != 0);
    }
    // Makes the loader's own error visible to the workers, unless one of them has already reported
    // another.
    if (err) {
        int none = 0;
        ld->err.compare_exchange_strong(none, err);
    }
    // Not interruptible, because the completions still use the loader on this stack frame.
    wait_event(ld->wq, ld->inflight.load() == 0);
    /* The last read may still be inside its wake-up. */
    spin_lock(&ld->lock);
    spin_unlock(&ld->lock);
    // Wakes workers waiting for nodes that will now never be read.
    if (ld->err.load())
        wake_up_all(&ld->wwq);
    int werr = 0;
    for (u32 i = 0; i < started; i++) {
        kthread_stop(ws[i].task);
        if (ws[i].result && !werr)
            werr = ws[i].result;
    }
    kfree(ws);
    // The loader's own error comes first, then the shared one, then a worker's result.
    int rc = err ? err : ld->err.load() ? ld->err.load() : werr;
    if (rc) {
        list_for_each_entry(r, &t->written, link) {
            const u32 s = qtf_lstate(r);
            // No read is in flight any more, so these two states are the ones that can still own a
            // buffer. Unread nodes never had one, and done nodes have given theirs back.
            if (s == QTF_LS_LOADED || s == QTF_LS_FAILED) {
                void *buf = qtf_cbuf(r);
                qtf_set_cbuf(r, nullptr);
                qtf_set_lstate(r, QTF_LS_DONE);
                if (buf)
                    qtf_free_l0_node(t, buf);
            }
        }
    }
    t->init_processed += ld->processed;
    loader_free(ld);
    ld->~qtf_loader();
    return rc;
}

/* ---- Word-line templates ------------------------------------------------- */

static u32 tmpl_unit(struct btu_device *dev)
{
    const u32 replicas = (dev->slices >> 1) & 0xFF;
    return replicas ? dev->rb_size / replicas : 0;
}

// Fills the first unit element by element, then copies that unit over the rest. A unit of 4096 and
// a length of 16384 take three copies. The assertion ensures that elements end exactly on the
// unit's edge.
static void fill_template(struct btu_device *dev, void *tmpl, u32 len, const void *elem, u32 esz)
{
    const u32 unit = tmpl_unit(dev);
    BTU_ASSERT(unit && unit % esz == 0 && len % dev->rb_size == 0);
    memset(tmpl, 0, len);
    u8 *b = (u8 *)tmpl;
    for (u32 i = 0; i < unit; i += esz)
        memcpy(b + i, elem, esz);
    for (u32 off = unit; off + unit <= len; off += unit)
        memcpy(b + off, b, unit);
}

// The element has to match the entry size the device's features select. The array holds the
// largest form, 16 bytes; the shorter forms use just its front.
void wl_ctx_fill_template_rmap_l0(struct btu_device *dev, void *tmpl, u32 len)
{
    const u32 esz = qtf_l0_entry_size(qftl_vsan_sparse_enabled(dev), (u32)(dev->feature_word & 0xC0));
    u8 e[16] = {};
    if (esz == 16) {
        const struct qtf_entry_sparse s = {(u64)QTF_EMPTY_VAL, 0xF0F0F0F0u, 0, 0, 0};
        memcpy(e, &s, sizeof(s));
    } else if (esz == 8) {
        const struct qtf_entry_wide w = {0xF0F0F0F0u, 0xFFFFFFFEu};
        memcpy(e, &w, sizeof(w));
    } else {
        const u32 v = 0xFFFFFFFEu;
        memcpy(e, &v, sizeof(v));
    }
    fill_template(dev, tmpl, len, e, esz);
}

#define QTF_L1_TEMPLATE_MARK 0xF000000000000000ull

void wl_ctx_fill_template_rmap_l1(struct btu_device *dev, void *tmpl, u32 len)
{
    u8 e[QTF_L1_ENTRY_BYTES] = {};
    const u64 mark = QTF_L1_TEMPLATE_MARK;
    // Same offset as the one is_wl_template_record_rmap_l1 reads; the two have to change together.
    memcpy(e + 16, &mark, sizeof(mark));
    fill_template(dev, tmpl, len, e, sizeof(e));
}

int is_wl_template_record_rmap_l1(struct btu_device *dev, const void *buf)
{
    const u32 stride = dev->mseg ? dev->mseg->l1rec_size : 0;
    const u32 copies = dev->map_copies ? dev->map_copies : 1;
    if (!stride)
        return 0;
    // Records in one of the copies: an rb_size of 16384, a stride of 4096 and two copies leave 2
    // to look at.
    const u32 n = dev->rb_size / stride / copies;
    for (u32 i = 0; i < n; i++) {
        u64 v;
        // Copied out, so the buffer needs no alignment. Just the first entry of each record is
        // looked at, and one mark is enough to call the whole a template.
        memcpy(&v, (const u8 *)buf + (size_t)i * stride + 16, sizeof(v));
        if (v == QTF_L1_TEMPLATE_MARK) {
            dev->wl_templates++;
            return 1;
        }
    }
    return 0;
}

/* ---- Statistics text ----------------------------------------------------- */

#define QTF_LBL "%43s : "

// Returns the characters written, without the closing zero and never more than size - 1. The tree
// must have its aggregation buffers, since their sizes are printed.
int qtf_dump(struct qtf_tree *t, char *buf, int size)
{
    if (!buf || size <= 0)
        return 0;
    int n = 0;
    auto put = [&](const char *fmt, auto... a) {
        if (n < size - 1) {
            const int w = snprintf(buf + n, (size_t)(size - n), fmt, a...);
            // snprintf returns the length it wanted, not what fitted. With size 100, 90 used and
            // 20 wanted, n stops at 99, and later calls add nothing.
            n = w < 0 ? n : min_t(int, size - 1, n + w);
        }
    };
    struct qtf_virt *v = &t->v;
    // These three are copied together so that they agree with each other. Most other counters are
    // read without a lock and may be from slightly different moments.
    spin_lock(&t->pool_lock);
    const u32 used = t->used_slots, peak = t->peak_slots, waits = t->waits;
    spin_unlock(&t->pool_lock);
    u32 dirty = 0;
    spin_lock(&t->dlock);
    struct list_head *p;
    list_for_each(p, &t->dirty)
        dirty++;
    spin_unlock(&t->dlock);
    put(QTF_LBL "%u %u\n", "Max nodes (L0/L1) flash", t->max_nodes, t->l1_count);
    put(QTF_LBL "%u %u\n", "Entries Per L0/L1", t->E, t->entries_per_rec);
    put(QTF_LBL "%u %u %llu\n", "key (min/max) val max", t->p.first_key, t->p.last_key,
        (unsigned long long)t->p.max_val);
    put(QTF_LBL "%u %u %u %u %u\n", "Cache rsrvd/max/cached/partial/sync", t->slots, t->p.cache_size,
        t->cur_l0.load(), used, dirty);
    put(QTF_LBL "%u %u\n", "Cache max partial/sync nodes", peak, t->max_cur_l0);
    put(QTF_LBL "%u %u\n", "Max Cache nodes added during sync/L0GC", t->max_cur_l0, t->max_nodes_l0gc);
    put(QTF_LBL "%u %llu %llu\n", "Init L0 node seqno proccessed/current/fired", t->init_processed,
        (unsigned long long)t->init_processed_seq, (unsigned long long)t->init_fired_seq);
    put(QTF_LBL "%u\n", "Init L0 node read, Cache limit hit", t->init_limit_hits);
    put(QTF_LBL "%u\n", "Init L0 node read, none fired", t->init_none_fired);
    put(QTF_LBL "%u\n", "Init L0 node read, inorder mode", t->init_inorder);
    put(QTF_LBL "%llu\n", "L1 seq no", (unsigned long long)t->next_seq);
    put(QTF_LBL "%u %u %u %llu\n", "Collapse(state/forced/total/tm)", t->arm.load(), t->cache_full_cnt.load(),
        t->syncs, (unsigned long long)t->max_sync_cycles);
    put(QTF_LBL "%u %u\n", "sync aggr data/hdr (max,cur)", t->aggr[0]->per_unit, t->entries_per_rec);
    put(QTF_LBL "%u %u\n", "reloc aggr data/hdr (max,cur)", t->aggr[1]->per_unit, t->entries_per_rec);
    put(QTF_LBL "%u %u %u\n", "Reloc (data, hdr, reads)", t->reloc_cnt, t->hdr_reloc_cnt + t->gc_hdr_cnt,
        t->reloc_nodes);
    put(QTF_LBL "%u\n", "L0 nodes merged during init", t->upd_reads.load());
    put(QTF_LBL "%u\n", "L0 map verification failures", t->verify_fail);
    put("\n");
    put(QTF_LBL "%u\n", "Total virtual L0 nodes", v->total);
    put(QTF_LBL "%u\n", "Virtual L0 free count", v->free_cnt.load());
    put(QTF_LBL "%lld\n", "Current L0 node number", (long long)v->cur);
    put(QTF_LBL "%u\n", "Current virtual key in use", v->next);
    put(QTF_LBL "%u %u\n", "Virtual L0 alloc/free cnt", v->allocs, v->frees);
    put(QTF_LBL "%u %u\n", "Virt Node GC Cnt/Full Node", v->reloc_nodes, v->full_nodes);
    put(QTF_LBL "%u %u\n", "Virt Node Inval/Reclaim Cnt", v->inval, v->frees);
    put(QTF_LBL "%u %u %u %u\n", "Delete Node(Req/Sync/Ovwr/Done)", t->del_req, t->del_sync, t->del_ovwr,
        t->del_done);
    put(QTF_LBL "%u\n", "Virt PBNs invalidated by fmap lookup in rmap sync", t->virt_sync_inval);
    put("                    Cache Allocation Bitmap : ");
    spin_lock(&t->pool_lock);
    // The bound is inclusive, as in find_free_slot, because the map has one word more than the
    // division gives.
    for (u32 w = 0; w <= t->slots / BITS_PER_LONG; w++)
        put("%lx ", t->slot_map[w]);
    spin_unlock(&t->pool_lock);
    put("\n");
    put("        Cache nodes (cur, max taken, total) : %u %u %u\n", used, peak, t->slots);
    put("             Num waits for Cache node alloc : %u\n", waits);
    return n;
}
