/* Prepare: the caller's format record completed and checked against the
 * supported configurations, a running FTL taken down, the zone formatted
 * and started again. */
#include "ftl/bdev/mgmt/bdev_prepare.h"

#include <climits>

#include "diagnostic/pxmdebug.h"
#include "ftl/bdev/blk/bdev_blk.h"
#include "ftl/src/init/btu_init.h"
#include "kplat/printk.h"
#include "kplat/uaccess.h"
#include "ndm/ndm_registry.h"

/* Rows 17/18 and 58/59 are the same configuration twice; both are kept
 * so that the table prints as it always has. */
const struct sup_config sup_configs[] = {
    {2, 512, 512, 512, 0, "#"},      {2, 512, 512, 1024, 0, " "},     {2, 512, 1024, 1024, 0, " "},
    {2, 1024, 512, 512, 0, "#"},     {2, 1024, 512, 1024, 0, "#"},    {2, 1024, 512, 2048, 0, " "},
    {2, 1024, 1024, 1024, 0, "#"},   {2, 1024, 1024, 2048, 0, " "},   {2, 1024, 2048, 2048, 0, " "},
    {2, 2048, 512, 512, 0, "#"},     {2, 2048, 512, 1024, 0, "#"},    {2, 2048, 512, 2048, 0, "#"},
    {2, 2048, 512, 4096, 0, " "},    {2, 2048, 1024, 1024, 0, "#"},   {2, 2048, 1024, 2048, 0, "#"},
    {2, 2048, 1024, 4096, 0, " "},   {2, 2048, 2048, 2048, 0, "#"},   {2, 2048, 2048, 4096, 0, " "},
    {2, 2048, 2048, 4096, 0, " "},   {4, 512, 512, 1024, 0, "#"},     {4, 512, 512, 2048, 1, " "},
    {4, 512, 1024, 1024, 0, "$#"},   {4, 512, 2048, 2048, 1, " "},    {4, 1024, 512, 1024, 0, "#"},
    {4, 1024, 512, 2048, 0, "#"},    {4, 1024, 512, 4096, 1, " "},    {4, 1024, 1024, 1024, 0, "$#"},
    {4, 1024, 1024, 2048, 0, "$#"},  {4, 1024, 1024, 4096, 1, "$"},   {4, 1024, 2048, 2048, 0, "$#"},
    {4, 1024, 4096, 4096, 1, " "},   {4, 2048, 512, 1024, 0, "#"},    {4, 2048, 512, 2048, 0, "#"},
    {4, 2048, 512, 4096, 0, "#"},    {4, 2048, 1024, 1024, 0, "#"},   {4, 2048, 1024, 2048, 0, "#"},
    {4, 2048, 1024, 4096, 0, "#"},   {4, 2048, 2048, 2048, 0, "#"},   {4, 2048, 2048, 4096, 0, "#"},
    {4, 2048, 4096, 4096, 0, "#"},   {8, 512, 512, 2048, 0, "#"},     {8, 512, 512, 4096, 1, " "},
    {8, 512, 1024, 2048, 0, "$#"},   {8, 512, 1024, 4096, 1, "$"},    {8, 512, 2048, 2048, 0, "$#"},
    {8, 512, 4096, 4096, 1, " "},    {8, 1024, 512, 2048, 0, "#"},    {8, 1024, 512, 4096, 0, "@"},
    {8, 1024, 1024, 2048, 0, "$#"},  {8, 1024, 1024, 4096, 0, "$#"},  {8, 1024, 2048, 2048, 0, "$#"},
    {8, 1024, 2048, 4096, 0, "$#"},  {8, 1024, 4096, 4096, 0, "$#"},  {8, 2048, 512, 2048, 0, "#"},
    {8, 2048, 512, 4096, 0, "@"},    {8, 2048, 1024, 2048, 0, "$#"},  {8, 2048, 1024, 4096, 0, "$#"},
    {8, 2048, 2048, 2048, 0, "$#"},  {8, 2048, 2048, 4096, 0, "$#"},  {8, 2048, 2048, 4096, 0, "$#"},
    {0, 0, 0, 0, 0, nullptr},
};

// Looks the geometry up in sup_configs, with bi derived as read block size over rps. For example,
// rb 4096 and rps 1024 give bi 4, and with sector 512 and block 4096 that finds a row that also
// allows raid. An rps of 0 gives bi 0, which matches no row because the walk stops at the closing
// one. wb plays no part in the decision and is only printed.
int size_check(struct pxmdebug_ctrl *dbg, u64 sector, u64 block, u64 wb, u64 rb, u64 rps, u32 raid)
{
    const struct sup_config *row = nullptr;
    const u32 bi = rps ? (u32)(rb / rps) : 0;
    for (const struct sup_config *c = sup_configs; c->bi; c++)
        if (c->bi == bi && c->rps == rps && c->fs == sector && c->fb == block) {
            row = c;
            break;
        }
    // A row that matches is not enough: raid needs the row's raid flag, and only 512-byte sectors
    // pass, although the table also lists larger ones.
    if (row && !(raid && !row->raid) && sector == 512)
        return 0;
    // process_format_params passes no debug handle, so its refusals are printed through printk.
    if (dbg)
        PXM_ERR(dbg, "Bdev: Unsupported config sector_size %llu, block_size %llu, wb_size %llu, rb_size %llu\n",
                (unsigned long long)sector, (unsigned long long)block, (unsigned long long)wb,
                (unsigned long long)rb);
    else
        printk("Bdev: Unsupported config sector_size %llu, block_size %llu, wb_size %llu, rb_size %llu\n",
               (unsigned long long)sector, (unsigned long long)block, (unsigned long long)wb,
               (unsigned long long)rb);
    return -EINVAL;
}

int process_format_params(struct pxm_bdev *bd, struct qftl_format_param *fp)
{
    // Zero means "use the default". The values are filled in the caller's record itself, so the
    // rounding and the size check below work on the final ones, and prepare can hand them back.
    if (!fp->ftl_block)
        fp->ftl_block = 4096;
    if (!fp->ftl_sector)
        fp->ftl_sector = 512;
    /* The rounding must fit the 32-bit field and the logical space; a
     * wrapped value would reserve nothing. */
    const u64 rounded = (fp->app_reserved_bytes + fp->ftl_block - 1) / fp->ftl_block * fp->ftl_block;
    // The reserve is rounded up to whole FTL blocks: 5000 bytes with 4096-byte blocks become 8192.
    // While logical_size is still 0 only the 32-bit limit applies.
    if (rounded > UINT_MAX || (bd->logical_size && rounded > bd->logical_size))
        return -EINVAL;
    fp->app_reserved_bytes = (u32)rounded;
    const struct ndm_zone_params *zp = &bd->params;
    int rc = size_check(nullptr, fp->ftl_sector, fp->ftl_block, zp->write_block_size, zp->read_block_size, zp->rps,
                        fp->raid);
    if (rc)
        return rc;
    // On input raid is just a yes or no; it leaves as a count, the write block size over bi read
    // blocks. With rb 4096, rps 1024 and a 1 MiB write block that is 1048576 / 16384 = 64. A write
    // block too small for even one is refused. Dividing by rps is possible because size_check has
    // already turned away 0.
    if (fp->raid) {
        const u64 bi = zp->read_block_size / zp->rps;
        fp->raid = (u32)(zp->write_block_size / (bi * zp->read_block_size));
        if (!fp->raid)
            return -EINVAL;
    }
    return 0;
}

// Runs as one chain in which the first failure skips the remaining steps; steps already done are
// not undone. pxm_cdev_ioctl calls it with the exclusive hold taken.
int pxm_bdev_do_prepare(struct pxm_bdev *bd, void __user *arg)
{
    const char *sn = bd->params.serial_number ? bd->params.serial_number : "";
    struct qftl_format_param fp;
    int rc = 0;
    if (copy_from_user(&fp, arg, sizeof(fp))) {
        rc = -EFAULT;
        PXM_ERR(bd->dbg, "bdev: Unable to copy param from user to kernel, error %d\n", rc);
    }
    // The record is completed and checked before anything is taken down, so a refused
    // configuration leaves a running FTL as it was.
    if (!rc)
        rc = process_format_params(bd, &fp);
    if (!rc)
        rc = downgrade_to_limited_ftl(bd, QFTL_STATE_NOT_READY);
    if (!rc)
        rc = ndm_notify_zone_reconfig(bd->zone);
    // The reconfiguration may change the zone's parameters, and the format below works from
    // bd->params, so the cached copy is refreshed in between.
    if (!rc)
        rc = ndm_get_zone_params(bd->zone, &bd->params);
    if (!rc)
        rc = qftl_btu_prepare(bd, bd->dbg, bd->dbg_usb, bd->zone, &bd->params, &fp);
    /* The format told the scheduler that no reconstruction is pending any
     * more: the start takes the zone as it is now, or it would wait for a
     * rebuild of slices the new format never wrote. */
    if (!rc)
        rc = ndm_get_zone_params(bd->zone, &bd->params);
    if (!rc)
        rc = upgrade_to_full_ftl(bd);
    if (!rc) {
        os_trigger_disk_change(bd);
        rc = add_disk(bd->disk);
    }
    // The caller gets back the values actually used: defaults, rounded reserve and raid count. By
    // now the zone is formatted and started, so -EFAULT from this copy does not mean that the old
    // contents are still there.
    if (!rc && copy_to_user(arg, &fp, sizeof(fp)))
        rc = -EFAULT;
    if (rc) {
        PXM_ERR(bd->dbg, "SN %s: CRITICAL. ztc%s: Prepare failed\n", sn, bd->params.name);
        return rc;
    }
    PXM_IMP(bd->dbg, "SN %s: INFO. ztc%s: Prepare done\n", sn, bd->params.name);
    return 0;
}
