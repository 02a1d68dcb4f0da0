/* The board monitor and its two I2C engines, the controller temperature
 * register, the reset detection and the secondary endpoint's configuration
 * window, all in controller 0's window. */
#include "gen2/hw_i2c.h"
#include "frame/hw_conf.h"

#include "frame/hw_clock.h"
#include "frame/hw_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

/* Controller 0's window. */
constexpr uint32_t temp_read = 0xE0000, temp_intr_enable = 0xE0300, temp_intr_status = 0xE0400;
constexpr uint32_t cap_charge_timer = 0xE0600, reset_detect = 0xE0700;
constexpr uint32_t prescale_lo = 0xE0800, prescale_hi = 0xE0900, temp_ctr = 0xE0A00;
constexpr uint32_t temp_txrx = 0xE0B00, temp_cmd = 0xE0C00;
constexpr uint32_t indir_ctrl = 0xE2000, indir_stat = 0xE2100, poll_ctrl = 0xE2200, i2c_cfg = 0xE2300;
// Shadow registers lie 0x100 apart and pack two 16-bit monitor registers each, from 0 and 1 at
// 0xE3000 to 10 and 11 at 0xE3500. The device id has its own place at 0xE3F00.
constexpr uint32_t shadow_base = 0xE3000, shadow_devid = 0xE3F00;
constexpr uint32_t ep_bar0 = 0xD0140, sec_ctrl = 0xD0200, sec_wdata = 0xD0210, sec_rdata = 0xD0220;
constexpr uint32_t latch_completion = 0xD0280;

/* v1 engine: command bits and status. */
constexpr uint8_t cmd_start = 0x80, cmd_stop = 0x40, cmd_read = 0x20, cmd_write = 0x10, cmd_nack = 0x08;
constexpr uint8_t ctr_enable = 0x80;
constexpr uint64_t st_tip = 0x3, st_nack = 0x80;
// The 7-bit address. On the wire it is shifted left with the direction in bit 0, so the address
// byte is 0xB8 to write and 0xB9 to read.
constexpr uint8_t monitor_addr = 0x5C;
/* Every gen2 controller clocks its I2C master at 250 MHz. */
constexpr uint64_t clock_mhz = 250;
/* A status read is a non-posted PCIe read: on a real card it spends about a
 * microsecond, which the model credits to the transfer in flight. */
constexpr uint64_t poll_credit_ns = 1000;

/* v2 engine. */
constexpr uint64_t v2_go = 1u << 25, v2_wr = 1u << 24;
// Status flags sit above bit 15 because a finished read returns its 16-bit value in the low half
// of the same word.
constexpr uint64_t v2_busy = 1u << 24, v2_done = 1u << 25, v2_err = 1u << 26;
constexpr uint64_t poll_stop = 1u << 24;

/* The monitor. */
constexpr uint16_t monitor_id = 0x23FF, cfg_reset = 0x8000;
constexpr uint16_t cfg0_default = 0x399F;
// The flags use bits 0 and 1, below the temperature field in bits 3-15, so setting them leaves the
// decoded temperature as it was.
constexpr uint16_t flag_do = 1, flag_pvld = 2;
constexpr unsigned limit_first = 0x0C, limit_last = 0x15;

// Stands for a countdown that does not run down. Typed counts stop at 1000000000, so none can be
// mistaken for it.
constexpr uint64_t unlimited = ~0ULL;

struct sensor_defaults {
    unsigned reg;
    uint16_t raw;
};
// Registers 9 and 10 start at 0x1900, which decodes as 6400 / 8 = 800 sixteenths, 50 Celsius or
// 323 K.
const sensor_defaults sensor_power_on[] = {
    {5, 0x5DC0}, {6, 9000}, {7, 15000}, {8, 0x1400}, {9, 0x1900}, {10, 0x1900}, {11, 0x1400},
};

/* The FPGA temperature registers of controllers 0 and 1, and the power
 * register. */
constexpr unsigned fpga_temp_reg[2] = {9, 10};
constexpr unsigned power_reg = 6;
/* Celsius the temperature registers can hold (13 bits of 1/16 degree). */
constexpr int temp_min_c = -255, temp_max_c = 255;
// A whole-number offset, so the accepted Kelvin range is 273 - 255 = 18 to 273 + 255 = 528.
constexpr int kelvin_offset = 273;

/* V1 controller temperature, Kelvin. */
constexpr unsigned v1_temp_default_k = 313;

// BUS_ELSEWHERE means a start was seen but the monitor did not answer to the address. Until a stop
// or a new start, written bytes are then not acknowledged and reads give 0xFF.
enum bus_state { BUS_IDLE, BUS_WRITE, BUS_READ, BUS_ELSEWHERE };

} // namespace

// One instance serves the whole card. Register accesses, knobs and the two query functions at the
// end take the lock before touching state that can change; the helpers in between expect it held.
// Three lifetimes mix here: hardware state goes back to defaults at power-on, the sensor values
// and knobs survive it, and the identity and engine choices are fixed when the part is attached.
struct hw_i2c {
    hw_card *card;
    bool v1_card;
    bool engine_v1, engine_v2, secondary;
    bool v3_card;                       /* 0x50: id in bits 16-31, power in 3 mW */
    std::mutex lock;

    /* Monitor: config and limits reset with bit 15 of register 0; the
     * measurements are what the sensors see and only knobs change them. */
    uint16_t regs[256];
    uint16_t sensors[12];
    uint64_t flag_reads[12][2];          /* DO, PVLD: reads left to carry the bit */
    uint16_t devid;
    bool reg_fails[12];                 /* the monitor NACKs every access to it */
    std::deque<uint16_t> script[12];    /* the next readings of a sensor register */
    // One or two. It bounds the index into fpga_temp_reg, which has two entries.
    unsigned controllers;

    /* v1 engine. */
    uint64_t prescale_lo, prescale_hi, ctr, tx, rx;
    // Outcome of the last byte written. A command that only reads clears it.
    bool nacked;
    uint64_t xfer_end_ns, xfer_ns, credit_ns;   /* xfer_ns 0: idle */
    // Copied from the stuck knob when a command starts, so switching the knob on leaves a transfer
    // already in flight to finish.
    bool xfer_hung;
    bus_state bus;
    // Outlives a stop, so a register can be chosen in one transaction and read in a later one.
    uint8_t pointer;
    unsigned bytes;                     /* data bytes since the address */
    // High byte of a register write, held until the low byte arrives and the value can be stored
    // as a whole.
    uint8_t msb;
    // The reading is sampled once, when the read address is acknowledged, so both bytes come from
    // the same value even if a sensor changes in between.
    uint16_t latched;

    /* v2 engine. */
    uint64_t ctrl, stat, poll, cfg;
    uint16_t shadow[256];

    /* Plain registers. */
    uint64_t intr_enable, intr_status, reset_bits;
    uint64_t v1_temp;

    /* Secondary endpoint: the second controller's function. */
    uint16_t vendor, device;
    uint8_t revision;
    uint64_t ep_bar0, sec_ctrl, sec_wdata, sec_rdata, latch;
    // Set by a start command that is accepted and cleared again just by the power-on state.
    bool sec_started;                   /* controller 1's window answers */

    /* Knobs. */
    bool nack, stuck;
    // Commands left to go wrong: 0 is off, and each affected command takes one off unless the
    // value is unlimited.
    uint64_t v2_errors, v2_nocomplete;
    bool sec_nolatch;
    uint64_t reset_after;               /* what reset detection reads once acknowledged */
    int sec_nocap;                      /* 0, 1 no list, 2 no PCI Express capability */
    unsigned sec_width;
};

namespace {

hw_i2c *of(void *ctx)
{
    return static_cast<hw_i2c *>(ctx);
}

// Rounds up so that raw * 504 / 65536, cut to an integer, gives the same Kelvin back. For 313 K
// the quotient is 40699.94 and the result 40700, which decodes to 313; 40699 would decode to 312.
// At the knob's limit of 500 K the value is 65016, still within 16 bits.
uint64_t v1_temp_raw(unsigned k)
{
    return ((uint64_t)k * 65536 + 503) / 504;
}

// Clears the limits, the alert bits and the rest of the register file, but leaves the sensor
// values, the register pointer and the device id alone.
void monitor_reset(hw_i2c *m)
{
    memset(m->regs, 0, sizeof(m->regs));
    m->regs[0] = cfg0_default;
}

void sensors_power_on(hw_i2c *m)
{
    memset(m->sensors, 0, sizeof(m->sensors));
    for (const sensor_defaults &d : sensor_power_on)
        m->sensors[d.reg] = d.raw;
}

bool is_sensor(unsigned r)
{
    return r >= 5 && r <= 11;
}

/* The gateway's poller keeps the shadows current until it is stopped. */
uint16_t monitor_peek(const hw_i2c *m, unsigned r)
{
    // A peek changes nothing: no script step, no flag count and no clearing of register 2. The
    // shadow refresh and hw_i2c_monitor_reg rely on that.
    if (r == 0xFF)
        return m->devid;
    if (is_sensor(r))
        return m->sensors[r];
    // Register 4 and the addresses outside these ranges have no storage behind them and read 0.
    if (r <= 3 || (r >= limit_first && r <= limit_last))
        return m->regs[r];
    return 0;
}

void shadow_refresh(hw_i2c *m)
{
    // Once the poller is stopped the shadows stay frozen at their last refresh.
    if (m->poll & poll_stop)
        return;
    for (unsigned r = 0; r < 256; r++)
        m->shadow[r] = monitor_peek(m, r);
}

/* A read takes the next scripted reading; the last one stays. */
void script_step(hw_i2c *m, unsigned r)
{
    // The bound matters because callers pass any 8-bit register number, while the scripts cover
    // the first 12.
    if (r < 12 && !m->script[r].empty()) {
        m->sensors[r] = m->script[r].front();
        m->script[r].pop_front();
    }
}

/* The flag bits a reading of register r carries, counted off the knob. */
uint16_t flag_step(hw_i2c *m, unsigned r)
{
    uint16_t v = 0;
    if (r < 12)
        for (int f = 0; f < 2; f++)
            if (m->flag_reads[r][f]) {
                v |= f ? flag_pvld : flag_do;
                // An unlimited entry is left as it is; a count drops by one per reading until the
                // flag disappears.
                if (m->flag_reads[r][f] != unlimited)
                    m->flag_reads[r][f]--;
            }
    return v;
}

uint16_t monitor_read(hw_i2c *m, unsigned r)
{
    // The script moves first so that this read already returns the new value. Flags are added to
    // the result alone and do not end up in the stored sensor value.
    script_step(m, r);
    uint16_t v = monitor_peek(m, r);
    // Register 2 clears on read. The value was taken above, so this reader still sees the alert
    // bits and the next one gets 0.
    if (r == 2)
        m->regs[2] = 0;
    return v | flag_step(m, r);
}

void monitor_write(hw_i2c *m, unsigned r, uint16_t v)
{
    // With the reset bit set the rest of the written value is dropped, so register 0 reads back
    // its default and the bit does not stick.
    if (r == 0 && (v & cfg_reset))
        monitor_reset(m);
    else if (r <= 1 || r == 3 || (r >= limit_first && r <= limit_last))
        m->regs[r] = v;
}

/* ---- v1 engine ---------------------------------------------------------------------- */

bool transfer_busy(hw_i2c *m)
{
    // No timer ends a transfer: the end is noticed here, when somebody asks. Zero can stand for
    // idle because a byte takes at least 180 ns even with a prescale of 0.
    if (!m->xfer_ns)
        return false;
    // A hung transfer stays busy however much time or credit has built up, until the knob is
    // cleared.
    if (m->xfer_hung)
        return true;
    // Either the clock or the credit from status polls ends the transfer, so a driver that limits
    // its number of polls still sees completion when the model answers faster than a real bus.
    if (hw_now_ns() >= m->xfer_end_ns || m->credit_ns >= m->xfer_ns) {
        m->xfer_ns = 0;
        return false;
    }
    return true;
}

/* One byte on the bus, the acknowledge included, at the prescaled clock
 * (SCL = clock / (5 × (prescale + 1))). */
uint64_t byte_ns(const hw_i2c *m, bool start, bool stop)
{
    // Just the low byte of each register counts; the two form a 16-bit divider.
    uint64_t prescale = (m->prescale_lo & 0xFF) | (m->prescale_hi & 0xFF) << 8;
    // One clock cycle is 4 ns. With a prescale of 499 (0x1F3) a bit takes 5 * 500 * 4 = 10000 ns,
    // which is 100 kHz, and a byte with its acknowledge takes 90 microseconds.
    uint64_t bit_ns = 5 * (prescale + 1) * 1000 / clock_mhz;
    // Eight data bits and the acknowledge, plus one bit time for a start and one for a stop.
    return bit_ns * (9 + start + stop);
}

/* The monitor's side of one byte: true when it acknowledged. */
bool bus_byte(hw_i2c *m, uint8_t cmd)
{
    if (cmd & cmd_start) {
        // Assume the address is for somebody else until it matches. A refused start thereby also
        // ends whatever transaction was open before it.
        m->bus = BUS_ELSEWHERE;
        if (!(cmd & cmd_write))
            return false;
        uint8_t a = (uint8_t)m->tx;
        // Bit 0 is the direction, so it is shifted out before the compare. The nack knob makes the
        // monitor look absent at this step.
        if ((a >> 1) != monitor_addr || m->nack)
            return false;
        m->bytes = 0;
        if (a & 1) {
            m->bus = BUS_READ;
            // Scripts and flag counts advance here, once per read address and not once per byte.
            // The data bytes then come out of the latched value, high byte first, and repeat if
            // the master keeps reading.
            m->latched = monitor_read(m, m->pointer);
        } else {
            m->bus = BUS_WRITE;
        }
        return true;
    }
    if (cmd & cmd_write) {
        if (m->bus != BUS_WRITE)
            return false;
        uint8_t b = (uint8_t)m->tx;
        // Only the byte that selects a register can be refused this way. The pointer keeps its old
        // value and the byte is not counted.
        if (m->bytes == 0 && b < 12 && m->reg_fails[b])
            return false;
        // The position after the address decides what a byte means: pointer, high half, low half.
        // Bytes 0xB8, 0x0C, 0x12, 0x34 thus write 0x1234 to register 0x0C. Further bytes are
        // acknowledged and dropped, and a transaction ending after the pointer changes no
        // register.
        if (m->bytes == 0)
            m->pointer = b;
        else if (m->bytes == 1)
            m->msb = b;
        else if (m->bytes == 2)
            monitor_write(m, m->pointer, (uint16_t)(m->msb << 8 | b));
        m->bytes++;
        return true;
    }
    /* A read: the master acknowledges, so the byte is what counts. */
    if (m->bus == BUS_READ)
        m->rx = m->bytes++ % 2 ? (m->latched & 0xFF) : (m->latched >> 8);
    else
        m->rx = 0xFF;                   /* nobody drives the bus */
    return true;
}

void v1_command(hw_i2c *m, uint8_t cmd)
{
    // Checked before the busy test: a hung engine swallows commands quietly, while a command
    // during a normal transfer is reported as a hard error.
    if (m->xfer_hung)
        return;                         /* the engine hangs; nothing moves */
    if (transfer_busy(m)) {
        hw_hard_error(m->card, "I2C command 0x%02x written while a transfer is in progress", cmd);
        return;
    }
    // The data path below handles one direction per command; with both bits set the byte would
    // reach the bus twice.
    if ((cmd & cmd_read) && (cmd & cmd_write)) {
        hw_hard_error(m->card, "I2C command 0x%02x both reads and writes", cmd);
        return;
    }
    if (!(m->ctr & ctr_enable)) {
        hw_log(m->card, "I2C command 0x%02x with the master disabled: ignored", cmd);
        return;
    }
    // With no byte to move, a stop just frees the bus. No transfer time is charged and the
    // acknowledge result of the last byte stays readable.
    if (!(cmd & (cmd_read | cmd_write))) {
        if (cmd & cmd_stop)
            m->bus = BUS_IDLE;
        return;
    }
    // The byte takes effect on the monitor at once, and its bus time is charged afterwards. A read
    // does not touch the result, so status shows no NACK after one.
    m->nacked = (cmd & cmd_write) && !bus_byte(m, cmd);
    if (cmd & cmd_read)
        bus_byte(m, cmd);
    // The stop comes after the byte, so one command can both move the last byte and close the
    // transaction.
    if (cmd & cmd_stop)
        m->bus = BUS_IDLE;
    m->xfer_ns = byte_ns(m, cmd & cmd_start, cmd & cmd_stop);
    m->xfer_end_ns = hw_now_ns() + m->xfer_ns;
    // Credit belongs to one transfer; leftovers would cut the next one short.
    m->credit_ns = 0;
    m->xfer_hung = m->stuck;
}

uint64_t v1_status(hw_i2c *m)
{
    if (transfer_busy(m)) {
        // Each busy poll counts as 1000 ns of bus time. A 90 microsecond byte is therefore done
        // after at most 90 busy polls, even if hardly any real time has passed.
        m->credit_ns += poll_credit_ns;
        return st_tip;
    }
    // The acknowledge result shows up once the transfer is over; until then just the busy bits are
    // reported.
    return m->nacked ? st_nack : 0;
}

/* ---- v2 engine ---------------------------------------------------------------------- */

bool take(uint64_t *left)
{
    if (!*left)
        return false;
    // Zero means off and was handled above, so the decrement cannot wrap.
    if (*left != unlimited)
        --*left;
    return true;
}

void v2_command(hw_i2c *m, uint64_t word)
{
    // Without the go bit the word is merely stored in the control register and the previous status
    // stays.
    if (!(word & v2_go))
        return;
    // The word carries the register in bits 16-23 and write data in bits 0-15, so 0x0300399F
    // writes 0x399F to register 0.
    unsigned r = (word >> 16) & 0xFF;
    // Busy is left standing with the monitor untouched; clearing the knob resets the status.
    if (m->stuck) {
        m->stat = v2_busy;
        return;
    }
    // The command is dropped with neither busy nor done raised, so a driver waiting for done runs
    // into its own timeout.
    if (take(&m->v2_nocomplete)) {
        m->stat = 0;
        return;
    }
    // The error count is tested last on purpose: a command that already fails for another reason
    // does not use up one of the counted errors.
    if (m->nack || (r < 12 && m->reg_fails[r]) || take(&m->v2_errors)) {
        m->stat = v2_done | v2_err;
        return;
    }
    if (word & v2_wr) {
        monitor_write(m, r, (uint16_t)word);
        m->stat = v2_done;
    } else {
        // A read finishes within the register write that started it, so the very next status read
        // has the done bit and the value together.
        m->stat = v2_done | monitor_read(m, r);
    }
}

/* ---- Secondary endpoint ------------------------------------------------------------- */

uint32_t sec_config_dword(const hw_i2c *m, uint32_t off)
{
    constexpr uint32_t cap = 0x40;
    switch (off) {
    case 0x00:
        return (uint32_t)m->device << 16 | m->vendor;
    case 0x04:
        // The upper half of this dword is the status register, and 0x10 there announces a
        // capability list. It has to agree with the pointer at 0x34, so both follow the same knob.
        return (m->sec_nocap == 1 ? 0u : 0x10u) << 16;
    case 0x08:
        return 0x01800000u | m->revision;   /* mass storage, other */
    case 0x34:
        return m->sec_nocap == 1 ? 0 : cap;
    case cap:
        /* Without the PCI Express capability the list holds power management only. */
        return m->sec_nocap == 2 ? 0x00030001 : 0x00020010;
    // The link capability stays at x4; the width knob changes just the negotiated width in the
    // next case.
    case cap + 0x0C:
        return m->sec_nocap == 2 ? 0 : 0x42;            /* Gen2, x4 */
    case cap + 0x10:
        // Link status is the upper half of the dword: speed 2 in the low bits and the width from
        // bit 4. At x4 that is 0x42 << 16 = 0x00420000.
        return m->sec_nocap == 2 ? 0 : (uint32_t)(2 | m->sec_width << 4) << 16;
    default:
        return 0;
    }
}

void sec_command(hw_i2c *m, uint64_t v)
{
    // The whole 64-bit register is compared, so a start written as 4 bytes needs the upper half to
    // be zero already.
    if (v == 1) {
        /* The start takes only with the card's own BAR0 handed over. */
        m->latch &= ~1ULL;
        // The latch was cleared first, so a start that is refused shows up as a latch still at 0.
        if (m->sec_nolatch || (uint32_t)m->ep_bar0 != hw_cfg_read(m->card, 0x10, 4))
            return;
        m->sec_started = true;
        m->latch |= 1;
        return;
    }
    // A low nibble of 0xD asks for a configuration read; other values do nothing and leave the
    // latch as it was.
    if ((v & 0xF) != 0xD)
        return;
    m->latch &= ~1ULL;
    if (m->sec_nolatch)
        return;
    // The offset sits from bit 8 up and is forced to a dword boundary. A value of 0x400D reads
    // offset 0x40, the head of the capability list. The latch is raised once the data is in place.
    m->sec_rdata = sec_config_dword(m, (uint32_t)(v >> 8) & 0xFFC);
    m->latch |= 1;
}

/* ---- Registers ---------------------------------------------------------------------- */

/* Registers are 64 bits wide; a 4-byte access reaches either half. */
uint64_t half_of(uint64_t v, uint32_t off, unsigned width)
{
    return width == 8 ? v : (off & 4 ? v >> 32 : v & 0xFFFFFFFF);
}

void merge(uint64_t *reg, uint32_t off, unsigned width, uint64_t v)
{
    if (width == 8)
        *reg = v;
    else if (off & 4)
        *reg = (*reg & 0xFFFFFFFFULL) | v << 32;
    else
        *reg = (*reg & ~0xFFFFFFFFULL) | (v & 0xFFFFFFFF);
}

// Callers use the result unchecked, so a register added to the tables needs either an entry here
// or its own case in reg_read and, if it can be written, in reg_write.
uint64_t *storage(hw_i2c *m, uint32_t reg)
{
    switch (reg) {
    case temp_intr_enable: return &m->intr_enable;
    case temp_intr_status: return &m->intr_status;
    case prescale_lo: return &m->prescale_lo;
    case prescale_hi: return &m->prescale_hi;
    case temp_ctr: return &m->ctr;
    case poll_ctrl: return &m->poll;
    case i2c_cfg: return &m->cfg;
    case indir_ctrl: return &m->ctrl;
    case ep_bar0: return &m->ep_bar0;
    case sec_ctrl: return &m->sec_ctrl;
    case sec_wdata: return &m->sec_wdata;
    case sec_rdata: return &m->sec_rdata;
    case latch_completion: return &m->latch;
    default: return nullptr;
    }
}

uint64_t reg_read(hw_card *, void *ctx, uint32_t off, unsigned width)
{
    hw_i2c *m = of(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    uint32_t reg = off & ~7u;
    // Side effects belong to the low half. A driver that reads or writes a register as two 4-byte
    // halves would otherwise trigger them twice.
    bool low = width == 8 || !(off & 4);
    uint64_t v;
    switch (reg) {
    case temp_read:
        v = m->v1_temp;
        break;
    case cap_charge_timer:
        v = 0;
        break;
    case reset_detect:
        // The value is taken before the acknowledgement, so the first read after a start reports
        // its kind and later ones give reset_after.
        v = m->reset_bits;
        /* Reading acknowledges the start it reports. */
        if (low)
            m->reset_bits = m->reset_after;
        break;
    case temp_txrx:
        v = m->rx;
        break;
    case temp_cmd:
        v = low ? v1_status(m) : 0;
        break;
    case indir_stat:
        v = m->stat;
        break;
    default:
        if (reg >= shadow_base && reg <= shadow_devid) {
            // Each step of 0x100 covers two registers: 0xE3200 gives r = 4, with register 4 in
            // bits 0-15 and register 5 in bits 16-31.
            unsigned r = (reg - shadow_base) / 0x100 * 2;
            // While the poller runs, a shadow read counts as a new reading and moves the scripts
            // and flag counts of both registers. With the poller stopped it shows the frozen
            // values and uses up nothing.
            bool fresh = reg != shadow_devid && !(m->poll & poll_stop);
            if (fresh) {
                script_step(m, r);
                script_step(m, r + 1);
            }
            // This has to come after the script steps, to pick up their values, and before the
            // flags are added, because it overwrites the whole shadow array.
            shadow_refresh(m);
            /* The poller's readings carry the sensor's flags like any other. */
            if (fresh && is_sensor(r))
                m->shadow[r] |= flag_step(m, r);
            if (fresh && is_sensor(r + 1))
                m->shadow[r + 1] |= flag_step(m, r + 1);
            // The 0x50 card carries the device id in bits 16-31, the others in bits 0-15.
            if (reg == shadow_devid)
                v = m->v3_card ? (uint64_t)m->shadow[0xFF] << 16 : m->shadow[0xFF];
            else
                v = (uint64_t)m->shadow[r + 1] << 16 | m->shadow[r];
        } else {
            v = *storage(m, reg);
        }
        break;
    }
    return half_of(v, off, width);
}

void reg_write(hw_card *, void *ctx, uint32_t off, unsigned width, uint64_t v)
{
    hw_i2c *m = of(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    uint32_t reg = off & ~7u;
    bool low = width == 8 || !(off & 4);
    switch (reg) {
    case temp_txrx:
        // A hung engine accepts the byte without complaint, in line with v1_command, which ignores
        // the command that would send it.
        if (!m->xfer_hung && transfer_busy(m))
            hw_hard_error(m->card, "I2C transmit byte written while a transfer is in progress");
        else
            merge(&m->tx, off, width, v);
        return;
    case temp_cmd:
        if (low)
            v1_command(m, (uint8_t)v);
        return;
    case poll_ctrl:
        // Refresh before the new value goes in: if this write stops the poller, the shadows freeze
        // at the values of this moment. Once the stop bit is stored, a refresh does nothing.
        shadow_refresh(m);
        merge(&m->poll, off, width, v);
        return;
    default:
        break;
    }
    // The write is merged before a command runs, so a 4-byte write to the low half acts together
    // with the upper half written earlier.
    merge(storage(m, reg), off, width, v);
    if (!low)
        return;
    if (reg == indir_ctrl)
        v2_command(m, m->ctrl);
    else if (reg == sec_ctrl)
        sec_command(m, m->sec_ctrl);
}

constexpr hw_reg_desc rw(uint32_t off)
{
    return {off, 8, reg_read, reg_write};
}
// Having no write handler matters: reg_write would look for storage, and these registers have
// none.
constexpr hw_reg_desc ro(uint32_t off)
{
    return {off, 8, reg_read, nullptr};
}

const hw_reg_desc common_regs[] = {ro(temp_read), rw(temp_intr_enable), rw(temp_intr_status)};
const hw_reg_desc v2_card_regs[] = {ro(cap_charge_timer), ro(reset_detect)};
const hw_reg_desc engine_v1_regs[] = {rw(prescale_lo), rw(prescale_hi), rw(temp_ctr), rw(temp_txrx), rw(temp_cmd)};
const hw_reg_desc engine_v2_regs[] = {
    rw(indir_ctrl), ro(indir_stat), rw(poll_ctrl), rw(i2c_cfg),
    ro(shadow_base), ro(shadow_base + 0x100), ro(shadow_base + 0x200), ro(shadow_base + 0x300),
    ro(shadow_base + 0x400), ro(shadow_base + 0x500), ro(shadow_devid),
};
const hw_reg_desc secondary_regs[] = {rw(ep_bar0), rw(sec_ctrl), rw(sec_wdata), rw(sec_rdata), rw(latch_completion)};

/* ---- Knobs -------------------------------------------------------------------------- */

/* "on" or a count of 1 or more. */
bool parse_count(const std::vector<std::string> &args, uint64_t *n)
{
    // Zero is refused because off has its own handler. The upper bound keeps a typed count clear
    // of the unlimited marker.
    if (args.size() != 1)
        return false;
    if (args[0] == "on") {
        *n = unlimited;
        return true;
    }
    return hw_parse_num(args[0], 1000000000, n) && *n;
}

std::string count_text(uint64_t n)
{
    return !n ? "off" : n == unlimited ? "on" : "next " + std::to_string(n);
}

// Expects the lock to be held by the handler that calls it. The word off is not accepted here;
// switching off is the job of the knob's clear handler.
int on_set(bool *flag, const std::vector<std::string> &args, std::string *err)
{
    if (args.size() != 1 || args[0] != "on") {
        *err = "takes on or off";
        return -EINVAL;
    }
    *flag = true;
    return 0;
}

// Makes the set, clear and show handlers of an on/off knob. They lock for themselves, so they must
// not be called with the lock held. A knob whose clear has more to undo, such as i2c-stuck, is
// written out by hand instead.
#define KNOB_FLAG(name, field)                                                                               \
    int name##_set(hw_card *, void *ctx, const std::vector<std::string> &a, std::string *err)                \
    {                                                                                                        \
        std::lock_guard<std::mutex> g(of(ctx)->lock);                                                        \
        return on_set(&of(ctx)->field, a, err);                                                              \
    }                                                                                                        \
    void name##_clear(hw_card *, void *ctx)                                                                  \
    {                                                                                                        \
        std::lock_guard<std::mutex> g(of(ctx)->lock);                                                        \
        of(ctx)->field = false;                                                                              \
    }                                                                                                        \
    std::string name##_show(hw_card *, void *ctx)                                                            \
    {                                                                                                        \
        std::lock_guard<std::mutex> g(of(ctx)->lock);                                                        \
        return of(ctx)->field ? "on" : "off";                                                                \
    }

// The same trio for a countdown knob. The argument is parsed before the lock is taken, so a bad
// one changes nothing, and show gives what is left rather than the number first set.
#define KNOB_COUNT(name, field)                                                                              \
    int name##_set(hw_card *, void *ctx, const std::vector<std::string> &a, std::string *err)                \
    {                                                                                                        \
        uint64_t n;                                                                                          \
        if (!parse_count(a, &n)) {                                                                           \
            *err = "takes on or a count of 1 or more";                                                       \
            return -EINVAL;                                                                                  \
        }                                                                                                    \
        std::lock_guard<std::mutex> g(of(ctx)->lock);                                                        \
        of(ctx)->field = n;                                                                                  \
        return 0;                                                                                            \
    }                                                                                                        \
    void name##_clear(hw_card *, void *ctx)                                                                  \
    {                                                                                                        \
        std::lock_guard<std::mutex> g(of(ctx)->lock);                                                        \
        of(ctx)->field = 0;                                                                                  \
    }                                                                                                        \
    std::string name##_show(hw_card *, void *ctx)                                                            \
    {                                                                                                        \
        std::lock_guard<std::mutex> g(of(ctx)->lock);                                                        \
        return count_text(of(ctx)->field);                                                                   \
    }

KNOB_FLAG(nack, nack)
KNOB_COUNT(v2err, v2_errors)
KNOB_COUNT(nocomp, v2_nocomplete)
KNOB_FLAG(nolatch, sec_nolatch)

int reset_after_set(hw_card *, void *ctx, const std::vector<std::string> &a, std::string *err)
{
    uint64_t v;
    if (a.size() != 1 || !hw_parse_num(a[0], 3, &v)) {
        *err = "takes the value 0-3 reads give after the first";
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    // Takes effect after the next acknowledging read; a start that has not been read yet is still
    // reported as it was.
    of(ctx)->reset_after = v;
    return 0;
}

void reset_after_clear(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    of(ctx)->reset_after = 3;
}

std::string reset_after_show(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    return std::to_string(of(ctx)->reset_after);
}

/* Clearing a hung engine lets the transfer in flight finish. */
int stuck_set(hw_card *, void *ctx, const std::vector<std::string> &a, std::string *err)
{
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    return on_set(&of(ctx)->stuck, a, err);
}

void stuck_clear(hw_card *, void *ctx)
{
    hw_i2c *m = of(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    m->stuck = false;
    // The deadline was set when the command was issued and may have passed already, in which case
    // the next status read finds the engine idle.
    m->xfer_hung = false;
    // The stuck v2 command is dropped, not completed: status goes to 0 without done, and the
    // driver has to issue it again.
    if (m->stat & v2_busy)
        m->stat = 0;
}

std::string stuck_show(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    return of(ctx)->stuck ? "on" : "off";
}

int devid_set(hw_card *, void *ctx, const std::vector<std::string> &a, std::string *err)
{
    uint64_t v;
    if (a.size() != 1 || !hw_parse_num(a[0], 0xFFFF, &v)) {
        *err = "takes a 16-bit device id";
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    of(ctx)->devid = (uint16_t)v;
    return 0;
}

void devid_clear(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    of(ctx)->devid = monitor_id;
}

std::string devid_show(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    char b[16];
    snprintf(b, sizeof(b), "0x%04x", of(ctx)->devid);
    return b;
}

/* The status register (2) takes alert bits; 5-11 are the measurements. */
int sensor_set(hw_card *, void *ctx, const std::vector<std::string> &a, std::string *err)
{
    uint64_t r, v;
    std::deque<uint16_t> raws;
    // The order of these tests matters, since r has a value only once the parse succeeded.
    // Register 2 takes a single value, as it has no script.
    bool ok = a.size() >= 2 && hw_parse_num(a[0], 11, &r) && (r == 2 || is_sensor((unsigned)r)) &&
              (r != 2 || a.size() == 2);
    for (size_t i = 1; ok && i < a.size(); i++) {
        ok = hw_parse_num(a[i], 0xFFFF, &v);
        raws.push_back((uint16_t)v);
    }
    if (!ok) {
        *err = "takes a register (2, 5-11) and a 16-bit raw value, or a sensor register and the raw values of "
               "its next readings";
        return -EINVAL;
    }
    hw_i2c *m = of(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    // The alert bits last for one monitor read, which clears them.
    if (r == 2) {
        m->regs[2] = raws[0];
    } else if (raws.size() == 1) {
        // A fixed value cancels pending scripted readings, which would otherwise replace it at the
        // next read.
        m->script[r].clear();
        m->sensors[r] = raws[0];
    } else {
        // The current value stays until the first read takes one from the script. With readings
        // 100 and 200, reads give 100, 200 and then 200 from there on.
        m->script[r] = raws;
    }
    return 0;
}

void sensor_clear(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    for (auto &q : of(ctx)->script)
        q.clear();
    // This puts all sensor registers back, including those set by the temp and power knobs.
    // Failures set by those knobs remain.
    sensors_power_on(of(ctx));
}

std::string sensor_show(hw_card *, void *ctx)
{
    hw_i2c *m = of(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    std::string s;
    char b[24];
    for (unsigned r = 5; r <= 11; r++) {
        snprintf(b, sizeof(b), "%s%u=0x%04x", r == 5 ? "" : " ", r, m->sensors[r]);
        s += b;
    }
    return s;
}

int flags_set(hw_card *, void *ctx, const std::vector<std::string> &a, std::string *err)
{
    uint64_t r, n;
    // The choice is a bit mask, bit 0 for DO and bit 1 for PVLD, matching the second index of
    // flag_reads; -1 marks a bad argument.
    int which = a.size() != 3 ? -1 : a[1] == "do" ? 1 : a[1] == "pvld" ? 2 : a[1] == "both" ? 3 : -1;
    if (which < 0 || !hw_parse_num(a[0], 11, &r) || !is_sensor((unsigned)r) ||
        !parse_count(std::vector<std::string>{a[2]}, &n)) {
        *err = "takes a register (5-11), do, pvld or both, and on or a count of reads";
        return -EINVAL;
    }
    hw_i2c *m = of(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    for (int f = 0; f < 2; f++)
        if (which & (1 << f))
            m->flag_reads[r][f] = n;
    return 0;
}

void flags_clear(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    memset(of(ctx)->flag_reads, 0, sizeof(of(ctx)->flag_reads));
}

std::string flags_show(hw_card *, void *ctx)
{
    hw_i2c *m = of(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    std::string s;
    for (unsigned r = 5; r <= 11; r++)
        for (int f = 0; f < 2; f++)
            if (m->flag_reads[r][f])
                s += (s.empty() ? "" : ", ") + std::to_string(r) + (f ? " pvld " : " do ") +
                     count_text(m->flag_reads[r][f]);
    return s.empty() ? "none" : s;
}

/* A temperature register value the driver's decoding (bits 15-3 signed,
 * 1/16 degree, +8 then truncated toward zero) gives `c` for. */
uint16_t temp_raw(int c)
{
    // The extra -8 cancels the decoder's +8 for negative values. For -5 this gives -88 and a
    // register value of 0xFD40; decoding gets (-88 + 8) / 16 = -5. Plain -80 would come out as -72
    // / 16 = -4.
    int v = c >= 0 ? 16 * c : 16 * c - 8;
    return (uint16_t)((v & 0x1FFF) << 3);
}

int temp_degrees(uint16_t raw)
{
    int v = (raw >> 3) & 0x1FFF;
    // Bit 12 is the sign of the 13-bit field, so 0x1FA8 becomes 8104 - 8192 = -88.
    if (v & 0x1000)
        v -= 0x2000;
    return (v + 8) / 16;
}

uint16_t power_on_raw(unsigned reg)
{
    for (const sensor_defaults &d : sensor_power_on)
        if (d.reg == reg)
            return d.raw;
    return 0;
}

/* "KELVIN [CTRL]" or "fail [CTRL]": the controllers it names in *mask. */
bool ctrl_arg(const hw_i2c *m, const std::vector<std::string> &a, size_t i, unsigned *mask)
{
    uint64_t ctrl;
    // With no controller named the knob applies to them all: two controllers give the mask 3.
    if (a.size() == i) {
        *mask = (1u << m->controllers) - 1;
        return true;
    }
    if (a.size() != i + 1 || !hw_parse_num(a[i], m->controllers - 1, &ctrl))
        return false;
    *mask = 1u << ctrl;
    return true;
}

int fpga_temp_set(hw_card *, void *ctx, const std::vector<std::string> &a, std::string *err)
{
    hw_i2c *m = of(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    unsigned mask = 0;
    uint64_t k = 0;
    bool fail = !a.empty() && a[0] == "fail";
    // The parser checks the upper bound of 528 K and the cast compare the lower one of 18 K. Both
    // keep the value within the signed 13 bits that temp_raw packs.
    if (a.empty() || (!fail && (!hw_parse_num(a[0], kelvin_offset + temp_max_c, &k) ||
                                (int)k < kelvin_offset + temp_min_c)) ||
        !ctrl_arg(m, a, 1, &mask)) {
        *err = "takes a temperature in Kelvin (" + std::to_string(kelvin_offset + temp_min_c) + "-" +
               std::to_string(kelvin_offset + temp_max_c) + ") or fail, and an optional controller (0-" +
               std::to_string(m->controllers - 1) + ")";
        return -EINVAL;
    }
    for (unsigned c = 0; c < m->controllers; c++) {
        if (!(mask & (1u << c)))
            continue;
        unsigned r = fpga_temp_reg[c];
        // Written for a temperature as well as for fail, so setting a temperature ends an earlier
        // failure. With fail the sensor value is kept.
        m->reg_fails[r] = fail;
        if (!fail)
            m->sensors[r] = temp_raw((int)k - kelvin_offset);
    }
    return 0;
}

void fpga_temp_clear(hw_card *, void *ctx)
{
    hw_i2c *m = of(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    for (unsigned r : fpga_temp_reg) {
        m->reg_fails[r] = false;
        m->sensors[r] = power_on_raw(r);
    }
}

std::string fpga_temp_show(hw_card *, void *ctx)
{
    hw_i2c *m = of(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    std::string s;
    for (unsigned c = 0; c < m->controllers; c++) {
        unsigned r = fpga_temp_reg[c];
        s += (c ? ", " : "") + std::string("ctrl") + std::to_string(c) + " " +
             (m->reg_fails[r] ? std::string("fail") : std::to_string(temp_degrees(m->sensors[r]) + kelvin_offset) + " K");
    }
    return s;
}

/* The power register counts 2 mW on most boards and 2.6 mW on revision E
 * boards (another shunt); the board's kind is not the monitor's to know, so
 * the knob names it. */
int power_set(hw_card *, void *ctx, const std::vector<std::string> &a, std::string *err)
{
    hw_i2c *m = of(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    if (a.size() == 1 && a[0] == "fail") {
        m->reg_fails[power_reg] = true;
        return 0;
    }
    uint64_t mw = 0;
    bool rev_e = a.size() == 2 && a[1] == "rev_e";
    if (a.empty() || a.size() > 2 || (a.size() == 2 && !rev_e) || !hw_parse_num(a[0], 1000000, &mw)) {
        *err = "takes milliwatts and an optional rev_e, or fail";
        return -EINVAL;
    }
    if (m->v3_card && rev_e) {
        *err = "this board counts power in 3 mW steps only";
        return -EINVAL;
    }
    // The revision E division rounds up because the register value times 2.6 is cut when read
    // back. For 7 mW the result is 95 / 26 = 3, which reads as 78 / 10 = 7.
    uint64_t raw = m->v3_card ? mw / 3 : rev_e ? (mw * 10 + 25) / 26 : mw / 2;
    // Converting back must give exactly the requested power, so a value between two steps is
    // refused rather than rounded: 5 mW on a 2 mW board would read as 4.
    if (raw > 0xFFFF || (m->v3_card ? raw * 3 : rev_e ? raw * 26 / 10 : raw * 2) != mw) {
        *err = std::to_string(mw) + " mW is no reading of the power register on " +
               (m->v3_card ? "this board (3 mW steps, up to 196605)"
                : rev_e    ? "a revision E board (2.6 mW steps, up to 170391)"
                           : "this board (2 mW steps, up to 131070)");
        return -EINVAL;
    }
    m->reg_fails[power_reg] = false;
    m->sensors[power_reg] = (uint16_t)raw;
    return 0;
}

void power_clear(hw_card *, void *ctx)
{
    hw_i2c *m = of(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    m->reg_fails[power_reg] = false;
    m->sensors[power_reg] = power_on_raw(power_reg);
}

std::string power_show(hw_card *, void *ctx)
{
    hw_i2c *m = of(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    // Where the board's kind decides the scale, the text below gives both readings of the same raw
    // value.
    if (m->reg_fails[power_reg])
        return "fail";
    uint16_t raw = m->sensors[power_reg];
    char b[64];
    if (m->v3_card)
        snprintf(b, sizeof(b), "raw %u (%u mW)", raw, raw * 3u);
    else
        snprintf(b, sizeof(b), "raw %u (%u mW, rev_e %u mW)", raw, raw * 2u, raw * 26u / 10);
    return b;
}

int temp_set(hw_card *, void *ctx, const std::vector<std::string> &a, std::string *err)
{
    uint64_t v;
    bool raw = a.size() == 1 && a[0].rfind("raw=", 0) == 0;
    // The Kelvin limit of 500 keeps the converted value within 16 bits, as 504 K would already
    // give 65536. The raw form skips the conversion.
    if (a.size() != 1 || !(raw ? hw_parse_num(a[0].substr(4), 0xFFFF, &v) : hw_parse_num(a[0], 500, &v))) {
        *err = "takes a temperature in Kelvin (up to 500) or raw=VALUE (16 bits)";
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    of(ctx)->v1_temp = raw ? v : v1_temp_raw((unsigned)v);
    return 0;
}

void temp_clear(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    of(ctx)->v1_temp = v1_temp_raw(v1_temp_default_k);
}

std::string temp_show(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    char b[24];
    snprintf(b, sizeof(b), "raw 0x%04llx", (unsigned long long)of(ctx)->v1_temp);
    return b;
}

int nocap_set(hw_card *, void *ctx, const std::vector<std::string> &a, std::string *err)
{
    // Mode 0 means the feature is off, so it can double as the mark of a bad argument here.
    int mode = a.size() != 1 ? 0 : a[0] == "list" ? 1 : a[0] == "pcie" ? 2 : 0;
    if (!mode) {
        *err = "takes list (no capability list) or pcie (no PCI Express capability)";
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    of(ctx)->sec_nocap = mode;
    return 0;
}

void nocap_clear(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    of(ctx)->sec_nocap = 0;
}

std::string nocap_show(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    int mode = of(ctx)->sec_nocap;
    return mode == 1 ? "list" : mode == 2 ? "pcie" : "off";
}

int width_set(hw_card *, void *ctx, const std::vector<std::string> &a, std::string *err)
{
    uint64_t w;
    if (a.size() != 1 || !hw_parse_num(a[0], 32, &w) || !w) {
        *err = "takes a link width of 1 to 32";
        return -EINVAL;
    }
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    of(ctx)->sec_width = (unsigned)w;
    return 0;
}

void width_clear(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    of(ctx)->sec_width = 4;
}

std::string width_show(hw_card *, void *ctx)
{
    std::lock_guard<std::mutex> g(of(ctx)->lock);
    return "x" + std::to_string(of(ctx)->sec_width);
}

const hw_knob_desc i2c_knobs[] = {
    {"i2c-nack", "on|off", nack_set, nack_clear, nack_show},
    {"i2c-stuck", "on|off", stuck_set, stuck_clear, stuck_show},
    {"i2c-v2-error", "on|N|off", v2err_set, v2err_clear, v2err_show},
    {"i2c-v2-nocomplete", "on|N|off", nocomp_set, nocomp_clear, nocomp_show},
    {"i2c-devid", "ID|off", devid_set, devid_clear, devid_show},
    {"i2c-sensor", "REG RAW|off", sensor_set, sensor_clear, sensor_show},
    {"i2c-flags", "REG do|pvld|both on|N|off", flags_set, flags_clear, flags_show},
    {"temp", "KELVIN [CTRL]|fail [CTRL]|off", fpga_temp_set, fpga_temp_clear, fpga_temp_show},
    {"power", "MW [rev_e]|fail|off", power_set, power_clear, power_show},
};
const hw_knob_desc v1_temp_knobs[] = {
    {"temp-read", "KELVIN|raw=RAW|off", temp_set, temp_clear, temp_show},
};
const hw_knob_desc reset_detect_knobs[] = {
    {"reset-detect", "V", reset_after_set, reset_after_clear, reset_after_show},
};
const hw_knob_desc secondary_knobs[] = {
    {"secondary-nolatch", "on|off", nolatch_set, nolatch_clear, nolatch_show},
    {"secondary-nocap", "list|pcie|off", nocap_set, nocap_clear, nocap_show},
    {"secondary-width", "N|off", width_set, width_clear, width_show},
};

/* ---- Part --------------------------------------------------------------------------- */

/* Knobs and sensor values are the test's world, not the card's: they stay. */
void power_on_state(hw_i2c *m, hw_start start)
{
    monitor_reset(m);
    // The slowest divider, 0xFFFF: a bit takes 65536 * 5 * 4 ns, about 1.3 ms, until the driver
    // programs the prescaler.
    m->prescale_lo = m->prescale_hi = 0xFF;
    m->ctr = m->tx = m->rx = 0;
    m->nacked = false;
    m->xfer_ns = m->xfer_end_ns = m->credit_ns = 0;
    m->xfer_hung = false;
    m->bus = BUS_IDLE;
    m->pointer = 0;
    m->bytes = 0;
    m->msb = 0;
    m->latched = 0;
    // The poll register has to be cleared before the refresh below, which would do nothing while
    // an old stop bit is set.
    m->ctrl = m->stat = m->poll = m->cfg = 0;
    memset(m->shadow, 0, sizeof(m->shadow));
    shadow_refresh(m);
    m->intr_enable = m->intr_status = 0;
    // A power cycle reports 0, a reboot 1 and the remaining kind of start 3, until the first read
    // of the low half acknowledges it.
    m->reset_bits = start == HW_START_POWER_CYCLE ? 0 : start == HW_START_REBOOT ? 1 : 3;
    m->ep_bar0 = m->sec_ctrl = m->sec_wdata = m->sec_rdata = m->latch = 0;
    m->sec_started = false;
}

void part_power(hw_card *, void *ctx, bool on)
{
    hw_i2c *m = of(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    // Switching off changes nothing here; the old state stays visible to the query functions until
    // power returns and resets it.
    if (on)
        power_on_state(m, HW_START_POWER_CYCLE);
}

void part_destroy(void *ctx)
{
    delete of(ctx);
}

const hw_part_desc i2c_part = {"i2c", part_power, part_destroy};

template <size_t N>
int add_regs(hw_card *card, hw_i2c *m, const hw_reg_desc (&regs)[N])
{
    // Both the register tables and the knob tables are static, so the addresses handed over stay
    // valid for as long as the card exists.
    return hw_mmio_register(card, 0, regs, N, m);
}

template <size_t N>
void add_knobs(hw_card *card, hw_i2c *m, const hw_knob_desc (&knobs)[N])
{
    for (const hw_knob_desc &k : knobs)
        hw_knob_register(card, &k, m);
}

} // namespace

void hw_i2c_attach(hw_card *card, const hw_device *dev, const hw_conf &conf)
{
    // The empty braces zero the plain fields, so knobs start off and no register fails; just the
    // nonzero defaults are set below.
    hw_i2c *m = new hw_i2c{};
    m->card = card;
    m->v1_card = dev->gen == HW_GEN_V1;
    m->v3_card = dev->id == 0x50;
    // The two engines exclude each other: 0x40 and 0x42 get the byte engine, 0x41, 0x43 and 0x50
    // the register engine, and V1 cards neither.
    m->engine_v1 = !m->v1_card && (dev->id == 0x40 || dev->id == 0x42);
    m->engine_v2 = !m->v1_card && (dev->id == 0x41 || dev->id == 0x43 || m->v3_card);
    m->secondary = !m->v1_card && conf.controllers == 2;
    m->devid = monitor_id;
    m->controllers = m->v1_card ? 1 : conf.controllers == 2 ? 2 : 1;
    sensors_power_on(m);
    m->v1_temp = v1_temp_raw(v1_temp_default_k);
    m->sec_width = 4;
    m->reset_after = 3;
    m->vendor = conf.vendor;
    m->device = conf.device;
    m->revision = conf.revision;
    // Comes after the device id and the sensors are set, because it fills the shadows from them.
    power_on_state(m, hw_card_start(card));

    int rc = hw_part_add(card, &i2c_part, m);
    if (rc) {
        hw_hard_error(card, "cannot attach the I2C monitor: %s", strerror(-rc));
        // Until the part is added nobody else owns m. Once it is, part_destroy frees it, so the
        // later error path returns without a delete.
        delete m;
        return;
    }
    rc = add_regs(card, m, common_regs);
    if (!rc && !m->v1_card)
        rc = add_regs(card, m, v2_card_regs);
    if (!rc && m->engine_v1)
        rc = add_regs(card, m, engine_v1_regs);
    if (!rc && m->engine_v2)
        rc = add_regs(card, m, engine_v2_regs);
    if (!rc && m->secondary)
        rc = add_regs(card, m, secondary_regs);
    // The first failure stops further register sets from being mapped, and no knobs are added for
    // a card in that state.
    if (rc) {
        hw_hard_error(card, "cannot map the I2C monitor's registers: %s", strerror(-rc));
        return;
    }
    // Added for V1 and later cards alike, since the register behind it is in the common set.
    add_knobs(card, m, v1_temp_knobs);
    if (!m->v1_card)
        add_knobs(card, m, reset_detect_knobs);
    if (m->engine_v1 || m->engine_v2)
        add_knobs(card, m, i2c_knobs);
    if (m->secondary)
        add_knobs(card, m, secondary_knobs);
}

int hw_i2c_monitor_reg(const hw_card *card, unsigned reg)
{
    hw_i2c *m = static_cast<hw_i2c *>(hw_part_find(card, "i2c"));
    // A card without either engine has no monitor to ask. -1 cannot be confused with a reading,
    // which is 0 to 65535.
    if (!m || !(m->engine_v1 || m->engine_v2) || reg > 0xFF)
        return -1;
    std::lock_guard<std::mutex> g(m->lock);
    // Uses the peek, so looking at a register from outside does not consume scripted readings or
    // clear alerts.
    return monitor_peek(m, reg);
}

bool hw_i2c_secondary_started(const hw_card *card)
{
    hw_i2c *m = static_cast<hw_i2c *>(hw_part_find(card, "i2c"));
    // With no second function to start there is nothing to wait for, so the answer is yes.
    if (!m || !m->secondary)
        return true;
    std::lock_guard<std::mutex> g(m->lock);
    return m->sec_started;
}
