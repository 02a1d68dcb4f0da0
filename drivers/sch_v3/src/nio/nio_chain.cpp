/* Ordinary chains from the internal pool, fully cleared; what the nio
 * layer needs of the scheduler's chain calls until the interface's own
 * arrive. */
#include "nio/nio_chain.h"

#include "kplat/printk.h"
#include "ndm/ndm_api3.h"
#include "port_v3/mc_hal/db_hw_hal.h"
#include "sb/sb_mgmt.h"
#include "sch3_assert.h"

#define UNIT "sch_v3/src/nio"

int ndm_get_sb(struct ndm_zone *z, u32 flags, u64 len, u32 min_cmds, int nowait, struct superbuf **out, u32 extra)
{
    // A length below one sector gives k = 0, so min_cmds is the floor that keeps a short or
    // zero-length request from sizing an empty chain.
    u32 k = (u32)(len / z->sector_size);
    if (k < min_cmds)
        k = min_cmds;
    u32 cmds = flags & 0x20000 ? k * (flags & 0x4000 ? 3 : 2)
               : flags & 0x40000 ? (flags & 0x800 ? k * 4 : flags & 0x4000 ? k * 2 : k)
                                 : z->cols;
    // Rounds up to superbuffers of 384 commands: flags 0x24000 with k = 200 need 600 commands, so
    // n = 599 / 384 + 1 = 2. Zero commands would wrap to a huge n, which the assertion rejects
    // along with anything beyond the 16 array entries.
    u32 n = (cmds - 1) / 384 + 1;
    SCH3_ASSERT(n && n <= 16, UNIT);
    struct superbuf *sbs[16];
    *out = nullptr;
    if (get_early_sb(z->dev->sb_ctl, 0, n, sbs, !nowait, 1)) {
        printk(KERN_ERR "%s : Failed to allocate SB for NIO\n", __func__);
        return -ENOMEM;
    }
    for (u32 i = 0; i < n; i++) {
        sbs[i]->sb_state |= extra;
        sbs[0]->hctx->member[i] = sbs[i];
        sbs[i]->hctx->head = sbs[0];
    }
    sbs[0]->hctx->chain_len = (u8)n;
    *out = sbs[0];
    return 0;
}

// Copies the member list out first and relinks it afterwards, so the chain survives whatever
// reserved_sb_init does to the host contexts.
void ndm_sb_init(struct ndm_zone *z, struct superbuf *head, u32 mode)
{
    struct superbuf_ctl *ctl = z->dev->sb_ctl;
    u32 n = head->hctx->chain_len;
    struct superbuf *m[16];
    for (u32 i = 0; i < n; i++)
        m[i] = head->hctx->member[i];
    for (u32 i = 0; i < n; i++)
        reserved_sb_init(ctl->chunk, m[i], m[i]->sb_no, m[i]->pool, (int)mode);
    for (u32 i = 0; i < n; i++) {
        head->hctx->member[i] = m[i];
        m[i]->hctx->head = head;
    }
    head->hctx->chain_len = (u8)n;
}

int ndm_put_sb(struct ndm_zone *z, struct superbuf *head)
{
    struct superbuf_ctl *ctl = z->dev->sb_ctl;
    u32 n = head->hctx->chain_len;
    struct superbuf *m[16];
    for (u32 i = 0; i < n; i++)
        m[i] = head->hctx->member[i];
    // Walks from the tail so the head goes back last. Each member's DMA mappings are released
    // before the member itself, because after put_early_sb another request may own it.
    for (u32 i = n; i-- > 0;) {
        struct superbuf_host_ctx *h = m[i]->hctx;
        for (u32 r = h->ndma; r-- > 0;)
            dbh_put_dma_addr(z->dev->port, h->dma[r].dma, h->dma[r].len, (int)h->dma[r].dir);
        h->ndma = 0;
        m[i]->sb_state &= ~(0x8u | 0xFFFF00u);
        h->head = nullptr;
        put_early_sb(ctl, m[i]);
    }
    return (int)n;
}
