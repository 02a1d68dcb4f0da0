/*
 * Builds what scheduler tests run on: a minimal PCI card, and a device with one zone and its DUs
 * laid out directly in memory. The card part is a plug and unplug pair sharing one locked list of
 * hard errors. The zone part is an init that undoes itself on failure and a cleanup that runs the
 * same steps backwards. SchZoneTest wraps the zone in a private heap and started debug services,
 * and takes its usage baselines between the two, so a test can check that everything made
 * afterwards was released.
 */
#include "sch_fixture.h"

#include <mutex>

#include "kplat/host.h"
#include "kplat/pci.h"

namespace {

u32 bare_cfg_read(void *, u32 off, unsigned) { return off == PCI_VENDOR_ID ? 0x5a7c : 0; }
void bare_cfg_write(void *, u32, unsigned, u32) {}
u64 bare_mmio_read(void *, int, u64, unsigned) { return ~0ull; }
void bare_mmio_write(void *, int, u64, unsigned, u64) {}

// Guards bare_errors, which the error callback appends to while plug and unplug clear and read it.
std::mutex bare_mu;
std::vector<std::string> bare_errors;
void bare_hard_error(void *, const char *what)
{
    std::lock_guard<std::mutex> lk(bare_mu);
    bare_errors.push_back(what);
}

// The initialisers are positional, so their order has to follow the members of plat_pci_card_ops.
const plat_pci_card_ops bare_ops = {bare_cfg_read, bare_cfg_write, bare_mmio_read, bare_mmio_write,
                                    bare_hard_error};

} // namespace

// The list is emptied before the plug, so errors raised while plugging are kept. There is one list
// for all slots, so a second plug also drops what an earlier card reported. *slot is written only
// once the plug has succeeded; with -ENODEV the card is still plugged and an unplug is due.
int sch_bare_card_plug(int *slot, struct pci_dev **pdev)
{
    {
        std::lock_guard<std::mutex> lk(bare_mu);
        bare_errors.clear();
    }
    int s = plat_pci_free_slot();
    if (s < 0)
        return s;
    plat_pci_card card = {&bare_ops, nullptr, 0, 64, 64};
    int rc = plat_pci_plug(s, card);
    if (rc)
        return rc;
    *slot = s;
    *pdev = plat_pci_slot_dev(s);
    return *pdev ? 0 : -ENODEV;
}

std::vector<std::string> sch_bare_card_unplug(int slot)
{
    // Done before the lock is taken: bare_hard_error() locks the same non-recursive mutex, so an
    // error reported during the unplug would otherwise deadlock. A negative slot skips the unplug
    // and still returns the list.
    if (slot >= 0)
        plat_pci_unplug(slot);
    std::lock_guard<std::mutex> lk(bare_mu);
    return bare_errors;
}

// Expects a zeroed fixture, because fields not assigned here keep what they had. On failure
// everything acquired so far is released, and sch_fixture_cleanup() must not be called.
int sch_fixture_init(struct sch_fixture *f)
{
    struct ndm_dev *d = &f->dev;
    struct ndm_zone *z = &f->zone;

    d->card_no = 0;
    d->card_type = 5;
    d->planes_per_du = 2;
    d->eb_size = 4u << 20;
    d->plane_shift = 1;
    d->dma_align_mask = 0x3f;
    d->buf_granule = 4096;
    d->buf_granule_shift = 12;
    for (wait_queue_head_t &q : d->sync_waitq)
        init_waitqueue_head(&q);
    spin_lock_init(&d->poll_lock);
    snprintf(d->name, sizeof(d->name), "ztcsch0");
    int rc = pxmdebug_register("ztcsch0", 0, (u32)default_severity, 0, &d->ctrl, nullptr);
    if (rc)
        return rc;
    rc = mp_ctr_grp_init_ctrs(&d->io_ctrs, NDM_IOCTR_N);
    if (rc)
        goto no_ctrs;

    snprintf(z->name, sizeof(z->name), "a0");
    z->dev = d;
    z->cap_mask = ZONE_CAP_DOUBLE_PLANE;
    z->num_dus = SCH_FIX_DUS;
    z->dus = f->dus;
    // The sizes, shifts and masks must agree with each other. Four columns of 32768 make the
    // 131072 write block, three of them its 98304 data bytes. Offset 163840 masked with
    // wr_blk_mask gives 32768, and shifted by col_wr_shift gives 1. Changing one size means
    // changing its shift and mask too.
    z->ncols = 4;
    z->col_shift = 15;
    z->col_mask = 0x7fff;
    z->col_bytes = 32768;
    z->rd_blk_sz = 32768;
    z->wr_blk_sz = 131072;
    z->wr_data_sz = 98304;
    z->wr_data_sz2 = 2 * 98304;
    z->wr_blk_per_col = 131072 / 4;
    z->er_blk_sz = 4u << 20;
    z->rd_page_sz = 16384;
    z->tp_page_sz = 2 * 131072;
    z->er_blk_shift = 22;
    z->du_slice_shift = 3;
    z->col_wr_shift = 15;
    z->wr_blk_mask = 131072 - 1;
    for (u32 &b : z->blk_base)
        b = 0;
    z->blk_mask = 0x7fffffff;
    z->io_ctrs = &d->io_ctrs;
    INIT_LIST_HEAD(&z->polled);
    spin_lock_init(&z->polled_lock);
    rc = mp_ctr_init_ctrs(&z->early_submitted);
    if (rc)
        goto no_early_sub;
    rc = mp_ctr_init_ctrs(&z->early_completed);
    if (rc)
        goto no_early_comp;
    rc = pxmdebug_register("a0", 0, (u32)default_severity, 1, &z->ctrl, nullptr);
    if (rc)
        goto no_zone_ctrl;

    f->mscb.idx = 0;
    f->mscb.dev = d;
    f->mscb.ndus = SCH_FIX_DUS;
    f->mscb.dus = f->du_ptrs;
    // The zone reaches the DUs through the array and the MSCB through du_ptrs, so both see the
    // same objects.
    for (u32 i = 0; i < SCH_FIX_DUS; i++) {
        struct ndm_du *du = &f->dus[i];
        du->du_no = i;
        du->idx_in_mscb = i;
        du->blk_base = 0;
        for (u32 c = 0; c < 4; c++)
            du->cols[c] = {c, c, c, 0, 0};
        du->mscb = &f->mscb;
        du->zone = z;
        du->plane_type = 0xff;      /* both planes on every column */
        spin_lock_init(&du->lock);
        f->du_ptrs[i] = du;
    }
    return 0;

// Each label undoes the steps that had succeeded, falling through in reverse order. If
// early_completed fails, control enters at no_early_comp and releases early_submitted, the I/O
// counters and the device's control.
no_zone_ctrl:
    mp_ctr_cleanup_ctrs(&z->early_completed);
no_early_comp:
    mp_ctr_cleanup_ctrs(&z->early_submitted);
no_early_sub:
    mp_ctr_grp_cleanup_ctrs(&d->io_ctrs);
no_ctrs:
    pxmdebug_unregister(d->ctrl);
    return rc;
}

void sch_fixture_cleanup(struct sch_fixture *f)
{
    pxmdebug_unregister(f->zone.ctrl);
    mp_ctr_cleanup_ctrs(&f->zone.early_completed);
    mp_ctr_cleanup_ctrs(&f->zone.early_submitted);
    mp_ctr_grp_cleanup_ctrs(&f->dev.io_ctrs);
    pxmdebug_unregister(f->dev.ctrl);
}

void SchZoneTest::SetUp()
{
    plat_dmesg_clear();
    plat_fail_clear();
    saved_heap = THIS_MODULE->heap;
    // Installed before pxmdebug_init(), so the services and the fixture allocate from this heap
    // and it can be destroyed as a whole later.
    THIS_MODULE->heap = plat_heap_create("sch_zone_test", 1 << 20, 1u << 30);
    default_severity = 3;
    ASSERT_EQ(pxmdebug_init(), 0);
    // Taken after the debug services start and before the fixture exists, so the services' own
    // memory belongs to the baseline.
    heap_before = plat_heap_in_use(THIS_MODULE->heap);
    pages_before = vmk_MemPoolPagesInUse(nemi_pool);
    fx = new sch_fixture();
    ASSERT_EQ(sch_fixture_init(fx), 0);
    // Set only after a successful init; TearDown() reads a non-null zone as "cleanup still due".
    zone = &fx->zone;
    dev = &fx->dev;
}

void SchZoneTest::TearDown()
{
    if (zone)
        sch_fixture_cleanup(fx);
    delete fx;
    // The services stop while their heap still exists; the module's former heap returns last.
    pxmdebug_exit();
    plat_fail_clear();
    plat_heap_destroy(THIS_MODULE->heap);
    THIS_MODULE->heap = saved_heap;
}

void SchZoneTest::expect_nothing_left()
{
    sch_fixture_cleanup(fx);
    // Keeps TearDown() from cleaning up the fixture a second time.
    zone = nullptr;
    EXPECT_EQ(plat_heap_in_use(THIS_MODULE->heap), heap_before);
    EXPECT_EQ(vmk_MemPoolPagesInUse(nemi_pool), pages_before);
}
