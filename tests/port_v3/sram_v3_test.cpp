/* The zero fill of a 0x50 controller's SRAM through the card model's
 * request ring. */
#include <set>
#include <string>
#include <vector>

#include "gen2/hw_rings.h"
#include "kplat/host.h"
#include "port/src/regs/chipregs.h"
#include "port/src/regs/nand_regs.h"
#include "port/src/module/port_services.h"
#include "port/src/io/queues.h"
#include "port/src/bringup/sram.h"
#include "port_v3/src/sram_v3.h"
#include "v3_up_card.h"

namespace {

class SramV3 : public V3Up {
protected:
    /* Words first..first+11 of every channel of the working slices get the
     * check patterns (all but the first non-zero). */
    void prefill(struct nand_fc *fc, u32 first) { EXPECT_EQ(sram_verify(fc, 12, first), 0); }
    // Keeps the order of the log, which lets a test compare the first entries by index.
    std::vector<hw_rings_dma> entries(unsigned ctrl)
    {
        std::vector<hw_rings_dma> out;
        for (const hw_rings_dma &d : hw_rings_dma_log(pc.card))
            if (d.ctrl == ctrl)
                out.push_back(d);
        return out;
    }
};

TEST_F(SramV3, SizeByCardTypeAndChannels)
{
    ASSERT_NE(up(), nullptr);
    struct nand_fc *fc = &st->fc[0];
    const u16 channels = fc->channels;
    // Type 0 has one size whatever the channels. For type 1, 4 and 8 channels give 95040, while 2
    // and 3 give 98208.
    const struct {
        u8 card_type;
        u16 channels;
        u32 units;
    } rows[] = {{0, 4, 25344}, {0, 3, 25344}, {1, 4, 95040}, {1, 3, 98208}, {1, 2, 98208}, {1, 8, 95040}};
    for (const auto &r : rows) {
        st->card_type = r.card_type;
        fc->channels = r.channels;
        EXPECT_EQ(sram_size(fc), r.units) << (int)r.card_type << "/" << r.channels;
    }
    // The loop changed a live card, so its own type and channel count go back before the fixture
    // takes it down.
    st->card_type = 1;
    fc->channels = channels;
}

TEST_F(SramV3, ClearsEveryWorkingSliceOnEveryChannel)
{
    for (unsigned n : {1u, 2u}) {
        SCOPED_TRACE(n);
        if (n == 2)
            fresh();
        ASSERT_NE(up(n), nullptr);
        plat_clock_set_speed(50);
        // Picks the last controller, so the second round fills controller 1 and not controller 0
        // again.
        const unsigned ci = n - 1;
        struct nand_fc *fc = &st->fc[ci];
        // A unit is 2 bytes and an SRAM word 4, so a chunk has half as many words as units.
        const u32 chunk_words = SRAM3_CHUNK_UNITS / 2;
        // Each start gets 12 words. The second range straddles the first chunk boundary, 5 words
        // before it and 7 after; the third starts 100 words past the end of the fifth chunk.
        const std::vector<u32> firsts = {0, chunk_words - 5, 5 * chunk_words + 100, 16370};
        for (u32 f : firsts)
            prefill(fc, f);
        // Looks at word 1 because the pattern leaves the first word zero. It shows that the fill
        // has something to clear.
        ASSERT_NE(mc_sram(ci, 0, 0, 1), 0u);
        // Entries logged up to here would spoil the count taken after the fill.
        hw_rings_dma_log_clear(pc.card);

        EXPECT_EQ(sram_init(fc), 0);
        for (u32 s = 0; s < fc->slices; s++)
            for (u32 c = 0; c < fc->channels; c++)
                for (u32 f : firsts)
                    for (u32 w = f; w < f + 12; w++)
                        ASSERT_EQ(mc_sram(ci, s, c, w), 0u) << s << "/" << c << "/" << w;
        /* One entry per working slice for each chunk of each channel. */
        const u32 size = sram_size(fc);
        // Rounds up, so a last chunk that is only partly used counts as one.
        const u32 chunks = (size + SRAM3_CHUNK_UNITS - 1) / SRAM3_CHUNK_UNITS;
        std::vector<hw_rings_dma> log = entries(ci);
        EXPECT_EQ(log.size(), (size_t)chunks * fc->channels * std::popcount(fc->working_mask));
        std::set<unsigned> chans;
        u32 last = 0;
        for (const hw_rings_dma &d : log) {
            chans.insert(d.chan);
            // The end of an entry in bytes: its word offset times 4 plus its length. The largest
            // must equal size * 2, so a last chunk that ran past the SRAM or stopped short would
            // show.
            last = std::max(last, d.sram_word * 4 + d.len);
        }
        EXPECT_EQ(chans.size(), (size_t)fc->channels);
        EXPECT_EQ(last, size * 2);
        // A finished fill leaves the default interrupt handler in place and no request queue on
        // the controller.
        EXPECT_EQ(st->intr_handler.load(), &st->default_intr);
        EXPECT_EQ(fc->opq, nullptr);
        EXPECT_EQ(default_calls.load(), 0);
    }
}

TEST_F(SramV3, TagsFollowTheModuleControllerMask)
{
    ASSERT_NE(up(), nullptr);
    struct nand_fc *fc = &st->fc[0];
    // Five working slices are one more than a group of four, so the tags have to move on to a
    // second group.
    fc->working_mask = 0x1F;
    hw_rings_dma_log_clear(pc.card);
    EXPECT_EQ(sram_init(fc), 0);
    std::vector<hw_rings_dma> log = entries(0);
    // The loop below indexes the first five entries, so a shorter log has to end the test here.
    ASSERT_GE(log.size(), 5u);
    std::vector<unsigned> tags, slices;
    for (size_t i = 0; i < 5; i++) {
        tags.push_back(log[i].tag);
        slices.push_back(log[i].meta);
    }
    // Slices 0 to 3 take tags 0 to 3, and slice 4 opens the next group at tag 8, since groups are
    // 8 tags apart.
    EXPECT_EQ(tags, (std::vector<unsigned>{0, 1, 2, 3, 8}));
    EXPECT_EQ(slices, (std::vector<unsigned>{0, 1, 2, 3, 4}));
    EXPECT_EQ(log[0].len, SRAM3_CHUNK_UNITS * 2);
    // Neighbouring entries read from neighbouring parts of the buffer, one chunk of bytes apart.
    EXPECT_EQ(log[1].bus - log[0].bus, (u64)SRAM3_CHUNK_UNITS * 2);
    EXPECT_EQ(log.size(), (size_t)5 * fc->channels * ((sram_size(fc) + SRAM3_CHUNK_UNITS - 1) / SRAM3_CHUNK_UNITS));
}

TEST_F(SramV3, ResponsesThatGoWrong)
{
    ASSERT_NE(up(), nullptr);
    plat_clock_set_speed(50);
    struct nand_fc *fc = &st->fc[0];
    // Kept because the first case narrows the mask to two groups and the later ones need the
    // card's own.
    const u64 mask = fc->working_mask;

    /* Groups 0 and 1 pending; the second answer names group 2. */
    fc->working_mask = 0x1F;
    knob("resp-wrong-tag", {"0", "2"});
    EXPECT_EQ(sram_init(fc), -EINVAL);
    // Tag 0x10 is 16, and 16 / 8 is group 2, which nobody waits for. One of the two groups had
    // answered by then, so one bit is left in resp_mask.
    EXPECT_EQ(port_dmesg_count("PCIe Calibration: Unexpected response, got response for the metatag, metatag 0x10, "
                               "resp_mask 0x1, no_of_ms 5"),
              1);
    // A failed run has to put the handler back just as a good one does.
    EXPECT_EQ(st->intr_handler.load(), &st->default_intr);
    EXPECT_EQ(port_dmesg_count("did not drain"), 0);
    fc->working_mask = mask;

    /* A write failure the error queue reports is logged and the fill goes on. */
    plat_dmesg_clear();
    hw_rings_dma_log_clear(pc.card);
    knob("resp-error", {"0", "1"});
    EXPECT_EQ(sram_init(fc), 0);
    EXPECT_EQ(port_dmesg_count("PCIe Calibration: SRAM Write Failed, slicea_status 0x0, sliceb_status 0x0"), 1);
    // The removal pointer in the register must agree with the driver's own offset, which the one
    // reported failure has moved from the start of the queue to 32.
    EXPECT_EQ(fc_reg_read(fc, FCR_errqueueremovalpointer), fc->err_off);
    EXPECT_EQ(fc->err_off, 32u);

    /* The responses come but the interrupt is lost: the wait for it is
     * bounded too. */
    plat_dmesg_clear();
    knob("drop-irq", {"1"});
    EXPECT_EQ(sram_init(fc), -ETIME);
    // resp_mask 0x0 says that every group has answered, so -ETIME comes from the missing interrupt
    // alone.
    EXPECT_EQ(port_dmesg_count("PCIe Calibration: did not get a response in zero-out-sram, metatag 0xffffffff, "
                               "resp_mask 0x0, no_of_ms 12"),
              1);

    /* Nothing answers: the run ends after 9 s of the clock. */
    plat_dmesg_clear();
    knob("dma-swallow", {"0", "12"});
    EXPECT_EQ(sram_init(fc), -ETIME);
    // Here resp_mask 0x7 shows all three groups still waiting, in contrast to the lost interrupt
    // above.
    EXPECT_EQ(port_dmesg_count("PCIe Calibration: did not get a response in zero-out-sram, metatag 0xffffffff, "
                               "resp_mask 0x7, no_of_ms 12"),
              1);
    EXPECT_EQ(st->intr_handler.load(), &st->default_intr);
}

/* The request ring of a 0x50 card runs nothing but the fill. */
TEST_F(SramV3, OtherRequestFormsAreRefused)
{
    ASSERT_NE(up(), nullptr);
    struct nand_fc *fc = &st->fc[0];
    // sram_init() leaves no queue behind, so this request needs one set up by hand, and the test
    // removes it again at the end.
    ASSERT_EQ(init_queue_config(fc), 0);
    const u64 second_gen_write[2] = {0x0049400000000000ull | 1ull << 51 | 1ull << 13, fc->q_area_bus | 128ull << 48};
    // Issuing succeeds, because the refusal comes only when the card model runs the entry.
    EXPECT_EQ(nemi_nand_nofail_issue_ops(fc, second_gen_write, sizeof(second_gen_write)), 0);
    // Without this wait the error list could be read before the model has reached the entry.
    ASSERT_TRUE(hw_rings_wait_idle(pc.card, 5000));
    std::vector<std::string> errs = port_hard_errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_NE(errs[0].find("not the SRAM-fill form"), std::string::npos) << errs[0];
    // The error was expected, so it is taken off the list before anything else looks there.
    port_hard_errors_clear();
    cleanup_queue_config(fc);
}

} // namespace
