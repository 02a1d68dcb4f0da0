/* PCIe DMA calibration: a known pattern to every working meta slice's SRAM
 * and back through the request ring, timed in CPU cycles. */
#include "port/src/bringup/calib.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "port/src/card/card_types.h"
#include "port/src/regs/chipregs.h"
#include "port/src/io/gw_list.h"
#include "port/src/io/misc_intr.h"
#include "port/src/module/nemi_util.h"
#include "port/src/module/port_api.h"
#include "port/src/io/queues.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/dma.h"
#include "kplat/mem.h"
#include "kplat/sched.h"
#include "kplat/time.h"

#define DPP_SECTOR 512u
#define CALIB_DBUF_SPAN 65536u

void calculate_checksum(const u32 *buf, u16 len, u16 *val)
{
    const u8 *p = (const u8 *)buf;
    u16 v = *val;

    for (u32 off = 0; off + DPP_SECTOR <= len; off += DPP_SECTOR)
        v = (u16)(v - dpp_crc16(0xFFFF, p + off, DPP_SECTOR));
    *val = v;
}

u64 calib_entry_cmd(u32 ms, u32 op, u32 sram_addr, u32 i, u32 n)
{
    u32 group = i / CALIB_GROUP_ENTRIES, pos = i % CALIB_GROUP_ENTRIES;
    u64 w = (u64)(ms & 0xF) << 60 | (u64)(op & 0xFF) << 48 | (u64)(sram_addr & 0xFFFF) << 32;

    if (!pos)
        w |= (u64)std::min(CALIB_GROUP_ENTRIES, n - i) * CALIB_MS_BYTES;
    return w | (pos + 8 * group);
}

u32 calib_build_entries(struct nand_fc *fc, u64 *ops, u32 op, u32 sram_addr, dma_addr_t bus, u32 len)
{
    u32 n = 0, ms[NAND_MAX_META_SLICES];

    /* The 128-byte buffer and the 64 KB span hold eight entries. */
    for (u32 m = 0; m < NAND_MAX_META_SLICES; m++)
        if (fc->working_meta_mask & (1ull << m))
            ms[n++] = m;
    for (u32 i = 0; i < n; i++) {
        ops[2 * i] = calib_entry_cmd(ms[i], op, sram_addr, i, n);
        ops[2 * i + 1] = calib_entry_addr(bus + (dma_addr_t)i * len, len);
    }
    return n;
}

static u32 calib_dbuf_len(void)
{
    return (u32)std::max<s32>(pcie_pkt_size, 64) + CALIB_DBUF_SPAN;
}

static void calib_nomem(struct nand_fc *fc, size_t len, const char *what)
{
    PXM_ERR(fc->dbg, "Memory allocation of %zu failed for %s\n", len, what);
}

struct calib_ctx {
    struct nand_fc *fc;
    struct device *dev;
    u8 *dbuf;
    u32 dbuf_len;
    u64 *ops;
    u16 expect;
};

static int calib_write(struct calib_ctx *c)
{
    static const struct calib_texts texts = {"did not get a response in calib_write",
                                             "Unexpected response, got response for the metatag",
                                             "SRAM Write Failed"};
    struct nand_fc *fc = c->fc;
    u32 op = fc->card->is_v2 ? 0x49 : 0x4B;
    int mismatch = 0, err_seen = 0;
    u64 cycles = 0;

    dma_addr_t bus = dma_map_single(c->dev, c->dbuf, c->dbuf_len, DMA_TO_DEVICE);
    if (dma_mapping_error(c->dev, bus)) {
        calib_nomem(fc, c->dbuf_len, "Dram BUS Buffer in calib_write");
        return -ENOMEM;
    }
    dma_addr_t abus = (bus + 63) & ~(dma_addr_t)63;
    const u8 *host = c->dbuf + (abus - bus);

    u32 n = calib_build_entries(fc, c->ops, op, 0, abus, CALIB_MS_BYTES);
    c->expect = 0xFFFF;
    for (u32 i = 0; i < n; i++)
        calculate_checksum((const u32 *)(host + i * CALIB_MS_BYTES), CALIB_MS_BYTES, &c->expect);

    int rc = calib_run_batch(fc, c->ops, n, &texts, nullptr, &mismatch, &err_seen, &cycles);
    if (!rc && !err_seen)
        fc->calib_write_cycles = cycles;
    dma_unmap_single(c->dev, bus, c->dbuf_len, DMA_TO_DEVICE);
    return rc;
}

static int calib_read(struct calib_ctx *c, u8 key)
{
    static const struct calib_texts texts = {"did not get a response in calib_read",
                                             "Unexpected response, got a response for the metatag",
                                             "SRAM Read Failed"};
    struct nand_fc *fc = c->fc;
    u32 op = fc->card->is_v2 ? 0x09 : 0x0B;
    u32 pkt = (u32)std::max<s32>(pcie_pkt_size, 1);
    int mismatch = 0, err_seen = 0;
    u64 cycles = 0;

    fc->intr_flag.store(0);
    dma_addr_t bus = dma_map_single(c->dev, c->dbuf, c->dbuf_len, DMA_FROM_DEVICE);
    if (dma_mapping_error(c->dev, bus)) {
        calib_nomem(fc, c->dbuf_len, "Dram Dma Buffer in calib_read");
        return -ENOMEM;
    }
    dma_addr_t abus = (bus + pkt - 1) / pkt * pkt;

    u32 n = calib_build_entries(fc, c->ops, op, 0, abus, CALIB_MS_BYTES);
    const u16 *check = fc->card->is_v2 && fc->dpp_enabled ? &c->expect : nullptr;
    int rc = calib_run_batch(fc, c->ops, n, &texts, check, &mismatch, &err_seen, &cycles);
    if (!rc && !err_seen)
        fc->calib_read_cycles = cycles;
    dma_unmap_single(c->dev, bus, c->dbuf_len, DMA_FROM_DEVICE);
    if (!rc && mismatch) {
        PXM_ERR(fc->dbg, "Failure checksum key val 0x%hx\n", (unsigned short)key);
        rc = -EINVAL;
    }
    return rc;
}

int pcie_calib(struct nand_fc *fc)
{
    struct nand_st *st = fc->card;
    struct calib_ctx c = {};

    c.fc = fc;
    c.dev = &st->pdev->dev;
    c.dbuf_len = calib_dbuf_len();
    c.ops = (u64 *)kzalloc(CALIB_OPBUF_BYTES, GFP_KERNEL);
    if (!c.ops) {
        calib_nomem(fc, CALIB_OPBUF_BYTES, "Request Queue Buffer");
        return -ENOMEM;
    }
    c.dbuf = (u8 *)nemi_kzalloc_aligned(c.dbuf_len, GFP_KERNEL);
    if (!c.dbuf) {
        calib_nomem(fc, c.dbuf_len, "Dma Buffer");
        kfree(c.ops);
        return -ENOMEM;
    }
    u8 key = (u8)get_cycles();
    memset(c.dbuf, key, c.dbuf_len);

    st->calib_intr.handler = my_handler;
    st->calib_intr.arg = fc;
    nemi_nand_register_interrupt_handlers(st, &st->calib_intr);
    dpp_utils_init();
    fc->intr_flag.store(0);

    int rc = calib_write(&c);
    if (!rc)
        rc = calib_read(&c, key);

    nemi_nand_unregister_interrupt_handlers(st);
    nemi_kfree_aligned(c.dbuf);
    kfree(c.ops);
    return rc;
}
