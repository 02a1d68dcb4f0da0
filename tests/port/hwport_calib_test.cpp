/* DMA calibration, SRAM clearing and the "diags" text on the model card,
 * with the rings and the interrupt set up as complete init leaves them. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include "fc_fixture.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_rings.h"
#include "kplat/host.h"
#include "kplat/irq.h"
#include "kplat/seq.h"
#include "port/src/bringup/calib.h"
#include "port/src/card/card_types.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/card/cardinfo.h"
#include "port/src/io/gw_list.h"
#include "port/src/module/port_api.h"
#include "port/src/module/port_mod.h"
#include "port/src/io/queues.h"
#include "port/src/bringup/sram.h"

namespace {

// Atomic because it is incremented from interrupt handling while the test body runs.
std::atomic<int> default_calls;

void count_default(void *) { default_calls++; }

// request_irq() in ready() registers the nand_st as dev_id, so the same pointer serves the chip
// handler as both its first and its last argument.
irqreturn_t card_irq(int irq, void *dev_id) { return chip_handle_interrupt_pelorn20(dev_id, irq, dev_id); }

class Calib : public FcTest {
protected:
    // Undoes ready() in reverse: the interrupt goes first, so no handler can run while the queues
    // are being released, and the base fixture is torn down last because the loop still uses its
    // cards. Cards that a test made with card() alone are not in irq_on and skip the interrupt
    // part.
    void TearDown() override
    {
        for (fc_fixture *f : made) {
            struct nand_st *st = f->st;
            if (irq_on.count(f)) {
                free_irq(st->pdev->irq, st);
                pci_disable_msi(st->pdev);
            }
            for (int i = 0; i < st->num_fc; i++) {
                struct nand_fc *fc = &st->fc[i];
                // A controller that did not get through queue setup, or whose card came straight
                // from card(), may have no queue configuration to clean up.
                if (fc->opq)
                    cleanup_queue_config(fc);
                init_queue_free_pool(fc);
            }
        }
        irq_on.clear();
        FcTest::TearDown();
    }

    /* Rings, DPP and an armed interrupt on every controller. */
    fc_fixture *ready(uint16_t device, int slot = 0)
    {
        // Device 0x43 is built with two controllers, the other ids pass 0. A test that makes
        // several cards must give each its own slot, since they all stay alive until TearDown().
        fc_fixture *f = card({.device = device, .controllers = device == 0x43 ? 2u : 0u, .slot = slot});
        if (!f)
            return nullptr;
        struct nand_st *st = f->st;
        pci_set_master(st->pdev);
        dpp_utils_init();
        for (int i = 0; i < st->num_fc; i++) {
            struct nand_fc *fc = &st->fc[i];
            EXPECT_EQ(init_queue_alloc_pool(fc), 0);
            EXPECT_EQ(init_queue_config(fc), 0);
            // The v2 cards run with DPP on, which also decides the response entry size set below:
            // 4 with DPP, 2 without.
            if (st->is_v2) {
                fc->dpp_enabled = 1;
                fc_reg_write(fc, FCR_DmaReadParityDetection, 0x101);
                fc_reg_write(fc, FCR_respqueueintrenable, 1);
            }
            fc->resp_entry_size = fc->dpp_enabled ? 4 : 2;
        }
        // The tests compare st->intr_handler with the address of this field to see that a
        // calibration put the default handler back, on success and on failure.
        st->default_intr = {count_default, st};
        nemi_nand_register_interrupt_handlers(st, &st->default_intr);
        EXPECT_EQ(pci_enable_msi(st->pdev), 0);
        EXPECT_EQ(request_irq(st->pdev->irq, card_irq, 0, "calibtest", st), 0);
        // Recorded once the interrupt has been requested, so that TearDown() knows to free it.
        irq_on.insert(f);
        writeq(1, (u8 __iomem *)st->csr + 0x10110);
        default_calls = 0;
        return f;
    }

    // The ASSERT returns from this helper, not from the calling test. A rejected knob marks the
    // test failed, but the caller carries on without the fault injected.
    void knob(fc_fixture *f, const char *name, std::vector<std::string> args)
    {
        std::string err;
        ASSERT_EQ(hw_knob_set(f->pc.card, name, args, &err), 0) << name << ": " << err;
    }

    std::set<fc_fixture *> irq_on;

    // Streamed into an assertion, so the text is built only when that assertion fails.
    static std::string dump()
    {
        std::string out;
        for (const auto &l : fc_log_lines())
            out += l + "\n";
        for (const auto &l : port_hard_errors())
            out += "HARD: " + l + "\n";
        return out;
    }
};

// Calls the show function directly with a hand-built seq_file. The show function finds the card
// through r.priv and ctx.owner, and takes the board number from part, passed by address as the
// iterator value. The text is copied out by s.count, so reusing the static buffer on the next call
// does not disturb earlier results.
std::string diags_text(struct nand_st *st, s64 part, int *rc)
{
    static char buf[16384];
    struct seq_file s;
    struct fc_chip_regs ctx = {};
    struct vreg r = {};
    plat_seq_init(&s, buf, sizeof(buf));
    ctx.owner = st;
    r.priv = &ctx;
    *rc = diags_dynamic_info_show(&s, &r, &part);
    return std::string(buf, s.count);
}

} // namespace

TEST(CalibChecksum, KnownVectors)
{
    dpp_utils_init();
    EXPECT_EQ(dpp_crc16(0xFFFF, "123456789", 9), 0x4B37);

    // 256 words of 4 bytes are 1024 bytes, exactly the longest length used below.
    static u32 zeros[256];
    u16 v = 0xFFFF;
    calculate_checksum(zeros, 512, &v);
    EXPECT_EQ(v, 0x44BE);
    calculate_checksum(zeros, 0, &v);
    EXPECT_EQ(v, 0x44BE) << "a length of 0 changes nothing";
    // Each 512-byte block of zeros takes 0xBB41 off the running value, modulo 65536. From 0xFFFF
    // the first block gives 0x44BE and the second 0x897D, so the block results accumulate by
    // subtraction.
    u16 two = 0xFFFF;
    calculate_checksum(zeros, 1024, &two);
    EXPECT_EQ(two, (u16)(0x44BE - 0xBB41));
}

TEST(CalibEntries, GroupsMetatagsAndMasks)
{
    // resp_mask has one bit per group of up to four entries, so five entries need 0x3. With no
    // entries the mask is still 0x1.
    struct entry_case {
        u64 meta_mask;
        u32 n, resp_mask;
        std::vector<u32> first_lengths;  /* bits 13-15 on entries 0, 4 */
    };
    // 0xB5 has gaps: its set bits are 0, 2, 4, 5 and 7. It must give the same grouping as the
    // contiguous 0x1F, as grouping follows the entry number and not the meta slice number.
    const entry_case cases[] = {
        {0x0, 0, 0x1, {}},
        {0x1, 1, 0x1, {1}},
        {0x7, 3, 0x1, {3}},
        {0xF, 4, 0x1, {4}},
        {0x1F, 5, 0x3, {4, 1}},
        {0xB5, 5, 0x3, {4, 1}},
        {0xFF, 8, 0x3, {4, 4}},
    };
    static struct nand_st st;
    st.is_v2 = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.meta_mask);
        struct nand_fc *fc = &st.fc[0];
        fc->card = &st;
        fc->working_meta_mask = c.meta_mask;
        // Two words per entry, with room for the eight entries of mask 0xFF.
        u64 ops[16] = {};
        const dma_addr_t bus = 0x123440;
        ASSERT_EQ(calib_build_entries(fc, ops, 0x49, 0x4321, bus, 8192), c.n);
        EXPECT_EQ(calib_resp_mask(c.n), c.resp_mask);
        u64 m = c.meta_mask;
        for (u32 i = 0; i < c.n; i++) {
            // Takes the set bits from the lowest up, so 0xB5 expects meta slices 0, 2, 4, 5, 7 in
            // entries 0 to 4. The next line clears the bit just used.
            u32 ms = (u32)__builtin_ctzll(m);
            m &= m - 1;
            u64 w0 = ops[2 * i], w1 = ops[2 * i + 1];
            EXPECT_EQ(w0 >> 60, ms) << i;
            EXPECT_EQ((w0 >> 48) & 0xFF, 0x49u) << i;
            EXPECT_EQ((w0 >> 32) & 0xFFFF, 0x4321u) << i;
            // Tags run 0 to 3 within a group and each new group starts 8 higher: entry 3 has tag
            // 3, entry 4 has tag 8, entry 5 has tag 9.
            EXPECT_EQ(w0 & 0xFFF, (i % 4) + 8 * (i / 4)) << "metatag " << i;
            u32 len = (w0 >> 13) & 7;
            // Only the first entry of a group carries the group's entry count; the others hold 0.
            // With five entries, entry 0 says 4 and entry 4 says 1.
            EXPECT_EQ(len, i % 4 ? 0 : c.first_lengths[i / 4]) << "group length " << i;
            // The low 48 bits hold the bus address, one 8192-byte step per entry: entry 1 points
            // to 0x125440.
            EXPECT_EQ(w1 & 0xFFFFFFFFFFFFull, bus + i * 8192ull) << i;
            EXPECT_EQ(w1 >> 48, 128u) << i;
        }
        if (c.n == 5) {
            // The count sits at bit 13 and 1 << 13 is 8192, so the field read in place is the
            // group's length in bytes: 4 << 13 is 32768.
            EXPECT_EQ(ops[0] & 0xE000, 32768u) << "first entry carries 4 x 8192";
        }
    }
}

TEST_F(Calib, GoodCalibrationMovesThePatternBothWays)
{
    int slot = 0;
    for (uint16_t device : {0x40, 0x43}) {
        SCOPED_TRACE(device);
        fc_fixture *f = ready(device, slot++);
        ASSERT_NE(f, nullptr);
        struct nand_st *st = f->st;
        for (int i = 0; i < st->num_fc; i++) {
            struct nand_fc *fc = &st->fc[i];
            // The log belongs to the card, not the controller. Without clearing it, the second
            // controller's count would include the first one's transfers.
            hw_rings_dma_log_clear(f->pc.card);
            ASSERT_EQ(pcie_calib(fc), 0) << dump();
            EXPECT_GT(fc->calib_write_cycles, 0u);
            EXPECT_GT(fc->calib_read_cycles, 0u);
            EXPECT_EQ(fc->intr_flag.load(), 1);
            EXPECT_EQ(st->intr_handler.load(), &st->default_intr) << "default handler back";

            /* One write and one read per working meta slice, in that order. */
            u32 n = (u32)__builtin_popcountll(fc->working_meta_mask);
            auto log = hw_rings_dma_log(f->pc.card);
            ASSERT_EQ(log.size(), 2 * n);
            // The first n records are the writes (0x49), the next n the reads (0x09). With three
            // meta slices the expected meta sequence is 0, 1, 2, 0, 1, 2.
            for (u32 k = 0; k < 2 * n; k++) {
                EXPECT_EQ(log[k].ctrl, (unsigned)i);
                EXPECT_EQ(log[k].op, k < n ? 0x49 : 0x09);
                EXPECT_EQ(log[k].meta, k % n);
                EXPECT_EQ(log[k].len, 8192u);
            }
            /* The key byte landed in SRAM of both slices of a meta slice. */
            u32 w = hw_ctrl_sram(f->pc.card, i, 0, 0, 5);
            // Multiplying the low byte by 0x01010101 repeats it in all four bytes, so 0x5A would
            // require 0x5A5A5A5A. The other slice is then read at word 1023, the last 8-byte word
            // of an 8192-byte transfer, to show that the pattern reached the end.
            EXPECT_EQ(w, (w & 0xFF) * 0x01010101u);
            EXPECT_EQ(hw_ctrl_sram(f->pc.card, i, 1, 0, 1023), w);

            // Equal insert and remove pointers mean the ring is empty. The driver's own offset
            // must match the register too, or the next user of the ring would start at the wrong
            // entry.
            hw_rings_regs r = hw_rings_get(f->pc.card, i);
            EXPECT_EQ(r.resp_ins, r.resp_rem);
            EXPECT_EQ(r.op_ins, r.op_rem);
            EXPECT_EQ(r.resp_rem, fc->resp_off);
        }
        EXPECT_TRUE(port_hard_errors().empty());
        EXPECT_FALSE(fc_log_has("did not drain"));
        EXPECT_FALSE(fc_log_has("PCIe Calibration"));
    }
}

TEST_F(Calib, FailuresEndWithTheirCode)
{
    struct fail_case {
        const char *what;
        uint16_t device;
        int ctrl;
        const char *knob;
        std::vector<std::string> args;
        int rc;
        std::vector<std::string> logs;
    };
    // The first knob argument is the controller, matching ctrl. In the timeouts, the logged
    // resp_mask shows the groups still unanswered. Six meta slices form two groups, so losing the
    // first four entries leaves 0x1 after the second group answers. A lost interrupt leaves 0x0:
    // the response was there, yet the call still ends in -ETIME. Tag 0x8 is unexpected because
    // three meta slices fill only the group starting at tag 0.
    const fail_case cases[] = {
        {"silent controller", 0x43, 1, "dma-swallow", {"1", "3"}, -ETIME,
         {"PCIe Calibration: did not get a response in calib_write, metatag 0xffffffff, resp_mask 0x1, no_of_ms 3"}},
        {"first group lost", 0x40, 0, "dma-swallow", {"0", "4"}, -ETIME,
         {"PCIe Calibration: did not get a response in calib_write, metatag 0xffffffff, resp_mask 0x1, no_of_ms 6"}},
        {"wrong tag", 0x43, 1, "resp-wrong-tag", {"1", "1"}, -EINVAL,
         {"PCIe Calibration: Unexpected response, got response for the metatag, metatag 0x8, resp_mask 0x1, "
          "no_of_ms 3"}},
        {"bad checksum", 0x43, 1, "dpp-perturb", {"1", "2"}, -EINVAL,
         {"Checksum doesnt seem to  match for Calib.Expected 0x", "Failure checksum key val 0x"}},
        {"lost interrupt", 0x43, 1, "drop-irq", {"1"}, -ETIME,
         {"PCIe Calibration: did not get a response in calib_write, metatag 0xffffffff, resp_mask 0x0, no_of_ms 3"}},
    };
    /* Fast enough for the 9 s waits, slow enough that a loaded machine
     * still answers within them. */
    plat_clock_set_speed(50);
    int slot = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case so that a message from an earlier case cannot satisfy this one.
        plat_dmesg_clear();
        fc_fixture *f = ready(c.device, slot++);
        ASSERT_NE(f, nullptr);
        knob(f, c.knob, c.args);
        EXPECT_EQ(pcie_calib(&f->st->fc[c.ctrl]), c.rc);
        for (const auto &l : c.logs)
            EXPECT_TRUE(fc_log_has(l)) << l;
        EXPECT_EQ(f->st->intr_handler.load(), &f->st->default_intr);
        EXPECT_TRUE(port_hard_errors().empty());
    }
}

TEST_F(Calib, ErrorResponseIsDrainedAndOnlyDropsTheTiming)
{
    fc_fixture *f = ready(0x40);
    ASSERT_NE(f, nullptr);
    struct nand_fc *fc = &f->st->fc[0];
    knob(f, "resp-error", {"0", "1"});
    EXPECT_EQ(pcie_calib(fc), 0);
    EXPECT_TRUE(fc_log_has("PCIe Calibration: SRAM Write Failed, slicea_status 0x"));
    // The error hits the write phase, so its timing is left at 0, while the read phase still runs
    // and is timed.
    EXPECT_EQ(fc->calib_write_cycles, 0u);
    EXPECT_GT(fc->calib_read_cycles, 0u);
    hw_rings_regs r = hw_rings_get(f->pc.card, 0);
    // The error ring must be emptied as well, with err_off in step with the register.
    EXPECT_EQ(r.err_ins, r.err_rem);
    EXPECT_EQ(r.err_rem, fc->err_off);
    EXPECT_FALSE(fc_log_has("did not drain"));
}

TEST_F(Calib, NoMemoryNamesTheBuffer)
{
    fc_fixture *f = ready(0x40);
    ASSERT_NE(f, nullptr);
    struct nand_fc *fc = &f->st->fc[0];
    struct mem_case {
        size_t size;
        const char *calib_text, *sram_text;
    };
    // The failure is selected by allocation size, so this must equal the driver's buffer size
    // exactly. 65536 is room for eight 8192-byte pieces.
    const size_t dbuf = (size_t)std::max<s32>(pcie_pkt_size, 64) + 65536;
    const mem_case cases[] = {
        {128, "Memory allocation of 128 failed for Request Queue Buffer",
         "Memory allocation of 128 failed for sram-init Request Queue Buffer"},
        {dbuf, "failed for Dma Buffer", "failed for sram-init DRAM Buffer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        plat_fail_add({PLAT_FAIL_KMALLOC, 1, c.size, "", 1});
        EXPECT_EQ(pcie_calib(fc), -ENOMEM);
        EXPECT_TRUE(fc_log_has(c.calib_text));
        // The same sizes serve both functions; the different message text tells which one failed.
        plat_fail_add({PLAT_FAIL_KMALLOC, 1, c.size, "", 1});
        EXPECT_EQ(sram_init(fc), -ENOMEM);
        EXPECT_TRUE(fc_log_has(c.sram_text));
        plat_fail_clear();
    }
    EXPECT_EQ(f->st->intr_handler.load(), &f->st->default_intr);
}

TEST_F(Calib, SramInitZeroesEveryChannel)
{
    struct sram_case {
        uint16_t device;
        u32 chunks;     /* per channel */
        u32 words;      /* 8-byte SRAM words per channel */
    };
    // A chunk is 8192 bytes, or 1024 SRAM words of 8 bytes, hence 10 chunks for 10240 words and 6
    // for 6144.
    const sram_case cases[] = {{0x40, 10, 10240}, {0x31, 6, 6144}};
    int slot = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        fc_fixture *f = ready(c.device, slot++);
        ASSERT_NE(f, nullptr);
        struct nand_fc *fc = &f->st->fc[0];
        hw_card *card = f->pc.card;
        /* Leave something in every channel first. */
        for (u32 ch = 0; ch < fc->channels; ch++)
            for (u32 s = 0; s < fc->slices; s++) {
                // The channel is placed at bit 20 on v2 and bit 19 otherwise: channel 1 is
                // 0x500000 or 0xC80000. The last argument selects a single slice.
                directwrite_common(fc, nullptr, f->st->is_v2 ? 0x400000u | ch << 20 : 0xC00000u | ch << 19,
                                   0xA5A5A5A5u, 1ull << s);
            }
        // Proves that the writes above took effect; otherwise the zero check at the end could pass
        // on SRAM that was never dirtied.
        ASSERT_NE(hw_ctrl_sram(card, 0, 0, fc->channels - 1, 0), 0u);
        hw_rings_dma_log_clear(card);

        ASSERT_EQ(sram_init(fc), 0);
        u32 n = (u32)__builtin_popcountll(fc->working_meta_mask);
        auto log = hw_rings_dma_log(card);
        ASSERT_EQ(log.size(), (size_t)fc->channels * c.chunks * n);
        for (size_t k = 0; k < log.size(); k++) {
            // The meta slice changes fastest, then the chunk, then the channel. With 10 chunks and
            // 6 meta slices, record 67 is channel 1, chunk 1, meta slice 1, at SRAM word 1024.
            u32 ch = (u32)(k / (c.chunks * n)), chunk = (u32)(k / n % c.chunks);
            EXPECT_EQ(log[k].chan, ch) << k;
            EXPECT_EQ(log[k].sram_word, chunk * 1024) << k;
            EXPECT_EQ(log[k].meta, k % n) << k;
            EXPECT_EQ(log[k].op, f->st->is_v2 ? 0x49 : 0x4B) << k;
            EXPECT_EQ(log[k].len, 8192u) << k;
        }
        // Counting keeps a failure to one message instead of one per word.
        u32 nonzero = 0;
        for (u32 s = 0; s < fc->slices; s++)
            for (u32 ch = 0; ch < fc->channels; ch++)
                for (u32 w = 0; w < c.words; w++)
                    nonzero += hw_ctrl_sram(card, 0, s, ch, w) != 0;
        EXPECT_EQ(nonzero, 0u);
        EXPECT_TRUE(port_hard_errors().empty());
        EXPECT_EQ(f->st->intr_handler.load(), &f->st->default_intr);
    }
}

TEST_F(Calib, SramInitTimeoutNamesZeroOutSram)
{
    /* Fast enough for the 9 s waits, slow enough that a loaded machine
     * still answers within them. */
    plat_clock_set_speed(50);
    fc_fixture *f = ready(0x40);
    ASSERT_NE(f, nullptr);
    // Swallowing all six entries silences both groups, so resp_mask stays at 0x3.
    knob(f, "dma-swallow", {"0", "6"});
    EXPECT_EQ(sram_init(&f->st->fc[0]), -ETIME);
    EXPECT_TRUE(fc_log_has("PCIe Calibration: did not get a response in zero-out-sram, metatag 0xffffffff, "
                           "resp_mask 0x3, no_of_ms 6"));
}

TEST_F(Calib, DiagsText)
{
    int slot = 0;
    for (uint16_t device : {0x43, 0x31}) {
        SCOPED_TRACE(device);
        // Uses card() rather than ready(): the text is produced without rings or an interrupt.
        fc_fixture *f = card({.device = device, .controllers = device == 0x43 ? 2u : 0u, .slot = slot++});
        ASSERT_NE(f, nullptr);
        struct nand_st *st = f->st;
        struct nand_fc *fc = &st->fc[0];
        const struct cardinfo *part = fc->part_row;
        ASSERT_NE(part, nullptr);
        // Guards the division that gives the number of boards.
        ASSERT_GT(part->slices_per_db, 0u);
        // Numbering the bytes from 1 makes a swapped or shifted byte visible in the printed ids.
        for (u32 b = 0; b < NAND_DIEID_BYTES; b++)
            st->dieid_current[b] = (u8)(b + 1);
        fc->temp_intr_count = 3;
        fc->temp_intr_status = 2;

        int rc = 0;
        std::string t = diags_text(st, 0, &rc);
        u32 dbs = st->slices / part->slices_per_db;
        EXPECT_EQ(rc, (int)dbs);
        std::vector<std::string> lines;
        // Splits on newlines; text after the last newline would be dropped, so each expected line
        // has to be terminated.
        for (size_t p = 0, q; (q = t.find('\n', p)) != std::string::npos; p = q + 1)
            lines.push_back(t.substr(p, q - p));
        ASSERT_FALSE(lines.empty());

        // Prefixes of the expected lines, in print order, because they are compared index by
        // index. Measured values after a prefix are not checked.
        std::vector<std::string> heads = {"Temperature of card = "};
        if (st->is_v2) {
            for (const char *l : {"v2 Fpga Temperature of base card = ", "v2 Pcb Temperature of base card = ",
                                  "v2 Fpga Temperature of daughter card = ", "v2 Pcb Temperature of daughter card = ",
                                  "v2 Temperature readings = 0", "v2 Temperature readings failed = 0",
                                  "v2 Temperature DO flag set = 0", "v2 Temperature PVLD flag set = 0",
                                  "v2 Temperature out of range = 0", "v2 Temperature median failures = 0",
                                  "v2 Temperature Last Raw Reading = 0 0 0 0 0", "v2 Bus voltage of card = ",
                                  "v2 Power of card = ", "v2 Current of card = "})
                heads.push_back(l);
        }
        heads.push_back("Temperature interrupts = 3");
        heads.push_back("Temperature interrupt Status = 2");
        heads.push_back("PE = " + std::to_string(part->max_pe[fc->ecc_level]) + " ");
        heads.push_back("Dieids of DB0 = ");
        ASSERT_EQ(lines.size(), heads.size()) << t;
        for (size_t i = 0; i < heads.size(); i++)
            EXPECT_EQ(lines[i].rfind(heads[i], 0), 0u) << lines[i];

        /* Die ids: 8 bytes per group in byte order, three spaces after each
         * place, every place of the board's slices. */
        const std::string &ids = lines.back();
        // At most 32 bytes of the id are printed, so there are at most four groups.
        u32 groups = std::min<u32>(part->dieid_len, 32) / 8;
        std::string first;
        for (u32 g = 0; g < groups; g++) {
            char hex[17];
            u64 v = 0;
            // The first byte ends up in the top digits: group 0 is 0102030405060708 and group 1 is
            // 090a0b0c0d0e0f10.
            for (u32 b = 0; b < 8; b++)
                v = v << 8 | (u8)(g * 8 + b + 1);
            snprintf(hex, sizeof(hex), "%016llx", (unsigned long long)v);
            first += hex;
        }
        // 16 is the length of "Dieids of DB0 = ".
        EXPECT_EQ(ids.substr(16, first.size() + 3), first + "   ");
        size_t places = (size_t)part->slices_per_db * fc->channels * 4;
        // Each place takes 16 digits per group plus three spaces, the last one included; with four
        // groups that is 67 characters.
        EXPECT_EQ(ids.size(), 16 + places * (groups * 16 + 3));

        /* Later parts print only their board; past the last, nothing. */
        std::string t1 = diags_text(st, 1, &rc);
        // With a single board, part 1 is already past the end and has no heading to check.
        if (dbs > 1) {
            EXPECT_EQ(t1.rfind("Dieids of DB1 = ", 0), 0u) << t1;
        }
        std::string past = diags_text(st, dbs, &rc);
        EXPECT_EQ(past, "");
        // The return value stays the number of boards even when nothing is printed.
        EXPECT_EQ(rc, (int)dbs);
    }
}
