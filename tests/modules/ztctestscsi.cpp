/* A module with one memory-backed SCSI adapter (scsitgt.h), for the host's
 * storage verbs and disk nodes end to end. Its paths are claimed at load and
 * removed at unload. */
#include "kplat/kernel.h"

#include "scsitgt.h"

extern "C" {
__attribute__((visibility("default"))) int init_module(void);
__attribute__((visibility("default"))) void cleanup_module(void);
}

static char *name;
static char *file;
// With 512-byte blocks the default is 2048 * 512 bytes = 1 MiB per target.
static unsigned long blocks = 2048;
static unsigned int targets = 1;
static int qdepth = 16;
static unsigned int xfer_kb = 64;
module_param(name, charp, 0);
MODULE_PARM_DESC(name, "The adapter's name (default tgt)");
module_param(file, charp, 0);
MODULE_PARM_DESC(file, "A file that keeps the blocks (default: memory)");
module_param(blocks, ulong, 0);
MODULE_PARM_DESC(blocks, "512-byte blocks per target");
module_param(targets, uint, 0);
MODULE_PARM_DESC(targets, "Targets, one LUN each");
module_param(qdepth, int, 0);
MODULE_PARM_DESC(qdepth, "Queue depth of each path");
module_param(xfer_kb, uint, 0);
MODULE_PARM_DESC(xfer_kb, "Transfer limit of each path in KiB");

static struct scsitgt *tgt;

int init_module(void)
{
    if (!blocks || !targets || targets > 16)
        return -EINVAL;
    // xfer_kb is widened before the multiply: the default gives 65536, but 4194304 would wrap to 0
    // in 32 bits, and an xfer_limit of 0 sets no limit.
    struct scsitgt_config cfg = {name ? name : "tgt", targets, blocks, qdepth, (u64)xfer_kb * 1024, 0, file};
    tgt = scsitgt_create(&cfg);
    // A null does not say why; with a backing file the open may have failed, hence -EIO, and
    // without one memory is taken to be short.
    if (!tgt)
        return file ? -EIO : -ENOMEM;
    for (unsigned int t = 0; t < targets; t++) {
        // Up to 60 tries a second apart, so a busy host can hold up the load for about a minute
        // per target.
        VMK_ReturnStatus rc = scsitgt_claim(tgt, t, 60);
        if (rc != VMK_OK) {
            printk("<3>ztctestscsi: claim of target %u failed: %s\n", t, vmk_StatusToString(rc));
            // This also removes the paths of the targets claimed earlier in the loop.
            scsitgt_destroy(tgt);
            tgt = nullptr;
            return -EIO;
        }
    }
    return 0;
}

void cleanup_module(void)
{
    if (tgt && !scsitgt_destroy(tgt))
        printk("<3>ztctestscsi: a path would not go\n");
    tgt = nullptr;
}
