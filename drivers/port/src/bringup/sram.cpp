/* The controller's per-channel SRAM. */
#include "port/src/bringup/sram.h"

#include <algorithm>

#include "port/src/bringup/calib.h"
#include "port/src/card/card_types.h"
#include "port/src/card/cardinfo.h"
#include "port/src/io/gw_list.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/module/nemi_util.h"
#include "port/src/module/port_api.h"
#include "port/src/regs/chipregs.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/dma.h"
#include "kplat/mem.h"
#include "kplat/seq.h"

#define SRAM_INIT_MAP_BYTES 65600u

u32 sram_size(struct nand_fc *fc)
{
    return fc->card->is_v2 ? SRAM_UNITS_V2 : SRAM_UNITS_V1;
}

/* Bits 47-32 of a DMA entry: SRAM word and channel. */
static u32 sram_dma_addr(struct nand_fc *fc, u32 channel, u32 units)
{
    if (fc->card->is_v2)
        return ((units / 4) & 0x3FFF) | ((channel << 14) & 0xFFFF);
    return ((units / 4) & 0x1FFF) | ((channel << 13) & 0x6000);
}

int sram_init(struct nand_fc *fc)
{
    static const struct calib_texts texts = {"did not get a response in zero-out-sram",
                                             "Unexpected response, got response for the metatag",
                                             "SRAM Write Failed"};
    struct nand_st *st = fc->card;
    struct device *dev = &st->pdev->dev;
    u32 dbuf_len = (u32)std::max<s32>(pcie_pkt_size, 64) + 65536;
    u32 size = sram_size(fc);
    u32 op = st->is_v2 ? 0x49 : 0x4B;
    int rc = 0;

    u64 *ops = (u64 *)kzalloc(CALIB_OPBUF_BYTES, GFP_KERNEL);
    if (!ops) {
        PXM_ERR(fc->dbg, "Memory allocation of %zu failed for %s\n", (size_t)CALIB_OPBUF_BYTES,
                "sram-init Request Queue Buffer");
        return -ENOMEM;
    }
    u8 *dbuf = (u8 *)nemi_kzalloc_aligned(dbuf_len, GFP_KERNEL);
    if (!dbuf) {
        PXM_ERR(fc->dbg, "Memory allocation of %zu failed for %s\n", (size_t)dbuf_len, "sram-init DRAM Buffer");
        kfree(ops);
        return -ENOMEM;
    }
    st->calib_intr.handler = my_handler;
    st->calib_intr.arg = fc;
    nemi_nand_register_interrupt_handlers(st, &st->calib_intr);

    for (u32 c = 0; c < fc->channels && !rc; c++) {
        for (u32 o = 0; o < size && !rc; o += SRAM_CHUNK_UNITS) {
            u32 chunk = std::min(SRAM_CHUNK_UNITS, size - o) * 2;
            int mismatch = 0, err_seen = 0;
            u64 cycles;

            fc->intr_flag.store(0);
            dma_addr_t bus = dma_map_single(dev, dbuf, SRAM_INIT_MAP_BYTES, DMA_TO_DEVICE);
            if (dma_mapping_error(dev, bus)) {
                PXM_ERR(fc->dbg, "Memory allocation of %zu failed for %s\n", (size_t)SRAM_INIT_MAP_BYTES,
                        "DRAM BUS Buffer in zero-out-sram");
                rc = -ENOMEM;
                break;
            }
            dma_addr_t abus = (bus + 63) & ~(dma_addr_t)63;
            u32 n = calib_build_entries(fc, ops, op, sram_dma_addr(fc, c, o), abus, chunk);
            rc = calib_run_batch(fc, ops, n, &texts, nullptr, &mismatch, &err_seen, &cycles);
            dma_unmap_single(dev, bus, SRAM_INIT_MAP_BYTES, DMA_TO_DEVICE);
        }
    }

    nemi_nand_unregister_interrupt_handlers(st);
    nemi_kfree_aligned(dbuf);
    kfree(ops);
    return rc;
}

/* ---- The "diags" text ---------------------------------------------------- */

static void print_milli(struct seq_file *s, const char *label, s32 v, const char *unit)
{
    seq_printf(s, "%s = %d.%03d %s\n", label, v / 1000, v % 1000, unit);
}

int diags_dynamic_info_show(struct seq_file *s, struct vreg *r, s64 *pos)
{
    struct fc_chip_regs *ctx = (struct fc_chip_regs *)r->priv;
    struct nand_st *st = (struct nand_st *)ctx->owner;
    struct nand_fc *fc0 = &st->fc[0];

    if (*pos == 0) {
        gw_seq_printf_temperature(s, "Temperature of card", gw_temperature_read(st));
        if (st->is_v2) {
            gw_seq_printf_temperature(s, "v2 Fpga Temperature of base card", fc_fpgatemperature_read_v2(fc0));
            gw_seq_printf_temperature(s, "v2 Pcb Temperature of base card", fc_pcbtemperature_read_v2(fc0));
            if (st->num_fc == 2) {
                gw_seq_printf_temperature(s, "v2 Fpga Temperature of daughter card",
                                          fc_fpgatemperature_read_v2(&st->fc[1]));
                gw_seq_printf_temperature(s, "v2 Pcb Temperature of daughter card",
                                          fc_pcbtemperature_read_v2(&st->fc[1]));
            }
            seq_printf(s, "v2 Temperature readings = %u\n", st->temp_readings);
            seq_printf(s, "v2 Temperature readings failed = %u\n", st->temp_read_failures);
            seq_printf(s, "v2 Temperature DO flag set = %u\n", st->temp_do_flags);
            seq_printf(s, "v2 Temperature PVLD flag set = %u\n", st->temp_pvld_flags);
            seq_printf(s, "v2 Temperature out of range = %u\n", st->temp_out_of_range);
            seq_printf(s, "v2 Temperature median failures = %u\n", st->temp_median_failures);
            seq_printf(s, "v2 Temperature Last Raw Reading = %u %u %u %u %u\n", st->temp_last_raw[0],
                       st->temp_last_raw[1], st->temp_last_raw[2], st->temp_last_raw[3], st->temp_last_raw[4]);
            print_milli(s, "v2 Bus voltage of card", gw_read_voltage_mV(st), "V");
            print_milli(s, "v2 Power of card", gw_read_power_mW(st), "W");
            print_milli(s, "v2 Current of card", gw_read_current_mA(st), "A");
        }
        seq_printf(s, "Temperature interrupts = %d\n", fc0->temp_intr_count);
        seq_printf(s, "Temperature interrupt Status = %d\n", fc0->temp_intr_status);
        u32 pe = 0;
        if (fc0->part_row && fc0->ecc_level >= 0 && fc0->ecc_level < CARDINFO_ECC_LEVELS)
            pe = fc0->part_row->max_pe[fc0->ecc_level];
        seq_printf(s, "PE = %u \n", pe);
    }
    return display_dieid_info((u32)*pos, s, fc0, st);
}
