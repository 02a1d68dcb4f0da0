/* The V3 card: the V2 parts with the V3 profile, the NOR chip behind the
 * flash loader, and the scheduler's register block in controller 0's window. */
#include "gen3/hw_gen3.h"

#include "frame/hw_conf.h"
#include "frame/hw_log.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_gen2.h"
#include "gen2/hw_i2c.h"
#include "gen3/hw_sb.h"
#include "nor/hw_nor_chip.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

/* 196,608 bytes per slice and channel. */
constexpr unsigned sram_words_v3 = 196608 / 4;
// Alignments that refused() tests with a plain remainder, so a base of 0 passes as aligned.
constexpr uint64_t aq_align = 32 * 1024, eq_align = 64 * 1024, chunk_align = 4096;
constexpr uint32_t dbg_first = 0x60010, dbg_last = 0x60070, dbg_extra = 0x600f0;
// Registers 0x60010 to 0x60070 in steps of 0x10 are (0x60 / 0x10) + 1 = 7, and dbg_extra makes 8.
// The extra one takes the last index, 7.
constexpr unsigned dbg_regs = (dbg_last - dbg_first) / 0x10 + 2;
constexpr uint8_t cpld_v3 = 5;

/* The queue registers, the doorbell and the engine's counters are the
 * superbuffer engine's (hw_sb.h); the rest is kept here. */
struct regs {
    hw_card *card = nullptr;
    // Null until hw_gen3_card_create has attached the engine, and for good if that failed. While
    // it is null the engine's registers read 0 and writes to them are dropped.
    hw_sb *sb = nullptr;
    // Guards the values kept here; the engine has a mutex of its own. Calls into the engine are
    // made with this lock released, so the two never nest.
    mutable std::mutex lock;
    uint64_t beacon = 0;                /* retained: outlives a stop and a reboot */
    uint64_t dbg_cfg = 0;
    // What the dbg-reg knob set, by the index is_dbg gives. For the offsets the engine owns this
    // copy only feeds dbg_show: reads of those go to the engine.
    uint64_t dbg[dbg_regs] = {};
    // Has no read handler in block_regs, so the host cannot read it back; hw_gen3_reg can.
    uint64_t power_credit = 0;
};

/* Everything but the beacon, which a power cycle clears itself. */
void power_on(regs *r)
{
    // The caller holds r->lock. The debug values go as well, and sb_power drops the engine's
    // overrides in the same way.
    r->dbg_cfg = 0;
    memset(r->dbg, 0, sizeof(r->dbg));
    r->power_credit = 0;
}

bool is_dbg(uint32_t off, unsigned *i)
{
    // The remainder test keeps out offsets between two registers: 0x60030 gives index 2, 0x60038
    // is refused.
    if (off >= dbg_first && off <= dbg_last && (off - dbg_first) % 0x10 == 0) {
        *i = (off - dbg_first) / 0x10;
        return true;
    }
    if (off == dbg_extra) {
        *i = dbg_regs - 1;
        return true;
    }
    return false;
}

unsigned width_of(uint32_t off)
{
    // Anything not named here counts as 8 bytes wide, the chunk bases and debug registers
    // included, so a new 32-bit register has to be added to this list.
    return off == hw_gen3_fw_control || off == hw_gen3_beacon || off == hw_gen3_power_credit ? 4 : 8;
}

bool width_ok(regs *r, const char *what, uint32_t off, unsigned width)
{
    if (width == width_of(off))
        return true;
    hw_hard_error(r->card, "register block %s of %u bytes at 0x%x: the register is %u bytes wide", what, width, off,
                  width_of(off));
    return false;
}

/* A register's value as it stands; r->lock held (the engine takes its own). */
uint64_t value_of(const regs *r, uint32_t off)
{
    unsigned i;
    // The engine is asked first because four debug offsets belong to both sides: its live counter,
    // or the override set on it, must win over r->dbg.
    if (hw_sb_owns(off))
        return r->sb ? hw_sb_reg_read(r->sb, off) : 0;
    if (is_dbg(off, &i))
        return r->dbg[i];
    switch (off) {
    case hw_gen3_beacon: return r->beacon;
    case hw_gen3_dbg_cfg: return r->dbg_cfg;
    case hw_gen3_power_credit: return r->power_credit;
    default: return 0;
    }
}

/* Only readable registers get here: the frame refuses the others. */
uint64_t reg_read(hw_card *, void *ctx, uint32_t off, unsigned width)
{
    regs *r = static_cast<regs *>(ctx);
    // A wrong width reads as all ones, after width_ok has raised the hard error.
    if (!width_ok(r, "read", off, width))
        return ~0ULL;
    // Taken before r->lock: the engine does its own locking.
    if (hw_sb_owns(off))
        return value_of(r, off);
    std::lock_guard<std::mutex> g(r->lock);
    return value_of(r, off);
}

/* A value the register cannot take: the reason, or null. */
const char *refused(uint32_t off, uint64_t v)
{
    // A base of 0x10000 passes, 0x9000 leaves a remainder of 0x1000 and is refused.
    if (off == hw_gen3_aq_base && v % aq_align)
        return "an attention-queue base not 32 KB aligned";
    if (off == hw_gen3_eq_base && v % eq_align)
        return "an error-queue base not 64 KB aligned";
    // Indexes count entries, not bytes: 2047 is the last one the attention queue takes, 511 the
    // last of the error queue.
    if (off == hw_gen3_aq_head && v >= hw_gen3_aq_entries)
        return "an attention-queue head past its 2048 entries";
    if ((off == hw_gen3_eq_head || off == hw_gen3_eq_tail) && v >= hw_gen3_eq_entries)
        return "an error-queue index past its 512 entries";
    // The window is 8 * 64 = 512 bytes, 0x2000 up to but not including 0x2200.
    if (off >= hw_gen3_chunk_base && off < hw_gen3_chunk_base + 8 * hw_gen3_chunks && v % chunk_align)
        return "a chunk base not 4 KB aligned";
    return nullptr;
}

void reg_write(hw_card *, void *ctx, uint32_t off, unsigned width, uint64_t v)
{
    regs *r = static_cast<regs *>(ctx);
    if (!width_ok(r, "write", off, width))
        return;
    // Checked before any store, so a refused value leaves the register as it was, and the engine
    // never sees it.
    if (const char *why = refused(off, v)) {
        hw_hard_error(r->card, "register block write 0x%llx at 0x%x: %s", (unsigned long long)v, off, why);
        return;
    }
    if (hw_sb_owns(off)) {
        /* Outside the lock: the engine may raise MSI, whose handler writes back. */
        if (r->sb)
            hw_sb_reg_write(r->sb, off, v);
        return;
    }
    std::lock_guard<std::mutex> g(r->lock);
    // The registers the engine owns have left above, so three plain stores remain.
    switch (off) {
    case hw_gen3_beacon: r->beacon = v; break;
    case hw_gen3_dbg_cfg: r->dbg_cfg = v; break;
    case hw_gen3_power_credit: r->power_credit = v; break;
    default: break;
    }
}

/* Null handlers: the frame refuses that direction. */
const hw_reg_desc block_regs[] = {
    {hw_gen3_fw_control, 4, reg_read, reg_write},
    {hw_gen3_eoi, 8, nullptr, reg_write},
    {hw_gen3_aq_base, 8, nullptr, reg_write},
    {hw_gen3_eq_base, 8, nullptr, reg_write},
    {hw_gen3_aq_head, 8, reg_read, reg_write},
    {hw_gen3_aq_tail, 8, reg_read, nullptr},
    {hw_gen3_eq_head, 8, reg_read, reg_write},
    {hw_gen3_eq_tail, 8, reg_read, reg_write},
    {hw_gen3_chunk_base, 8 * hw_gen3_chunks, nullptr, reg_write},
    {hw_gen3_beacon, 4, reg_read, reg_write},
    {hw_gen3_doorbell, 8, reg_read, reg_write},
    {hw_gen3_dbg_cfg, 8, reg_read, reg_write},
    {0x60010, 8, reg_read, nullptr},
    {0x60020, 8, reg_read, nullptr},
    {0x60030, 8, reg_read, nullptr},
    {0x60040, 8, reg_read, nullptr},
    {0x60050, 8, reg_read, nullptr},
    {0x60060, 8, reg_read, nullptr},
    {0x60070, 8, reg_read, nullptr},
    {dbg_extra, 8, reg_read, nullptr},
    {hw_gen3_power_credit, 4, nullptr, reg_write},
};

/* dbg-reg OFF VALUE: the raw value a read-only debug register reads. */
int dbg_set(hw_card *, void *ctx, const std::vector<std::string> &args, std::string *err)
{
    regs *r = static_cast<regs *>(ctx);
    uint64_t off, v;
    unsigned i;
    // The argument count is tested first because the later terms index args. The 32-bit limit on
    // the offset means the cast to uint32_t loses nothing.
    if (args.size() != 2 || !hw_parse_num(args[0], 0xFFFFFFFF, &off) || !is_dbg((uint32_t)off, &i) ||
        !hw_parse_num(args[1], ~0ULL, &v)) {
        *err = "takes a debug register (0x60010-0x60070 in steps of 0x10, or 0x600f0) and a value";
        return -EINVAL;
    }
    // The engine's four counters must be overridden there, since reads of them never look at
    // r->dbg. The value is still stored below so that dbg_show lists it.
    if (r->sb && hw_sb_owns((uint32_t)off))
        hw_sb_counter_override(r->sb, (uint32_t)off, true, v);
    std::lock_guard<std::mutex> g(r->lock);
    r->dbg[i] = v;
    return 0;
}

void dbg_clear(hw_card *, void *ctx)
{
    regs *r = static_cast<regs *>(ctx);
    for (unsigned i = 0; i < dbg_regs; i++) {
        // The inverse of is_dbg: index 0 is 0x60010, 6 is 0x60070, and the last, 7, is 0x600f0.
        // Lifting an override lets the counter's own count show again; it went on counting
        // underneath.
        const uint32_t off = i + 1 < dbg_regs ? dbg_first + 0x10 * i : dbg_extra;
        if (r->sb && hw_sb_owns(off))
            hw_sb_counter_override(r->sb, off, false, 0);
    }
    std::lock_guard<std::mutex> g(r->lock);
    memset(r->dbg, 0, sizeof(r->dbg));
}

std::string dbg_show(hw_card *, void *ctx)
{
    regs *r = static_cast<regs *>(ctx);
    std::lock_guard<std::mutex> g(r->lock);
    std::string s;
    // The longest item is a space, 0x600f0, "=0x" and 16 digits: 27 characters and the terminator.
    char b[48];
    // Registers whose stored value is 0 are left out, and a list with nothing in it reads "none".
    for (unsigned i = 0; i < dbg_regs; i++)
        if (r->dbg[i]) {
            snprintf(b, sizeof(b), "%s0x%x=0x%llx", s.empty() ? "" : " ",
                     i + 1 < dbg_regs ? dbg_first + 0x10 * i : dbg_extra, (unsigned long long)r->dbg[i]);
            s += b;
        }
    return s.empty() ? "none" : s;
}

const hw_knob_desc dbg_knob = {"dbg-reg", "OFF VALUE", dbg_set, dbg_clear, dbg_show};

void part_power(hw_card *, void *ctx, bool on)
{
    regs *r = static_cast<regs *>(ctx);
    std::lock_guard<std::mutex> g(r->lock);
    // Power going off changes nothing here; the values are cleared when it comes back.
    if (on) {
        /* A power cycle: the beacon goes too. */
        r->beacon = 0;
        power_on(r);
    }
}

void part_destroy(void *ctx)
{
    // The regs was handed to hw_part_add in attach_regs; from then on this handler is what frees
    // it.
    delete static_cast<regs *>(ctx);
}

const hw_part_desc regs_part = {"gen3regs", part_power, part_destroy};

regs *regs_of(const hw_card *card)
{
    // Finds the part by its name, so the string must match the one in regs_part. The accessors
    // below test the result for null.
    return static_cast<regs *>(hw_part_find(card, "gen3regs"));
}

regs *attach_regs(hw_card *card)
{
    regs *r = new regs;
    r->card = card;
    int rc = hw_part_add(card, &regs_part, r);
    // The part was not added, so its destroy handler will not free r and it is freed here.
    if (rc) {
        delete r;
        hw_hard_error(card, "cannot attach the register block: %s", strerror(-rc));
        return nullptr;
    }
    rc = hw_mmio_register(card, 0, block_regs, sizeof(block_regs) / sizeof(block_regs[0]), r);
    // A failed mapping is reported, but r is still returned: the part already owns it.
    if (rc)
        hw_hard_error(card, "cannot map the register block: %s", strerror(-rc));
    hw_knob_register(card, &dbg_knob, r);
    // The address of the beacon itself is handed over, so the regs must stay where it was
    // allocated for as long as the card uses it.
    hw_retain(card, "ctrl0.beacon", true, &r->beacon, 0);
    return r;
}

} // namespace

hw_card *hw_gen3_card_create(const hw_conf &conf, hw_start start,
                             const std::vector<std::pair<std::string, uint64_t>> &saved, int nor_fd)
{
    // Expects a conf whose device is known. One of another generation still gives a card back,
    // with a hard error on it and none of the V3 parts attached.
    const hw_device *d = hw_gen2_find_device(conf.device);
    hw_card_desc desc = hw_gen2_card_desc(conf, start, saved);
    hw_card *card = hw_card_create(desc);
    if (d->gen != HW_GEN_V3) {
        hw_hard_error(card, "device 0x%x is no V3 card", conf.device);
        return card;
    }
    regs *r = attach_regs(card);
    hw_nor_chip *chip = hw_gen2_attach_nor(card, conf, nor_fd);
    // Without a chip there is nothing to give the CPLD value to; the rest of the card is built all
    // the same.
    if (chip)
        hw_nor_chip_set_cpld(chip, cpld_v3);
    hw_i2c_attach(card, d, conf);
    hw_ctrl_profile profile{false, sram_words_v3, false};
    hw_ctrl_attach(card, d, conf, profile);
    /* After the controllers, so that it stops before they go. */
    if (r)
        r->sb = hw_sb_attach(card, conf, d->slices);
    return card;
}

uint64_t hw_gen3_reg(const hw_card *card, uint32_t off)
{
    // Unlike reg_read this has no width or direction check, so it also shows registers the host
    // can only write, such as the queue bases.
    regs *r = regs_of(card);
    if (!r)
        return 0;
    if (hw_sb_owns(off))
        return value_of(r, off);
    std::lock_guard<std::mutex> g(r->lock);
    return value_of(r, off);
}

std::vector<uint64_t> hw_gen3_doorbells(const hw_card *card)
{
    regs *r = regs_of(card);
    // A card without the register block or the engine gives an empty list, the same as one whose
    // doorbell was never rung.
    if (!r || !r->sb)
        return {};
    return hw_sb_doorbells(r->sb);
}

uint64_t hw_gen3_eoi_writes(const hw_card *card)
{
    regs *r = regs_of(card);
    if (!r || !r->sb)
        return 0;
    return hw_sb_eoi_writes(r->sb);
}

/* ---- Factory seeding --------------------------------------------------------------- */

namespace {

/* The manufacturing (OTP) record, version 5: copyright at 2, top assembly
 * part number, serial and date at 67, 84, 101, base board part number,
 * serial and date at 110, 127, 144, daughter-board serial at 170 (none),
 * calibration at 196, package byte at 207, CRC at 1236. */
std::vector<uint8_t> otp_record(const hw_conf &conf)
{
    // Zero filled, so the daughter-board serial at 170 and the gaps between fields read 0 without
    // being written.
    std::vector<uint8_t> r(hw_gen3_otp_bytes, 0);
    char part[17];
    // Device 0x50 gives "ZTC-0050-A", 10 characters of the 16 that fit.
    snprintf(part, sizeof(part), "ZTC-%04X-A", conf.device);
    hw_seed_put16(&r[0], 5);
    hw_seed_put_text(&r[2], 65, "Copyright (c) ZTC model, for testing only", 0);
    hw_seed_put_text(&r[67], 17, part, 0);
    hw_seed_put_text(&r[84], 17, conf.serial, 0);
    hw_seed_put_text(&r[101], 9, "20260101", 0);
    hw_seed_put_text(&r[110], 17, part, 0);
    hw_seed_put_text(&r[127], 17, conf.serial, 0);
    hw_seed_put_text(&r[144], 9, "20260101", 0);
    hw_seed_put16(&r[196], 0);
    r[207] = 0;
    // Must stay last: the CRC covers all 1240 bytes with its own field, 1236 to 1239, still 0. A
    // field changed after this no longer matches it.
    hw_seed_put32(&r[1236], hw_gen2_crc32(0, r.data(), r.size()));
    return r;
}

/* The OEM identity record, version 2. */
std::vector<uint8_t> oem_record(const hw_conf &conf)
{
    // The fields abut and fill the record exactly: the serial at 150 takes 16 bytes, and the 4
    // bytes at 166 end at 170. Text is padded with spaces here, with zeros in the OTP record.
    std::vector<uint8_t> r(hw_gen3_oem_bytes, 0);
    char product[17];
    snprintf(product, sizeof(product), "MODEL-%04X", conf.device);
    hw_seed_put16(&r[0], 2);
    hw_seed_put_text(&r[2], 8, "ZTC", ' ');
    hw_seed_put_text(&r[10], 16, product, ' ');
    hw_seed_put_text(&r[26], 8, "1.0", ' ');
    hw_seed_put_text(&r[34], 20, "model card", ' ');
    hw_seed_put_text(&r[54], 64, "Copyright (c) ZTC model, for testing only", ' ');
    hw_seed_put_text(&r[118], 32, "ZTC model flash card", ' ');
    hw_seed_put_text(&r[150], 16, conf.serial, ' ');
    hw_seed_put32(&r[166], 0);
    return r;
}

} // namespace

int hw_gen3_nor_seed(const hw_conf &conf, hw_nor_img *img)
{
    const hw_device *d = hw_gen2_find_device(conf.device);
    // Refused before the erase, so a wrong conf leaves the image untouched.
    if (!d || d->gen != HW_GEN_V3)
        return -EINVAL;
    // The whole image is erased first, since NOR programming can only clear bits. The first step
    // that fails stops the rest and its code is returned; what was programmed by then stays.
    int rc = hw_nor_erase(img, 0, img->size);
    std::vector<uint8_t> otp = otp_record(conf), oem = oem_record(conf), dieid = hw_gen2_dieid_records(conf);
    if (!rc)
        rc = hw_nor_program(img, hw_gen3_serial_info, otp.data(), otp.size());
    if (!rc)
        rc = hw_nor_program(img, hw_gen3_oem, oem.data(), oem.size());
    if (!rc)
        rc = hw_nor_program(img, hw_gen3_dieid, dieid.data(), dieid.size());
    return rc;
}
