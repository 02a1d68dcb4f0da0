/* The card's sensors and the data-path-protection CRC-16. */
#include "port/src/io/gw_list.h"

#include "port/src/card/card_types.h"
#include "port/src/regs/chipregs.h"
#include "port/src/board/i2c.h"
#include "port/src/regs/nand_regs.h"
#include "diagnostic/pxmdebug.h"
#include "kplat/seq.h"

/* ---- Sensors ------------------------------------------------------------ */

#define KELVIN_OFFSET 273
#define TMP_FLAG_DO 0x1
#define TMP_FLAG_PVLD 0x2
#define TMP_MEDIAN_READS 20
#define TMP_MEDIAN_GOOD 5

static int temp_last_raw_slot(u32 reg)
{
    switch (reg) {
    case 9: return 0;
    case 10: return 1;
    case 8: return 2;
    case 11: return 3;
    default: return 4;
    }
}

/* Degrees C of a result register: 13-bit two's complement in bits 15-3,
 * 1/16 degree per unit, rounded by +8 and truncated toward zero. */
static s32 tmp_raw_to_degrees(u16 raw)
{
    s32 v = (raw >> 3) & 0x1FFF;
    if (v & 0x1000)
        v -= 0x2000;
    return (v + 8) / 16;
}

/* Counts the reading's faults; true when it is usable at all. */
static bool tmp_reading_good(struct nand_st *st, u16 raw)
{
    s32 deg = tmp_raw_to_degrees(raw);
    bool good = true;

    if (raw & TMP_FLAG_DO) {
        st->temp_do_flags++;
        good = false;
    }
    if (raw & TMP_FLAG_PVLD) {
        st->temp_pvld_flags++;
        good = false;
    }
    if (deg < 10 || deg > 100) {
        st->temp_out_of_range++;
        good = false;
    }
    return good;
}

static s32 tmp51x_temperature_read(struct nand_fc *fc, u32 reg)
{
    struct nand_st *st = fc->card;
    struct nand_fc *fc0 = &st->fc[0];
    u16 raw = 0;

    if (!st->sensors_ok)
        return KELVIN_OFFSET;
    st->temp_readings++;
    if (nemi_i2c_reg_read(fc0, reg, &raw)) {
        st->temp_read_failures++;
        return -1;
    }
    st->temp_last_raw[temp_last_raw_slot(reg)] = raw;
    s32 kelvin = tmp_raw_to_degrees(raw) + KELVIN_OFFSET;
    /* 85 degrees C and above is believed only when five readings agree. */
    if (tmp_reading_good(st, raw) && kelvin <= 357)
        return kelvin;

    s32 good[TMP_MEDIAN_GOOD];
    int n = 0;
    for (int i = 0; i < TMP_MEDIAN_READS && n < TMP_MEDIAN_GOOD; i++) {
        st->temp_readings++;
        if (nemi_i2c_reg_read(fc0, reg, &raw))
            return -1;
        if (!tmp_reading_good(st, raw))
            continue;
        s32 k = tmp_raw_to_degrees(raw) + KELVIN_OFFSET;
        int j = n++;
        for (; j > 0 && good[j - 1] > k; j--)
            good[j] = good[j - 1];
        good[j] = k;
    }
    if (n < TMP_MEDIAN_GOOD) {
        st->temp_median_failures++;
        return -22;
    }
    return good[TMP_MEDIAN_GOOD / 2];
}

s32 fc_fpgatemperature_read_v2(struct nand_fc *fc)
{
    return tmp51x_temperature_read(fc, fc->index == 0 ? 9 : 10);
}

s32 fc_pcbtemperature_read_v2(struct nand_fc *fc)
{
    return tmp51x_temperature_read(fc, fc->index == 0 ? 8 : 11);
}

s32 gw_read_power_mW(struct nand_st *st)
{
    u32 n = gw_sampling_factor(st);
    u64 sum = 0;
    u16 raw;

    if (!st->sensors_ok)
        return 0;
    for (u32 i = 0; i < n; i++) {
        if (nemi_i2c_reg_read(&st->fc[0], 6, &raw))
            return -1;
        sum += st->rev_e ? raw * 26u / 10 : raw * 2u;
    }
    return (s32)((sum + n / 2) / n);
}

int gw_read_tmp51x_status_reg(struct nand_st *st, u16 *status)
{
    if (!st->sensors_ok)
        return 0;
    return nemi_i2c_reg_read(&st->fc[0], 2, status);
}

/* ---- Secondary endpoint, link ------------------------------------------- */

u32 gw_is_link_down(struct nand_st *st)
{
    u32 mask = 0;

    for (int i = 0; i < NAND_MAX_FC; i++)
        if ((st->fc_mask & (1u << i)) && fc_reg_read(&st->fc[i], FCR_operationqueueinsertionptr) == ~0ull)
            mask |= 1u << i;
    return mask;
}

/* ---- Data path protection ----------------------------------------------- */

u16 crc16Table[8][256];

void dpp_utils_init(void)
{
    for (u32 n = 0; n < 256; n++) {
        u16 c = (u16)n;
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? (u16)((c >> 1) ^ 0xA001) : (u16)(c >> 1);
        crc16Table[0][n] = c;
    }
    for (int k = 1; k < 8; k++)
        for (u32 n = 0; n < 256; n++) {
            u16 p = crc16Table[k - 1][n];
            crc16Table[k][n] = (u16)((p >> 8) ^ crc16Table[0][p & 0xFF]);
        }
}

u16 dpp_crc16(u16 crc, const void *buf, u64 len)
{
    const u8 *p = (const u8 *)buf;

    for (; len >= 8; len -= 8, p += 8) {
        crc ^= (u16)(p[0] | p[1] << 8);
        crc = crc16Table[7][crc & 0xFF] ^ crc16Table[6][crc >> 8] ^ crc16Table[5][p[2]] ^ crc16Table[4][p[3]] ^
              crc16Table[3][p[4]] ^ crc16Table[2][p[5]] ^ crc16Table[1][p[6]] ^ crc16Table[0][p[7]];
    }
    for (; len; len--, p++)
        crc = (u16)((crc >> 8) ^ crc16Table[0][(crc ^ *p) & 0xFF]);
    return crc;
}
