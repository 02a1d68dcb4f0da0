/* Zero fill of a third-generation controller's SRAM through the request
 * ring. */
#include "port_v3/src/sram_v3.h"

#include <algorithm>
#include <bit>

#include "diagnostic/pxmdebug.h"
#include "kplat/dma.h"
#include "kplat/mem.h"
#include "port/src/bringup/calib.h"
#include "port/src/card/card_types.h"
#include "port/src/regs/chipregs.h"
#include "port/src/module/nemi_util.h"
#include "port/src/module/port_services.h"
#include "port/src/io/queues.h"

#define QPROC_INTR_STATUS 0x10110u  /* in the card's register space */
#define SRAM3_CHUNK_BYTES (SRAM3_CHUNK_UNITS * 2)
/* One command per module controller: the controller's slices, not the
 * eight a 128-byte buffer and a 64 KB span would hold, since a controller
 * has up to twelve working slices. */
#define SRAM3_OPBUF_BYTES (NAND_MAX_SLICES * 16u)
#define SRAM3_SPAN (NAND_MAX_SLICES * SRAM3_CHUNK_BYTES)
#define SRAM3_MAP_BYTES (64u + SRAM3_SPAN)

namespace {

/* SRAM address bits 32 and up: offset in 8-byte units, the channel and
 * the data form of the card. */
u64 sram_addr(const struct nand_fc *fc, u32 channel, u32 units)
{
    u32 a = ((units >> 2) & 0x7FFF) | ((channel << 15) & 0x18000);
    return (u64)(a | (fc->card->card_type ? 0x20000u : 0xC0000u)) << 32;
}

/* One command per set bit of the module-controller mask, rising; the
 * count of commands. */
u32 build_commands(const struct nand_fc *fc, u64 *ops, u64 addr, dma_addr_t bus, u32 len)
{
    u32 n = (u32)std::min<int>(std::popcount(fc->working_mask & ((1ull << NAND_MAX_SLICES) - 1)), NAND_MAX_SLICES);
    u32 i = 0;
    for (u32 mc = 0; mc < NAND_MAX_SLICES; mc++) {
        if (!(fc->working_mask & (1ull << mc)))
            continue;
        u32 group = i / CALIB_GROUP_ENTRIES, pos = i % CALIB_GROUP_ENTRIES;
        u64 w = 1ull << 51 | 1ull << 54 | addr | (u64)mc << 60 | (pos + 8 * group);
        if (!pos)
            w |= (u64)std::min(CALIB_GROUP_ENTRIES, n - i) << 13;
        ops[2 * i] = w;
        ops[2 * i + 1] = calib_entry_addr(bus + (dma_addr_t)i * len, len);
        i++;
    }
    return n;
}

void nomem(struct nand_fc *fc, size_t len, const char *what)
{
    PXMDEBUG_LOG(fc->dbg, 3, 'E', 0, 0x4026D, "", "Memory allocation of %zu failed for %s\n", len, what);
}

int fill_chunk(struct nand_fc *fc, u64 *ops, u8 *dbuf, u32 channel, u32 off, u32 units)
{
    static const struct calib_texts texts = {"did not get a response in zero-out-sram",
                                             "Unexpected response, got response for the metatag",
                                             "SRAM Write Failed"};
    struct device *dev = &fc->card->pdev->dev;
    const u32 len = units * 2;
    int mismatch = 0, err_seen = 0;
    u64 cycles = 0;

    fc->intr_flag.store(0);
    dma_addr_t bus = dma_map_single(dev, dbuf, SRAM3_MAP_BYTES, DMA_TO_DEVICE);
    if (dma_mapping_error(dev, bus)) {
        nomem(fc, SRAM3_MAP_BYTES, "DRAM BUS Buffer in zero-out-sram");
        return -ENOMEM;
    }
    dma_addr_t abus = (bus + 63) & ~(dma_addr_t)63;
    u32 n = build_commands(fc, ops, sram_addr(fc, channel, off), abus, len);
    int rc = n ? calib_run_batch(fc, ops, n, &texts, nullptr, &mismatch, &err_seen, &cycles) : 0;
    if (rc) {
        /* A run that ends early still hands back what it consumed and
         * re-arms the interrupt, so the next user of the rings finds them
         * equal and is interrupted. */
        fc_reg_write(fc, FCR_responsequeueremovalpointer, fc->resp_off);
        fc_reg_write(fc, FCR_errqueueremovalpointer, fc->err_off);
        writeq(1, (u8 __iomem *)fc->card->csr + QPROC_INTR_STATUS);
    }
    dma_unmap_single(dev, bus, SRAM3_MAP_BYTES, DMA_TO_DEVICE);
    return rc;
}

} // namespace

int sram_init(struct nand_fc *fc)
{
    struct nand_st *st = fc->card;
    const u32 dbuf_len = (u32)std::max<s32>(pcie_pkt_size, 64) + SRAM3_SPAN;
    const u32 size = sram_size(fc);

    u64 *ops = (u64 *)kzalloc(SRAM3_OPBUF_BYTES, GFP_KERNEL);
    if (!ops) {
        nomem(fc, SRAM3_OPBUF_BYTES, "sram-init Request Queue Buffer");
        return -ENOMEM;
    }
    u8 *dbuf = (u8 *)nemi_kzalloc_aligned(dbuf_len, GFP_KERNEL);
    if (!dbuf) {
        nomem(fc, dbuf_len, "sram-init DRAM Buffer");
        kfree(ops);
        return -ENOMEM;
    }
    int rc = init_queue_config(fc);
    if (!rc) {
        st->calib_intr.handler = my_handler;
        st->calib_intr.arg = fc;
        nemi_nand_register_interrupt_handlers(st, &st->calib_intr);
        for (u32 c = 0; c < fc->channels && !rc; c++)
            for (u32 off = 0; off < size && !rc; off += SRAM3_CHUNK_UNITS)
                rc = fill_chunk(fc, ops, dbuf, c, off, std::min(SRAM3_CHUNK_UNITS, size - off));
        nemi_nand_unregister_interrupt_handlers(st);
    }
    cleanup_queue_config(fc);
    nemi_kfree_aligned(dbuf);
    kfree(ops);
    return rc;
}
