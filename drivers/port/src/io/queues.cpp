/* The rings of a controller and the operation queue in front of its request
 * ring. */
#include "port/src/io/queues.h"

#include <atomic>
#include <cstring>

#include "port/src/regs/chipregs.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/io/misc_intr.h"
#include "diagnostic/pxmdebug.h"
#include "diagnostic/vreg.h"
#include "kplat/dma.h"
#include "kplat/seq.h"
#include "kplat/time.h"

/* ---- Area and ring set-up ------------------------------------------------ */

int init_queue_alloc_pool(struct nand_fc *fc)
{
    dma_addr_t bus = 0;
    u8 *area = (u8 *)dma_alloc_coherent(&fc->card->pdev->dev, QUEUE_AREA_BYTES, &bus, GFP_KERNEL);

    if (!area)
        return -ENOMEM;
    memset(area, 0, QUEUE_AREA_BYTES);
    fc->q_area_size = QUEUE_AREA_BYTES;
    fc->q_area = area;
    fc->q_area_bus = bus;
    /* The controller wants each ring on a 64 KB bus boundary; 256 KB leaves
     * room for three after rounding up. */
    fc->req_ring_bus = (bus + QUEUE_RING_BYTES - 1) & ~(dma_addr_t)(QUEUE_RING_BYTES - 1);
    // The CPU pointer moves by the same distance as the bus address. With bus 0x12348000 the ring
    // starts at 0x12350000, so req_ring is area + 0x8000. The worst shift, 0xFFFF, plus three
    // rings still ends inside the area.
    fc->req_ring = area + (fc->req_ring_bus - bus);
    fc->resp_ring_bus = fc->req_ring_bus + QUEUE_RESP_OFFSET;
    fc->resp_ring = fc->req_ring + QUEUE_RESP_OFFSET;
    fc->err_ring_bus = fc->req_ring_bus + QUEUE_ERR_OFFSET;
    fc->err_ring = fc->req_ring + QUEUE_ERR_OFFSET;
    fc->resp_entry_size = 2;
    return 0;
}

void init_queue_free_pool(struct nand_fc *fc)
{
    // The free needs the original area and bus address, not the rounded ring addresses. A null
    // area skips it, so this may follow a failed allocation or run twice.
    if (fc->q_area)
        dma_free_coherent(&fc->card->pdev->dev, fc->q_area_size, fc->q_area, fc->q_area_bus);
    fc->q_area = nullptr;
    fc->q_area_size = 0;
    fc->q_area_bus = 0;
    fc->req_ring = fc->resp_ring = fc->err_ring = nullptr;
    fc->req_ring_bus = fc->resp_ring_bus = fc->err_ring_bus = 0;
    fc->cur_resp = fc->cur_err = nullptr;
}

/* The ring's insertion pointer when it equals the removal pointer, else
 * -EINVAL with the line naming the ring. */
static int ring_start(struct nand_fc *fc, const char *name, enum fc_reg_id ins_reg, enum fc_reg_id rem_reg, u32 *ins)
{
    u32 i = (u32)fc_reg_read(fc, ins_reg);
    u32 r = (u32)fc_reg_read(fc, rem_reg);

    // Software resumes at the controller's own offset, which works only when nothing is
    // outstanding between the two pointers.
    if (i != r) {
        PXM_ERR(fc->dbg,
                "%s q. Controller ins offset = 0x%x, controller rem offset = 0x%x are not equal. Returning from init",
                name, i, r);
        return -EINVAL;
    }
    *ins = i;
    return 0;
}

int init_queue_config(struct nand_fc *fc)
{
    u32 ins;
    int rc;

    // Each ring is checked before its base is programmed, so a mismatch leaves that ring and the
    // later ones untouched. Earlier rings keep their set-up, and a response-ring failure leaves
    // fc->opq allocated for cleanup_queue_config.
    rc = ring_start(fc, "err", FCR_errqueueinsertionptr, FCR_errqueueremovalpointer, &ins);
    if (rc)
        return rc;
    fc->err_off = (u16)ins;
    fc->cur_err = fc->err_ring + fc->err_off;
    fc_reg_write(fc, FCR_errqueueptrbase, fc->err_ring_bus);

    rc = ring_start(fc, "op", FCR_operationqueueinsertionptr, FCR_operationqueueremovalpointer, &ins);
    if (rc)
        return rc;
    fc->opq = opq_init(fc, ins);
    if (!fc->opq)
        return -ENOMEM;
    fc_reg_write(fc, FCR_operationqueueptrbase, fc->req_ring_bus);

    rc = ring_start(fc, "resp", FCR_responsequeueinsertionptr, FCR_responsequeueremovalpointer, &ins);
    if (rc)
        return rc;
    fc->resp_off = (u16)ins;
    fc->cur_resp = fc->resp_ring + fc->resp_off;
    fc_reg_write(fc, FCR_responsequeueptrbase, fc->resp_ring_bus);
    return 0;
}

void cleanup_queue_config(struct nand_fc *fc)
{
    if (fc->opq)
        opq_cleanup(fc->opq);
    fc->opq = nullptr;
}

/* ---- Operation queue ----------------------------------------------------- */

struct opq *opq_init(struct nand_fc *fc, u32 ins_off)
{
    struct opq *q = (struct opq *)kzalloc(sizeof(*q), GFP_KERNEL);

    if (!q)
        return nullptr;
    // Turns the byte offset into a slot: 0x1230 / 16 is slot 291, which lies in group 36 with 3
    // slots before it. Those 3 are counted as filled below, since no batch will ever commit them
    // and the group could otherwise not reach 8.
    u64 slot = (ins_off % QUEUE_RING_BYTES) / OPQ_SLOT_BYTES;
    q->sw_tail.store(slot);
    q->fc = fc;
    q->hw_tail = slot;
    q->cur_group = slot / OPQ_GROUP_SLOTS;
    for (u32 g = 0; g < OPQ_GROUPS; g++)
        q->counts[g].store(0, std::memory_order_relaxed);
    /* The slots before the start count as filled. */
    q->counts[q->cur_group % OPQ_GROUPS].store((u8)(slot % OPQ_GROUP_SLOTS));
    spin_lock_init(&q->lock);
    for (u32 i = 0; i < OPQ_PENDING; i++)
        q->pending[i].last_count.store(-1, std::memory_order_relaxed);
    q->pending_head.store(0);
    q->pending_tail.store(0);
    q->commits.store(0);
    return q;
}

void opq_cleanup(struct opq *q)
{
    if (q->pending_head.load() != q->pending_tail.load()) {
        port_freeze(q->fc, nullptr, 0, "pending_commitq_not_empty");
        return;     /* only in interrupt context */
    }
    kfree(q);
}

// Slot numbers keep growing and are reduced to ring positions only where used. The caller passes
// the same first and n on to fill_opq_slots and then to commit_opq_slots; a reserved slot that is
// not committed holds the insertion pointer back.
u64 get_opq_slot(struct opq *q, u32 n)
{
    return q->sw_tail.fetch_add(n);
}

void fill_opq_slots(struct opq *q, const void *ops, u64 first, u32 n)
{
    struct nand_fc *fc = q->fc;
    u32 off = (u32)((first * OPQ_SLOT_BYTES) % QUEUE_RING_BYTES);
    size_t bytes = (size_t)n * OPQ_SLOT_BYTES;

    // First slot 4094 with n = 4 gives off 65504: 32 bytes go to the end of the ring and 32 to its
    // start. A batch ending exactly at the ring's end also comes here, with an empty second copy,
    // and counts as a wrap.
    if (off + bytes >= QUEUE_RING_BYTES) {
        size_t head = QUEUE_RING_BYTES - off;
        memcpy(fc->req_ring + off, ops, head);
        memcpy(fc->req_ring, (const u8 *)ops + head, bytes - head);
        // Several threads may fill their own slots at once, so this plain field needs an atomic
        // add.
        std::atomic_ref<u64>(fc->loop_around).fetch_add(1, std::memory_order_relaxed);
    } else {
        memcpy(fc->req_ring + off, ops, bytes);
    }
}

struct opq_batch {
    u64 g0, g1;
    u32 c0;
    s32 c1;
};

// Splits a batch into counts for its first and last group. Slots 6 to 17 (first = 6, n = 12) give
// g0 = 0 with c0 = 2, group 1 marked full here, and g1 = 2 with c1 = 2. A batch ending on a group
// boundary has c1 = 0 for the group after it.
static struct opq_batch opq_make_batch(struct opq *q, u64 first, u32 n)
{
    struct opq_batch b;

    b.g0 = first / OPQ_GROUP_SLOTS;
    b.g1 = (first + n) / OPQ_GROUP_SLOTS;
    if (b.g0 == b.g1) {
        b.c0 = n;
        b.c1 = 0;
        return b;
    }
    /* No committer moves past g0 before this batch is counted, so the
     * middle groups are ours to mark without the lock. */
    for (u64 g = b.g0 + 1; g < b.g1; g++)
        q->counts[g % OPQ_GROUPS].store(OPQ_GROUP_SLOTS, std::memory_order_release);
    b.c0 = OPQ_GROUP_SLOTS - (u32)(first % OPQ_GROUP_SLOTS);
    b.c1 = (s32)((first + n) % OPQ_GROUP_SLOTS);
    return b;
}

// Taking the index makes the record visible to the lock holder before it is filled. The release
// store of last_count comes last, so a drainer that reads anything but -1 also sees the other
// three fields.
static void opq_publish(struct opq *q, const struct opq_batch &b)
{
    u64 idx = q->pending_tail.fetch_add(1);
    struct opq_pending *p = &q->pending[idx % OPQ_PENDING];

    p->first_group.store(b.g0, std::memory_order_relaxed);
    p->last_group.store(b.g1, std::memory_order_relaxed);
    p->first_count.store(b.c0, std::memory_order_relaxed);
    p->last_count.store(b.c1, std::memory_order_release);
}

/* Lock held from here on. */
static void opq_add_counts(struct opq *q, const struct opq_batch &b)
{
    q->counts[b.g0 % OPQ_GROUPS].fetch_add((u8)b.c0);
    if (b.g1 != b.g0)
        q->counts[b.g1 % OPQ_GROUPS].fetch_add((u8)b.c1);
}

/* True when it wrote the insertion register. */
static bool opq_advance(struct opq *q)
{
    // Moves the insertion pointer as far as filled slots reach without a gap. Complete groups are
    // passed one by one, and their counts are cleared so that the next lap can use them again.
    u64 cand = q->hw_tail;
    bool moved = false;

    while (q->counts[q->cur_group % OPQ_GROUPS].load(std::memory_order_acquire) == OPQ_GROUP_SLOTS) {
        q->counts[q->cur_group % OPQ_GROUPS].store(0, std::memory_order_relaxed);
        q->cur_group++;
        cand = q->cur_group * OPQ_GROUP_SLOTS;
        moved = true;
    }
    // The count tells how many slots of the group are filled, not which. Only when it reaches
    // exactly to sw_tail is there no hole, and the pointer may stop inside the group. With hw_tail
    // 291 and a count of 5, the 3 slots already announced are subtracted, leaving 2: the pointer
    // moves to 293 if sw_tail is 293, else it stays.
    u64 f = q->counts[q->cur_group % OPQ_GROUPS].load(std::memory_order_acquire);
    if (!moved)
        f -= q->hw_tail % OPQ_GROUP_SLOTS;
    u64 sw = q->sw_tail.load();
    u64 np = sw == cand + f ? sw : cand;
    if (np == q->hw_tail)
        return false;
    // The register takes a byte offset within the ring: slot 4098 becomes slot 2, so 32 is
    // written.
    fc_reg_write(q->fc, FCR_operationqueueinsertionptr, (np % OPQ_SLOTS) * OPQ_SLOT_BYTES);
    q->hw_tail = np;
    q->commits.fetch_add(1, std::memory_order_relaxed);
    return true;
}

/* Commits pending records in order until none is left, max_writes register
 * writes were made (< 0: no limit), or, with stop_on_move, one record moved
 * the pointer. Returns the writes made. */
static int opq_drain_pending(struct opq *q, int max_writes, bool stop_on_move)
{
    int writes = 0;

    while (q->pending_head.load() != q->pending_tail.load()) {
        if (max_writes >= 0 && writes >= max_writes)
            break;
        u64 h = q->pending_head.load();
        struct opq_pending *p = &q->pending[h % OPQ_PENDING];
        s32 c1;
        // The committer has taken this index but may still be storing the fields; wait for its
        // final store.
        while ((c1 = p->last_count.load(std::memory_order_acquire)) == -1)
            cpu_relax();
        // Copy the fields before last_count goes back to -1, which marks the record free for the
        // index 512 further on.
        struct opq_batch b = {p->first_group.load(std::memory_order_relaxed),
                              p->last_group.load(std::memory_order_relaxed),
                              p->first_count.load(std::memory_order_relaxed), c1};
        q->pending_head.store(h + 1);
        opq_add_counts(q, b);
        bool moved = opq_advance(q);
        p->last_count.store(-1, std::memory_order_release);
        if (moved) {
            writes++;
            if (stop_on_move)
                break;
        }
    }
    return writes;
}

int commit_opq_slots(struct opq *q, u64 first, u32 n, int nofail)
{
    // This must come after fill_opq_slots, because counting the batch can make the controller
    // fetch its slots.
    struct opq_batch b = opq_make_batch(q, first, n);

    if (nofail) {
        spin_lock(&q->lock);
        opq_drain_pending(q, -1, false);
    } else {
        if (!spin_trylock(&q->lock)) {
            // From here the batch belongs to the pending ring. The caller must not commit it again
            // after -EAGAIN, or its slots would be counted twice.
            opq_publish(q, b);
            return -EAGAIN;
        }
        /* Four writes at most per call: once they are spent the own batch
         * waits in the ring like the rest. */
        if (opq_drain_pending(q, OPQ_MAX_WRITES, false) >= OPQ_MAX_WRITES) {
            spin_unlock(&q->lock);
            opq_publish(q, b);
            return -EAGAIN;
        }
    }
    opq_add_counts(q, b);
    opq_advance(q);
    spin_unlock(&q->lock);
    return 0;
}

int force_commit_opq_slots(struct opq *q)
{
    // Checking without the lock keeps the idle case cheap. Otherwise at most one pointer move is
    // made per call, so a caller that wants everything committed repeats the call until it returns
    // 0.
    if (q->pending_head.load() == q->pending_tail.load())
        return 0;
    spin_lock(&q->lock);
    opq_drain_pending(q, -1, true);
    bool left = q->pending_head.load() != q->pending_tail.load();
    spin_unlock(&q->lock);
    return left ? -EAGAIN : 0;
}
