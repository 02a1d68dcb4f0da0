/* A controller's and a card's temperature, by the card's sensors. */
#include "port/src/io/gw_list.h"

#include "port/src/regs/chipregs.h"
#include "kplat/seq.h"
#include "port/src/module/port_api.h"

#define KELVIN_OFFSET 273

s32 fc_temperature_read_pelorn(struct nand_fc *fc)
{
    if (!fc->card->sensors_ok)
        return KELVIN_OFFSET;
    u32 raw = (u32)fc_reg_read(fc, FCR_TemperatureRead) & 0xFFFF;
    if (raw == 0xFFFF)
        return -22;
    return (s32)((raw * 504) >> 16) + fc->temp_calib;
}

s32 fc_temperature_read(struct nand_fc *fc)
{
    if (fc->card->is_v2)
        return fc_fpgatemperature_read_v2(fc);
    return fc_temperature_read_pelorn(fc);
}

s32 gw_temperature_read(struct nand_st *st)
{
    s32 hottest = (s32)0x80000000;

    for (int i = 0; i < NAND_MAX_FC; i++) {
        if (!(st->fc_mask & (1u << i)))
            continue;
        s32 k = fc_temperature_read(&st->fc[i]);
        if (k < 0)
            return k;
        if (k > hottest)
            hottest = k;
    }
    return hottest;
}

u32 nemi_nand_get_temperature_threshold(struct nand_st *st) { return st->is_v2 ? 356 : 358; }

void gw_seq_printf_temperature(struct seq_file *s, const char *label, s32 kelvin)
{
    seq_puts(s, label);
    if (kelvin < 0)
        seq_printf(s, " = error (rc=%d)\n", kelvin);
    else
        seq_printf(s, " = %d C\n", kelvin - KELVIN_OFFSET);
}
