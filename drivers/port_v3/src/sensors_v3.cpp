/* Board sensors and card-type decisions of a third-generation controller. */
#include "sensors_v3.h"

#include "geometry_v3.h"
#include "port/src/card/cardinfo.h"
#include "port/src/board/i2c.h"

#define KELVIN 273
#define TEMP_BELIEVED_BELOW 358     /* 85 degrees C and above takes a median */
#define MEDIAN_READS 20
#define MEDIAN_GOOD 5
#define POWER_REG 6
#define POWER_UNIT_MW 3

int imem_set_indices(struct nand_fc *fc, u32 idx[4], int second)
{
    const struct cardinfo *part = fc->part_row;
    u32 dbid = part->dbid;

    for (int k = 0; k < 4; k++)
        idx[k] = part->imem_default[k];
    if (!is_v2_dbid(dbid))
        return 0;
    if (is_v2web_dbid(dbid)) {
        if (!bch_24)
            idx[0] = 44;
        return 0;
    }
    if (part->cfg_flags & CARDINFO_F_IMEM_ALT) {
        if (second)
            idx[2] = 62, idx[3] = 63;
        else
            idx[0] = 60, idx[1] = 61;
    }
    if (dbid == 0x01000000 || dbid == 0x02000000) {
        if (second) {
            if (!bch_24)
                idx[2] = 30, idx[3] = 31;
            if (enable_randomiser)
                idx[2] = 38, idx[3] = 39;
        } else if (!bch_24) {
            idx[0] = 28, idx[1] = 29;
        }
    }
    return 0;
}

/* Bits 3-15: 13-bit two's complement in 1/16 degree, to the nearest degree. */
static s32 temp_degrees(u16 raw)
{
    s32 t = (s32)(raw >> 3);
    if (t & 0x1000)
        t -= 0x2000;
    return (t + 8) / 16;
}

/* Counts what is wrong with a reading; true when it is suspect. */
static bool temp_suspect(struct nand_st *st, u16 raw, s32 deg)
{
    bool bad = false;
    if (raw & 1) {
        st->temp_do_flags++;
        bad = true;
    }
    if (raw & 2) {
        st->temp_pvld_flags++;
        bad = true;
    }
    if ((u32)deg > 100) {
        st->temp_out_of_range++;
        bad = true;
    }
    return bad;
}

/* The sensor is on controller 0's I2C bus. */
static s32 temp_read(struct nand_fc *fc, u32 reg)
{
    struct nand_st *st = fc->card;
    struct nand_fc *bus = &st->fc[0];
    u16 raw = 0;

    if (!st->sensors_ok)
        return KELVIN;
    st->temp_readings++;
    if (nemi_i2c_reg_read(bus, reg, &raw))
        return -1;
    s32 deg = temp_degrees(raw);
    if (!temp_suspect(st, raw, deg) && deg + KELVIN < TEMP_BELIEVED_BELOW)
        return deg + KELVIN;

    s32 good[MEDIAN_GOOD];
    int n = 0;
    for (int i = 0; i < MEDIAN_READS && n < MEDIAN_GOOD; i++) {
        st->temp_readings++;
        if (nemi_i2c_reg_read(bus, reg, &raw))
            return -1;
        deg = temp_degrees(raw);
        if (temp_suspect(st, raw, deg))
            continue;
        int j = n++;
        for (; j > 0 && good[j - 1] > deg; j--)
            good[j] = good[j - 1];
        good[j] = deg;
    }
    if (n < MEDIAN_GOOD) {
        st->temp_median_failures++;
        return -EINVAL;
    }
    return good[MEDIAN_GOOD / 2] + KELVIN;
}

s32 fc_fpgatemperature_read_v2(struct nand_fc *fc)
{
    return temp_read(fc, fc->index == 0 ? 9 : 10);
}

s32 fc_pcbtemperature_read_v2(struct nand_fc *fc)
{
    return temp_read(fc, fc->index == 0 ? 8 : 11);
}

u32 gw_read_power_mW(struct nand_st *st)
{
    /* The factor comes from a writable file: a count of 0 would divide by
     * zero, so it is kept to what the file accepts. */
    u64 n = st->i2c_sampling_factor < 1 ? 1 : st->i2c_sampling_factor > 65535 ? 65535 : st->i2c_sampling_factor;
    u64 sum = 0;

    if (!st->sensors_ok)
        return 0;
    for (u64 i = 0; i < n; i++) {
        u16 raw = 0;
        if (nemi_i2c_reg_read(&st->fc[0], POWER_REG, &raw))
            return (u32)-1;
        sum += (u64)raw * POWER_UNIT_MW;
    }
    return (u32)((sum + n / 2) / n);
}
