/* The board sensor's bus voltage and current, and the sample count of its
 * averages. */
#include "port/src/io/gw_list.h"

#include "port/src/board/i2c.h"

/* The sampling factor comes from a writable file: keep it to what the
 * averages and the 16-bit sample count can take. */
u32 gw_sampling_factor(struct nand_st *st)
{
    u64 n = st->i2c_sampling_factor;
    if (n < 1)
        return 1;
    if (n > 65535)
        return 65535;
    return (u32)n;
}

s32 gw_read_current_mA(struct nand_st *st)
{
    u32 n = gw_sampling_factor(st);
    u64 sum = 0;
    u16 raw;

    if (!st->sensors_ok)
        return 0;
    for (u32 i = 0; i < n; i++) {
        if (nemi_i2c_reg_read(&st->fc[0], 7, &raw) || (raw & 0x8000))
            return -1;
        sum += st->rev_e ? (raw * 3u) >> 1 : raw;
    }
    return (s32)(((sum + 5) / 10 + n / 2) / n);
}

s32 gw_read_voltage_mV(struct nand_st *st)
{
    u16 raw;

    if (!st->sensors_ok)
        return 0;
    if (nemi_i2c_reg_read(&st->fc[0], 5, &raw))
        return -1;
    return (raw >> 3) * 4;
}
