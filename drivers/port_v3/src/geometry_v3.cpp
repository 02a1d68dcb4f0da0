/* Geometry discovery and flash configuration of a third-generation
 * controller. */
#include "geometry_v3.h"

#include "port/src/cardinfo.h"

/* RTL revisions below this one lack the newer capabilities' support. */
#define CAP_RTL_MIN 59194

void set_capability_mask(struct nand_st *st, struct nand_fc *fc)
{
    if (st->device == 0x50 || st->device == 0x41 || fc->rtl_rev < CAP_RTL_MIN) {
        st->cap_mask |= 0x700;
        st->cap_level = 2;
    } else {
        st->cap_level = 1;
    }
    /* Nothing else on the card says these: the device id does, as on the
     * second generation. */
    if (st->device == 0x50) {
        st->card_type = 1;
        st->i2c_version = 2;
        st->gen3_flash_config = 1;
        st->sensor_variant = st->rev_e ? 1 : 0;
    }
}

s32 bch_24 = 1;
s32 read_retry_type = 2;
s32 enable_randomiser = 0;

#define CAP_ECC32 (1u << 10)

static u32 log2_u32(u32 v)
{
    return v ? 31u - (u32)__builtin_clz(v) : 0;
}

u32 init_get_ecc_level(struct nand_fc *fc)
{
    if (fc->card->cap_mask & CAP_ECC32)
        return 32;
    return fc->part_row->ecc_level;
}

u32 init_compute_ecc_bits(struct nand_fc *fc)
{
    switch (init_get_ecc_level(fc)) {
    case 7: return 12;
    case 8: return 13;
    case 14: return 23;
    case 15: return 25;
    case 16: return 26;
    case 17: return 28;
    case 18: return 30;
    case 24: return 39;
    case 32: return 52;
    default: return 0;
    }
}

void init_compute_ecc_rows(struct nand_fc *fc)
{
    u32 page = fc->part_row->page_size;

    switch (init_get_ecc_level(fc)) {
    case 8:
        fc->ecc_row_size = 13, fc->ecc_rows = (u8)(page / 512);
        break;
    case 16:
        fc->ecc_row_size = 26, fc->ecc_rows = (u8)(page / 512);
        break;
    case 24:
        fc->ecc_row_size = 40, fc->ecc_rows = page == 16384 ? 30 : 15;
        break;
    case 32:
        fc->ecc_row_size = 52, fc->ecc_rows = page == 16384 ? 30 : 15;
        break;
    default:
        break;
    }
}

u32 init_get_bch_threshold(struct nand_fc *fc)
{
    if (fc->card->cap_mask & CAP_ECC32)
        return 32;
    return fc->part_row->bch_threshold;
}

u32 init_compute_flash_config(struct nand_fc *fc, u32 page_size, u64 chan_gbits, u32 planes, u32 ecc_bits,
                              u32 sector_size)
{
    (void)sector_size;
    u32 w = 0x21000000 | ((ecc_bits << 7) & 0x1f80) | ((log2_u32(page_size) + 9) & 3);

    switch (chan_gbits) {
    case 128: w |= 0x14; break;
    case 256: w |= 0x18; break;
    case 512: w |= 0x1c; break;
    case 1024: w |= 0x10; break;
    default: w |= 0x1c; break;
    }
    w |= (log2_u32(planes) << 5) & 0x60;
    switch (fc->part_row ? fc->part_row->dbid : 0) {
    case 0x07000000: w |= 0x2000000; break;
    case 0x11000000: w |= 0x20000; break;
    case 0x10000000: w |= 0x10000; break;
    default: break;
    }
    return w;
}
