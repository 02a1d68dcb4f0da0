/* V1 and V2 cards as PCI functions: ids, BARs and the image geometry. */
#include "gen2/hw_gen2.h"

#include "frame/hw_conf.h"
#include "frame/hw_log.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_crc.h"
#include "gen2/hw_i2c.h"
#include "nor/hw_nor_chip.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// Builds modelled PCI cards from a configuration and makes the NOR contents a new card starts
// with. The device row found by id, together with the NAND part, supplies the fixed numbers behind
// the geometry, the BARs and the record layouts. Card creation goes from the description to the
// card object, then the NOR chip, the I2C part and the controllers. Factory seeding needs no card
// and works on a NOR image: the identity records go in first, after a full erase, and bad-block
// marks are added afterwards. The functions share no mutable state, just this constant table.
static const hw_device devices[] = {
    /* id   gen        part              slices ch ctrl subsys  speed width region2 rev scan_status */
    {0x31, HW_GEN_V1, "intel-mlc-2tb",  16, 4, 1, 0x35, 1, 8, true,  1, false},
    {0x40, HW_GEN_V2, "intel-mlc-v2",   12, 4, 2, 0x40, 2, 8, false, 1, false},
    {0x41, HW_GEN_V2, "intel-mlc-20nm", 12, 4, 2, 0x41, 2, 8, false, 1, true},
    {0x42, HW_GEN_V2, "intel-mlc-v2",   12, 3, 2, 0x42, 2, 8, false, 1, false},
    {0x43, HW_GEN_V2, "intel-mlc-20nm", 12, 4, 2, 0x43, 2, 8, false, 1, true},
    {0x50, HW_GEN_V3, "ztc-mlc-g3",     12, 4, 2, 0x50, 2, 8, false, 0, false},
};

const hw_device *hw_gen2_find_device(uint16_t id)
{
    for (const hw_device &d : devices)
        if (d.id == id)
            return &d;
    return nullptr;
}

// Both lookups are used unchecked, so conf must name a device in the table and a known part, and
// its controller count must not be zero. The card's slices are split by that count: a 0x40 card
// with two controllers gets 12 / 2 = 6 slices on each.
hw_nand_geometry hw_gen2_geometry(const hw_conf &conf)
{
    const hw_device *d = hw_gen2_find_device(conf.device);
    const hw_nand_part *p = hw_nand_find_part(conf.part.c_str());
    hw_nand_geometry g;
    g.controllers = conf.controllers;
    g.slices_per_controller = d->slices / conf.controllers;
    g.channels = d->channels;
    g.subchannels = hw_nand_subchannels;
    g.pages_per_die = p->schan_bytes / p->page_size;
    g.page_size = p->page_size;
    g.spare_size = hw_nand_spare_bytes;
    return g;
}

uint64_t hw_gen2_nor_bytes(const hw_conf &conf)
{
    return hw_gen2_find_device(conf.device)->gen == HW_GEN_V1 ? hw_gen2_nor_bytes_v1 : hw_gen2_nor_bytes_v2;
}

hw_card_desc hw_gen2_card_desc(const hw_conf &conf, hw_start start,
                               const std::vector<std::pair<std::string, uint64_t>> &saved)
{
    const hw_device *d = hw_gen2_find_device(conf.device);
    hw_card_desc desc{};
    desc.name = conf.serial;
    desc.vendor = conf.vendor;
    desc.device = conf.device;
    desc.subsystem_vendor = conf.subsystem_vendor;
    desc.subsystem_device = conf.subsystem_device;
    desc.revision = conf.revision;
    desc.class_code = 0x018000;         /* mass storage, other */
    // BAR0 holds one 1 MiB window per controller back to back, so two controllers make it 2 MiB.
    desc.bar[0] = {hw_gen2_window_bytes * conf.controllers, conf.bar0_io, false, conf.bar0_start};
    if (d->region2)
        desc.bar[2] = {hw_gen2_region2_bytes, false, conf.region2_prefetch, conf.region2_start};
    desc.msi = conf.msi;
    desc.link_speed = conf.link_speed;
    desc.link_width = conf.link_width;
    desc.start = start;
    desc.saved = saved;
    return desc;
}

hw_nor_chip *hw_gen2_attach_nor(hw_card *card, const hw_conf &conf, int nor_fd)
{
    uint64_t nor_bytes = hw_gen2_nor_bytes(conf);
    // Ownership of the descriptor follows this flag. A descriptor made here is closed on each
    // failure path below, or handed on with the chip; one passed in by the caller is left open
    // whatever happens.
    bool own = nor_fd < 0;
    if (own) {
        /* Sparse: an erased image costs nothing. */
        nor_fd = memfd_create("nor.img", MFD_CLOEXEC);
        if (nor_fd < 0 || ftruncate(nor_fd, (off_t)nor_bytes) != 0) {
            hw_hard_error(card, "cannot make an in-memory NOR image: %s", strerror(errno));
            if (nor_fd >= 0)
                close(nor_fd);
            return nullptr;
        }
    }
    hw_nor_img img;
    int rc = hw_nor_img_attach(&img, nor_fd, nor_bytes);
    if (rc) {
        hw_hard_error(card, "NOR image of the wrong size: %s", strerror(-rc));
        if (own)
            close(nor_fd);
        return nullptr;
    }
    // The flag tells the chip whether the descriptor is its own. When no chip comes back nobody
    // else holds the in-memory image, so it is closed here.
    hw_nor_chip *chip = hw_nor_chip_attach(card, hw_gen2_find_device(conf.device)->gen, img, own);
    if (!chip && own)
        close(nor_fd);
    return chip;
}

hw_card *hw_gen2_card_create(const hw_conf &conf, hw_start start,
                             const std::vector<std::pair<std::string, uint64_t>> &saved, int nor_fd)
{
    const hw_device *d = hw_gen2_find_device(conf.device);
    hw_card *card = hw_card_create(hw_gen2_card_desc(conf, start, saved));
    // The refused card is still returned, not null: the caller learns of the refusal from the hard
    // error on the card, which has no parts attached at this point.
    if (d->gen == HW_GEN_V3) {
        hw_hard_error(card, "device 0x%x is no V1 or V2 card", conf.device);
        return card;
    }
    // A null chip does not stop the build. The failure is already reported as a hard error, and
    // the remaining parts are attached all the same.
    hw_nor_chip *chip = hw_gen2_attach_nor(card, conf, nor_fd);
    /* Only 0x43 boards carry a CPLD that reports itself. */
    if (chip && d->id == 0x43)
        hw_nor_chip_set_cpld(chip, 4);
    /* The I2C part first: the controllers fill only the gaps it leaves. */
    hw_i2c_attach(card, d, conf);
    hw_ctrl_attach(card, d, conf, hw_ctrl_profile_of(d));
    return card;
}

/* ---- Factory seeding --------------------------------------------------------------- */

/* CRC-32 (reflected 0xEDB88320), seed taken as it is and the result not
 * inverted: a cross-check of the driver's own. */
uint32_t hw_gen2_crc32(uint32_t crc, const void *data, size_t len)
{
    return hw_crc_reflected<uint32_t, 0xEDB88320u>::run(crc, data, len);
}

void hw_seed_put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void hw_seed_put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// Text longer than the field is cut at width, and text that fills it exactly gets no terminator,
// so a reader has to go by the field width.
void hw_seed_put_text(uint8_t *p, size_t width, const std::string &s, uint8_t fill)
{
    memset(p, fill, width);
    memcpy(p, s.data(), s.size() < width ? s.size() : width);
}

namespace {

constexpr uint64_t v2_serial_info = 0x18000, v2_oem = v2_serial_info + 0x7000, v2_dieid = 0x10000;
constexpr uint64_t v1_serial_info = 0x7F0000, v1_dieid = (8ULL << 20) + 0x7F4000;
/* The "bb" partitions (V1: in the software bank). */
constexpr uint64_t v2_bb = 0x200000, v2_bb_bytes = 0x600000, v1_bb = (8ULL << 20) + 0x500000, v1_bb_bytes = 0x200000;

std::string board_type(uint16_t device)
{
    char b[17];
    snprintf(b, sizeof(b), "MODEL-%04X", device);
    return b;
}

/* The manufacturing (OTP) record, version 4. */
std::vector<uint8_t> otp_record(const hw_conf &conf)
{
    std::vector<uint8_t> r(hw_gen2_otp_bytes, 0);
    hw_seed_put16(&r[0], 4);
    hw_seed_put_text(&r[2], 16, board_type(conf.device), 0);
    hw_seed_put_text(&r[18], 64, "ZTC model factory", 0);
    hw_seed_put_text(&r[82], 16, conf.serial, 0);
    hw_seed_put16(&r[98], 0x0F34);                  /* 2014-03-15 */
    hw_seed_put_text(&r[100], 64, "Copyright (c) ZTC model, for testing only", 0);
    hw_seed_put16(&r[344], 0);                      /* temperature calibration */
    // The CRC runs over the whole 376-byte record while its own four bytes are still zero, so a
    // check has to zero bytes 164-167 first. It must stay the last write: a field set after it
    // would not be covered.
    hw_seed_put32(&r[164], hw_gen2_crc32(0, r.data(), r.size()));
    return r;
}

/* The OEM identity record, version 3 (V2 cards). */
std::vector<uint8_t> oem_record(const hw_conf &conf)
{
    std::vector<uint8_t> r(hw_gen2_oem_bytes, 0);
    hw_seed_put16(&r[0], 3);
    hw_seed_put_text(&r[2], 8, "ZTC", ' ');
    hw_seed_put_text(&r[10], 16, board_type(conf.device), ' ');
    hw_seed_put_text(&r[26], 8, "1.0", ' ');
    hw_seed_put_text(&r[34], 20, "model card", ' ');
    hw_seed_put_text(&r[54], 64, "Copyright (c) ZTC model, for testing only", ' ');
    hw_seed_put_text(&r[118], 32, "ZTC model flash card", ' ');
    hw_seed_put_text(&r[150], 16, conf.serial, ' ');
    hw_seed_put32(&r[166], 0);                      /* OUI24 */
    // Unlike the OTP record, the CRC here sits at the end and covers just the 170 bytes before it,
    // so no field has to be zeroed for a check.
    hw_seed_put32(&r[170], hw_gen2_crc32(0, r.data(), 170));
    return r;
}

} // namespace

/* 512 bytes per card slice, 32 per die: the ID half, its complement, zeros. */
std::vector<uint8_t> hw_gen2_dieid_records(const hw_conf &conf)
{
    const hw_device *d = hw_gen2_find_device(conf.device);
    const hw_nand_part *p = hw_nand_find_part(conf.part.c_str());
    std::vector<uint8_t> r((size_t)d->slices * 512, 0);
    unsigned len = p ? p->die_id_len : 0, half = len / 2;
    unsigned per_ctrl = d->slices / conf.controllers;
    for (unsigned ctrl = 0; ctrl < conf.controllers; ctrl++)
        for (unsigned s = 0; s < per_ctrl; s++)
            for (unsigned c = 0; c < d->channels; c++)
                for (unsigned k = 0; k < hw_nand_subchannels; k++) {
                    // The stride is fixed at 16 die places per slice, four per channel, whatever
                    // the device has. With six slices per controller, controller 1, slice 2,
                    // channel 3, subchannel 0 is place (8 * 16 + 12) = 140, at byte 4480. On a
                    // three-channel 0x42 card the last 128 bytes of each slice's 512 stay zero.
                    uint8_t *die = &r[((size_t)(ctrl * per_ctrl + s) * 16 + c * 4 + k) * 32];
                    hw_nand_die_id(conf.serial.c_str(), ctrl, s, c, k, die, half);
                    for (unsigned j = 0; j < half; j++)
                        die[half + j] = (uint8_t)~die[j];
                }
    return r;
}

int hw_gen2_nor_factory_bad(const hw_conf &conf, hw_nor_img *img, const std::vector<hw_factory_bad> &bad)
{
    const hw_device *d = hw_gen2_find_device(conf.device);
    const hw_nand_part *p = hw_nand_find_part(conf.part.c_str());
    if (!d || d->gen == HW_GEN_V3 || !p || !conf.controllers)
        return -EINVAL;
    /* The record counts every block of the part, backed or not. */
    const uint64_t ebs = hw_nand_blocks_per_schan(p), per_ctrl = d->slices / conf.controllers;
    const uint64_t base = d->gen == HW_GEN_V2 ? v2_bb : v1_bb, room = d->gen == HW_GEN_V2 ? v2_bb_bytes : v1_bb_bytes;
    for (const hw_factory_bad &b : bad) {
        // Entries are checked as they are applied, not up front, so a bad one ends the call with
        // the marks before it already in the image.
        if (b.ctrl >= conf.controllers || b.slice >= per_ctrl || b.chan >= d->channels ||
            b.schan >= hw_nand_subchannels || b.block >= ebs)
            return -EINVAL;
        const uint64_t slice = b.ctrl * per_ctrl + b.slice;
        // The block number varies fastest and the card-wide slice slowest. Two indexes share a
        // byte, so the room check and the image offset both use idx / 2.
        const uint64_t idx = ((slice * d->channels + b.chan) * hw_nand_subchannels + b.schan) * ebs + b.block;
        if (idx / 2 >= room)
            return -EINVAL;
        uint8_t v = 0;
        int rc = hw_nor_read(img, base + idx / 2, &v, 1);
        if (rc)
            return rc;
        // The byte is read first so that the neighbour's nibble survives. On an erased byte 0xFF
        // an even index gives 0xF5 and an odd one 0x5F; marking both gives 0x55. A repeated entry
        // computes the same byte again.
        const unsigned sh = 4 * (idx % 2);
        v = (uint8_t)((v & ~(0xFu << sh)) | (5u << sh));
        rc = hw_nor_program(img, base + idx / 2, &v, 1);
        if (rc)
            return rc;
    }
    return 0;
}

int hw_gen2_nor_seed(const hw_conf &conf, hw_nor_img *img)
{
    const hw_device *d = hw_gen2_find_device(conf.device);
    if (!d || d->gen == HW_GEN_V3)
        return -EINVAL;
    bool v2 = d->gen == HW_GEN_V2;
    // The erase covers the whole image, including the bad-block partition, so factory marks have
    // to be added after this call. From here on the first failure is kept in rc and skips the
    // remaining writes.
    int rc = hw_nor_erase(img, 0, img->size);
    std::vector<uint8_t> otp = otp_record(conf), dieid = hw_gen2_dieid_records(conf);
    if (!rc)
        rc = hw_nor_program(img, v2 ? v2_serial_info : v1_serial_info, otp.data(), otp.size());
    if (!rc && v2) {
        std::vector<uint8_t> oem = oem_record(conf);
        rc = hw_nor_program(img, v2_oem, oem.data(), oem.size());
    }
    if (!rc)
        rc = hw_nor_program(img, v2 ? v2_dieid : v1_dieid, dieid.data(), dieid.size());
    return rc;
}
