/* Card folders: what mkcard writes and refuses, one host per folder, and the
 * state that tells the next start how the card last ended. */
#include "hw_test.h"

#include "frame/hw_folder.h"
#include "gen2/hw_ctrl.h"
#include "gen2/hw_gen2.h"
#include "nor/hw_nor.h"
#include "test_util.h"

#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Each test works in a temporary directory of its own, so folder names such as "A" can be reused
// between tests. The helpers go to the files directly, which lets a test compare or edit what
// mkcard and the card wrote without asking the model.
class HwFolder : public ::testing::Test {
protected:
    void SetUp() override { tmp = ztc_make_temp_dir("hwfolder"); }
    void TearDown() override { ztc_remove_tree(tmp); }

    // lstat does not follow links, so a link left behind counts as something left behind even if
    // its target is gone.
    bool exists(const std::string &p)
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::string read(const std::string &p)
    {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Replaces the whole file. The stream is flushed and closed on return, so a hw_card_open that
    // follows sees the new text.
    void write(const std::string &p, const std::string &text)
    {
        std::ofstream f(p, std::ios::trunc);
        f << text;
    }

    HwLogCapture log;
    std::string tmp;
};

} // namespace

TEST_F(HwFolder, MkcardRefusesAndLeavesNothing)
{
    std::string err;
    ASSERT_EQ(hw_mkcard(tmp + "/A", {}, &err), 0) << err;
    // Kept to show at the end that the refused second mkcard on "A" did not rewrite the folder
    // already there.
    const std::string conf_a = read(tmp + "/A/card.conf");

    // The args are device, controllers, part and eb_per_schan in that order. An empty one takes
    // the default, which is why the V1 part is refused for device 0x40 though its case names no
    // device. The block counts 0 and 4097 sit one step outside each end of 1..4096.
    const struct { const char *what; const char *dir; hw_mkcard_args args; int rc; const char *msg; } cases[] = {
        {"existing folder", "A", {}, -EEXIST, "already exists"},
        {"unknown device", "B", {0x44, {}, {}, {}}, -EINVAL, "unknown device 0x44"},
        {"two controllers on V1", "B", {0x31, 2u, {}, {}}, -EINVAL, "device 0x31 takes one controller, not 2"},
        {"three controllers", "B", {0x40, 3u, {}, {}}, -EINVAL, "device 0x40 takes 1 or 2 controllers, not 3"},
        {"V1 part on V2", "B", {{}, {}, std::string("intel-mlc-2tb"), {}}, -EINVAL,
         "part intel-mlc-2tb belongs to V1 cards, device 0x40 is a V2 card"},
        {"V2 part on V1", "B", {0x31, {}, std::string("intel-mlc-v2"), {}}, -EINVAL,
         "part intel-mlc-v2 belongs to V2 cards"},
        {"unknown part", "B", {{}, {}, std::string("mlc"), {}}, -EINVAL, "unknown part 'mlc'"},
        {"no blocks", "B", {{}, {}, {}, 0u}, -EINVAL, "eb_per_schan 0 outside 1..4096"},
        {"more blocks than the part has", "B", {0x41, {}, {}, 4097u}, -EINVAL, "eb_per_schan 4097 outside 1..4096"},
        {"missing parent", "no/B", {}, -ENOENT, "cannot create the folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        err.clear();
        EXPECT_EQ(hw_mkcard(tmp + "/" + c.dir, c.args, &err), c.rc);
        // rfind with position 0 matches at the start of the text and nowhere else, so msg has to
        // be how the error begins; what follows it is free.
        EXPECT_EQ(err.rfind(c.msg, 0), 0u) << err;
        // "A" was made above and has to stay. The other targets must not exist after the refusal.
        if (std::string(c.dir) != "A") {
            EXPECT_FALSE(exists(tmp + "/" + c.dir));
        }
    }
    EXPECT_EQ(read(tmp + "/A/card.conf"), conf_a);

    /* A failure after the folder was begun: the NAND image cannot be sized. */
    struct rlimit old;
    // The old limit is kept for the restore below. Its hard limit goes into the small one
    // unchanged, because an unprivileged process could not raise a lowered hard limit again.
    getrlimit(RLIMIT_FSIZE, &old);
    // 1 MiB leaves room for small text files but not for the NAND image, so mkcard fails partway
    // through and has something to take back.
    struct rlimit small = {1 << 20, old.rlim_max};
    // The default action of SIGXFSZ ends the process. With the signal ignored, the oversized call
    // fails with EFBIG instead and mkcard can report it.
    sighandler_t prev = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is held until the limit and the signal handler are back, so the checks and their
    // output do not run under the 1 MiB limit.
    int rc = hw_mkcard(tmp + "/C", {}, &err);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    EXPECT_EQ(rc, -EFBIG);
    EXPECT_EQ(err.rfind("cannot size " + tmp + "/C/nand.img", 0), 0u) << err;
    EXPECT_FALSE(exists(tmp + "/C"));
}

TEST_F(HwFolder, CardFromFolderCarriesItsSettings)
{
    std::string err;
    // The folder name is longer than a serial. Its first 16 characters, "a-card-with-a-lo", become
    // both the serial and the card's name.
    ASSERT_EQ(hw_mkcard(tmp + "/a-card-with-a-long-name", {0x31, {}, {}, 100u}, &err), 0) << err;
    hw_card *c;
    ASSERT_EQ(hw_card_open(tmp + "/a-card-with-a-long-name", &c, &err), 0) << err;
    hw_folder *f = hw_card_folder(c);
    EXPECT_EQ(f->conf.serial, "a-card-with-a-lo");
    EXPECT_EQ(f->conf.eb_per_schan, 100u);
    EXPECT_EQ(hw_card_name(c), "a-card-with-a-lo");
    // Offset 0x02 of PCI config space is the device ID and 0x2E the subsystem ID. On this card
    // they differ, 0x31 against 0x35.
    EXPECT_EQ(hw_cfg_read(c, 0x02, 2), 0x31u);
    EXPECT_EQ(hw_cfg_read(c, 0x2E, 2), 0x35u);
    EXPECT_EQ(hw_card_bar(c, 2)->size, 32u << 20);
    EXPECT_EQ(f->nor_bytes, 16u << 20);
    /* 16 slices x 4 channels x 4 subchannels, 8 GiB of 8 KB pages each. */
    EXPECT_EQ(hw_nand_dies(&f->geometry), 256u);
    // 8 GiB / 8192 is 1048576 pages, each stored with its spare bytes. The size covers the whole
    // part although the folder was made with 100 blocks per subchannel.
    EXPECT_EQ(hw_nand_die_bytes(&f->geometry), (8ull << 30) / 8192 * (8192 + hw_nand_spare_bytes));
    EXPECT_EQ(hw_card_close(c, HW_END_STOP, &err), 0) << err;
}

/* The firmware a folder names is what the card's registers read; a folder
 * written before it had those keys runs its device's defaults. */
TEST_F(HwFolder, FirmwareRevisionsComeFromTheFolder)
{
    // The last three fields are the values expected from the registers, in the same order as the
    // settings in fw: FPGA, RTL, clock.
    struct fw_case {
        const char *what;
        uint16_t device;
        hw_mkcard_firmware fw;
        bool strip;                 /* the firmware keys taken out of card.conf */
        uint64_t fpga, rtl, freq;
    };
    // An FPGA revision is a decimal number and an RTL revision a hex one. The V2 defaults 67445
    // and 0x67445 share their digits but are different values, so the two must not be swapped. A
    // setting left empty in fw takes the device's default on its own, as "RTL alone" shows.
    const fw_case cases[] = {
        {"V2 defaults", 0x40, {}, false, 67445, 0x67445, 250},
        {"V1 defaults", 0x31, {}, false, 33248, 0x33195, 250},
        {"older FPGA, RTL and clock", 0x43, {50000u, 0x50000u, 0x1C8ull}, false, 50000, 0x50000, 0x1C8},
        {"RTL alone", 0x40, {{}, 0x61000u, {}}, false, 67445, 0x61000, 250},
        {"folder without the keys", 0x41, {}, true, 67445, 0x67445, 250},
    };
    int n = 0;
    for (const fw_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A folder per case, fw0 to fw4, because mkcard refuses one that exists.
        std::string err, dir = tmp + "/fw" + std::to_string(n++);
        ASSERT_EQ(hw_mkcard(dir, {c.device, {}, {}, {}}, &err, c.fw), 0) << err;
        if (c.strip) {
            std::string text = read(dir + "/card.conf"), kept;
            std::istringstream in(text);
            // rfind(key, 0) gives 0 when the line starts with the key and npos otherwise. The
            // condition is therefore true for lines that start with none of the three keys, and
            // those are kept.
            for (std::string line; std::getline(in, line);)
                if (line.rfind("fpga_version", 0) && line.rfind("rtl_revision", 0) && line.rfind("gwfrequency", 0))
                    kept += line + "\n";
            // If no line had been dropped, the case would pass as an ordinary folder and prove
            // nothing.
            ASSERT_NE(kept, text);
            write(dir + "/card.conf", kept);
        }
        hw_card *card;
        ASSERT_EQ(hw_card_open(dir, &card, &err), 0) << err;
        // Memory decoding must be on in the PCI command register before BAR accesses reach the
        // card.
        hw_cfg_write(card, 0x04, 2, hw_cmd_memory);
        hw_mmio_write(card, 0, 0x40200, 8, 0xFFFF);        /* module controllers out of reset */
        EXPECT_EQ(hw_mmio_read(card, 0, 0x70900, 8), c.fpga) << "gatewayrtlrev";
        EXPECT_EQ(hw_mmio_read(card, 0, 0x300, 8), c.freq) << "gwfrequency";
        // The RTL revision is read per slice, here from slices 0 and 1 of controller 0, while the
        // two values above are read once for the card.
        EXPECT_EQ(hw_ctrl_reg(card, 0, 0, 0x8100), c.rtl) << "RTL revision";
        EXPECT_EQ(hw_ctrl_reg(card, 0, 1, 0x8100), c.rtl);
        EXPECT_EQ(hw_card_close(card, HW_END_STOP, &err), 0) << err;
    }
    EXPECT_TRUE(log.take_hard_errors().empty());
}

/* The three-channel card: 12 slices of 3 channels on two controllers, its
 * factory die IDs in the folder's NOR (32 bytes a die, ID then complement,
 * 512 a slice), channel 3 with no dies and no IDs. */
TEST_F(HwFolder, ThreeChannelCardKeepsItsDieIds)
{
    std::string err;
    const std::string dir = tmp + "/C42";
    ASSERT_EQ(hw_mkcard(dir, {0x42, 2u, {}, 64u}, &err), 0) << err;
    hw_card *c;
    ASSERT_EQ(hw_card_open(dir, &c, &err), 0) << err;
    hw_folder *f = hw_card_folder(c);
    EXPECT_EQ(hw_cfg_read(c, 0x02, 2), 0x42u);
    EXPECT_EQ(f->geometry.channels, 3u);
    EXPECT_EQ(f->geometry.subchannels, 4u);
    EXPECT_EQ(f->geometry.slices_per_controller, 6u);
    // 2 controllers x 6 slices x 3 channels x 4 subchannels.
    EXPECT_EQ(hw_nand_dies(&f->geometry), 144u);
    // Copied before the close, since the folder was reached through the card and the ID check
    // below still needs the serial.
    std::string serial = f->conf.serial;
    EXPECT_EQ(hw_card_close(c, HW_END_STOP, &err), 0) << err;

    // The image is opened after the card was closed, so the check sees what is in the file rather
    // than what a running card holds.
    int fd = open((dir + "/nor.img").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    hw_nor_img img;
    ASSERT_EQ(hw_nor_img_attach(&img, fd, hw_gen2_nor_bytes_v2), 0);
    // 12 slices of 512 bytes, each with 16 places of 32 bytes.
    std::vector<char> ids(12 * 512);
    ASSERT_EQ(hw_nor_read(&img, 0x10000, ids.data(), ids.size()), 0);
    close(fd);
    for (unsigned s = 0; s < 12; s++)
        for (unsigned ch = 0; ch < 4; ch++)
            for (unsigned sc = 0; sc < 4; sc++) {
                // Places are counted with four channels a slice although the card has three. Slice
                // 7, channel 2, subchannel 3 is place 7 * 16 + 2 * 4 + 3 = 123, at byte 3936.
                const uint8_t *die = (const uint8_t *)&ids[(s * 16 + ch * 4 + sc) * 32];
                // Starts as zeros and stays so for channel 3, whose places must therefore read
                // 0x00 and not the erased 0xFF.
                uint8_t want[32] = {};
                if (ch < 3) {
                    // The table counts slices across the card, while the ID is made from
                    // controller and slice: card slice 7 is controller 1, slice 1.
                    hw_nand_die_id(serial.c_str(), s / 6, s % 6, ch, sc, want, 16);
                    for (unsigned j = 0; j < 16; j++)
                        want[16 + j] = (uint8_t)~want[j];
                }
                ASSERT_EQ(memcmp(die, want, 32), 0) << s << " " << ch << "/" << sc;
            }
}

TEST_F(HwFolder, ServesOneHostAtATime)
{
    std::string err;
    ASSERT_EQ(hw_mkcard(tmp + "/A", {}, &err), 0) << err;
    hw_card *c, *second;
    ASSERT_EQ(hw_card_open(tmp + "/A", &c, &err), 0) << err;
    // Both opens come from this one process, so the claim on the folder belongs to the open card
    // and not to the process. The refused open yields no card, and second is never closed.
    EXPECT_EQ(hw_card_open(tmp + "/A", &second, &err), -EBUSY);
    EXPECT_EQ(err, "card folder " + tmp + "/A is in use by another host");
    EXPECT_EQ(hw_card_close(c, HW_END_STOP, &err), 0);
    // Opening again shows that the close gave the folder free.
    ASSERT_EQ(hw_card_open(tmp + "/A", &c, &err), 0) << err;
    EXPECT_EQ(hw_card_close(c, HW_END_STOP, &err), 0);
}

TEST_F(HwFolder, StateTellsTheNextStartHowTheCardEnded)
{
    std::string err;
    const std::string dir = tmp + "/A";
    ASSERT_EQ(hw_mkcard(dir, {}, &err), 0) << err;
    /* Each round ends the card its way; the next open shows the result. */
    const struct { hw_end end; hw_start next; uint64_t keep; uint64_t boot; } rounds[] = {
        {HW_END_STOP, HW_START_RELOAD, 100, 200},
        {HW_END_REBOOT, HW_START_REBOOT, 1, 201},
        {HW_END_RUNNING, HW_START_POWER_CYCLE, 1, 2},   /* a powercut */
        {HW_END_STOP, HW_START_RELOAD, 103, 203},
    };
    hw_card *c;
    uint64_t keep, boot;        /* the card reads them until it is closed */
    ASSERT_EQ(hw_card_open(dir, &c, &err), 0) << err;
    EXPECT_EQ(hw_card_start(c), HW_START_POWER_CYCLE) << "a new card";
    for (unsigned i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        // hw_retain sets the variable, to the saved value or to the power-on value in its last
        // argument, so the round's own values have to be assigned after it.
        hw_retain(c, "keep", false, &keep, 1);
        hw_retain(c, "boot", true, &boot, 2);
        keep = 100 + i;
        boot = 200 + i;
        // While a card is open its state already says running. A host that dies without closing
        // leaves that line behind, and the next start takes it for a power cycle.
        EXPECT_EQ(read(dir + "/state"), "end = running\n");
        ASSERT_EQ(hw_card_close(c, rounds[i].end, &err), 0) << err;
        ASSERT_EQ(hw_card_open(dir, &c, &err), 0) << err;
        EXPECT_EQ(hw_card_start(c), rounds[i].next);
        // The reopened card is a new one, so both names are registered again. This overwrites the
        // 100 + i and 200 + i still in the variables: in round 1 keep goes from 101 to 1.
        hw_retain(c, "keep", false, &keep, 1);
        hw_retain(c, "boot", true, &boot, 2);
        EXPECT_EQ(keep, rounds[i].keep);
        EXPECT_EQ(boot, rounds[i].boot);
    }
    ASSERT_EQ(hw_card_close(c, HW_END_STOP, &err), 0);
    /* The parts' own registers ("reg part.name") aside. */
    std::istringstream state(read(dir + "/state"));
    std::string line, frame;
    while (std::getline(state, line))
        if (line.rfind("reg ", 0) != 0 || line.find('.') == std::string::npos)
            frame += line + "\n";
    // The values of round 3, 203 = 0xcb and 103 = 0x67, written out once more by the final close.
    // boot stands before keep although keep was registered first.
    EXPECT_EQ(frame, "end = stop\nreg boot = 0x00000000000000cb\nreg keep = 0x0000000000000067\n");
}

TEST_F(HwFolder, OpenRefusesAFolderItCannotTrust)
{
    std::string err;
    const std::string dir = tmp + "/A";
    ASSERT_EQ(hw_mkcard(dir, {}, &err), 0) << err;
    const std::string conf = read(dir + "/card.conf");
    // Each edit breaks one thing in a good card.conf. 0x100000000 is the first value that needs 33
    // bits. The change to 0x42 leaves a file that is well formed but no longer fits the image,
    // which was sized for device 0x40.
    const struct { const char *what; std::string from, to; const char *msg; } edits[] = {
        {"unknown key", "msi = 1", "msi = 1\ncolour = red", "unknown key colour"},
        {"missing key", "msi = 1\n", "", "missing key msi"},
        {"bad number", "revision = 1", "revision = one", "revision: bad value 'one'"},
        {"bad start", "bar0_start = auto", "bar0_start = soon", "bar0_start: bad value 'soon'"},
        {"FPGA version beyond 32 bits", "fpga_version = 67445", "fpga_version = 0x100000000",
         "fpga_version: bad value '0x100000000'"},
        {"other layout", "nand_layout = 1", "nand_layout = 2", "nand_layout 2 is not this model's layout 1"},
        {"image of another geometry", "device = 0x40", "device = 0x42", "nand.img holds"},
        {"part of the other generation", "device = 0x40", "device = 0x31", "part intel-mlc-v2 belongs to V2"},
    };
    for (const auto &e : edits) {
        SCOPED_TRACE(e.what);
        // Every edit starts from the untouched text, so the errors do not add up.
        std::string text = conf;
        size_t at = text.find(e.from);
        // An edit whose text is not found would leave a valid folder, so the test stops here
        // instead.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, e.from.size(), e.to);
        write(dir + "/card.conf", text);
        hw_card *c;
        EXPECT_EQ(hw_card_open(dir, &c, &err), -EINVAL);
        EXPECT_NE(err.find(e.msg), std::string::npos) << err;
    }
    // With the good card.conf back in place, the state file is the one reason left for the
    // refusal.
    write(dir + "/card.conf", conf);
    write(dir + "/state", "end = sleeping\n");
    hw_card *c;
    EXPECT_EQ(hw_card_open(dir, &c, &err), -EINVAL);
    EXPECT_EQ(err, dir + "/state: bad line 'end = sleeping'");
}

/* What the model keeps across host ends: the port's freeze mark in the
 * direct-write registers outlasts a stop and a reboot, not a powercut, on
 * the third-generation card too. */
TEST_F(HwFolder, MiscMarkFollowsTheCardsEnds)
{
    std::string err;
    const std::string dir = tmp + "/A";
    ASSERT_EQ(hw_mkcard(dir, {0x50, 2u, {}, {}}, &err), 0) << err;
    hw_card *c;
    ASSERT_EQ(hw_card_open(dir, &c, &err), 0) << err;
    hw_cfg_write(c, 0x04, 2, hw_cmd_memory);
    EXPECT_EQ(hw_cfg_read(c, 0x02, 2), 0x50u);
    const uint64_t mark = 0xBEEF000400008100ULL;
    // Written once, before the loop. Each round relies on the one before having kept the mark, so
    // the end that clears it has to come last.
    hw_mmio_write(c, 0, 0x30800, 8, mark);
    const struct { hw_end end; uint64_t want; } rounds[] = {
        {HW_END_STOP, mark}, {HW_END_REBOOT, mark}, {HW_END_RUNNING, 0}};
    for (const auto &r : rounds) {
        SCOPED_TRACE(r.end);
        ASSERT_EQ(hw_card_close(c, r.end, &err), 0) << err;
        ASSERT_EQ(hw_card_open(dir, &c, &err), 0) << err;
        // The command register has to be set again after each open, or the read below would not
        // reach BAR0.
        hw_cfg_write(c, 0x04, 2, hw_cmd_memory);
        EXPECT_EQ(hw_mmio_read(c, 0, 0x30800, 8), r.want);
    }
    ASSERT_EQ(hw_card_close(c, HW_END_STOP, &err), 0) << err;
}

/* The factory's bad blocks in the "bb" record of a two-controller card:
 * one nibble of code 5 per block, by card slice, channel, subchannel and
 * block, two blocks sharing a byte, the rest of the record erased. */
TEST_F(HwFolder, FactoryBadBlocksLandInTheBadBlockRecord)
{
    std::string err;
    const std::string dir = tmp + "/FB";
    // Controller, slice, channel, subchannel, block. The first two entries are neighbouring blocks
    // of the same die; the third is block 1 of the card's first die.
    const std::vector<hw_factory_bad> bad = {{1, 2, 1, 3, 6}, {1, 2, 1, 3, 7}, {0, 0, 0, 0, 1}};
    ASSERT_EQ(hw_mkcard(dir, {0x42, 2u, {}, 64u}, &err, {}, bad), 0) << err;
    hw_conf conf;
    ASSERT_EQ(hw_conf_defaults(0x42, &conf, &err), 0) << err;
    // The record is laid out by the part's full number of blocks, not by the 64 the folder was
    // made with.
    const uint64_t ebs = hw_nand_blocks_per_schan(hw_nand_find_part(conf.part.c_str()));
    // Controller 1, slice 2 is card slice 8, so the die is (8 * 3 + 1) * 4 + 3 = 103. Unlike the
    // die ID table, this record counts three channels a slice and leaves no gap for a fourth.
    const uint64_t pair = (((6 + 2) * 3 + 1) * 4 + 3) * ebs + 6;

    int fd = open((dir + "/nor.img").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    hw_nor_img img;
    ASSERT_EQ(hw_nor_img_attach(&img, fd, hw_gen2_nor_bytes_v2), 0);
    // Two blocks a byte, so the pair lies at pair / 2. One byte more is read to see that nothing
    // was marked after it.
    std::vector<uint8_t> rec((size_t)(pair / 2 + 2));
    ASSERT_EQ(hw_nor_read(&img, 0x200000, rec.data(), rec.size()), 0);
    close(fd);
    // 0x5F means that an odd block takes the high nibble and the even block before it, here block
    // 0, the low one.
    EXPECT_EQ(rec[0], 0x5F) << "block 1 of the first die: the odd nibble";
    EXPECT_EQ(rec[pair / 2], 0x55) << "blocks 6 and 7 share a byte";
    EXPECT_EQ(rec[pair / 2 + 1], 0xFF);
    // Starts at 1 because byte 0 holds the mark of block 1.
    for (size_t i = 1; i < pair / 2; i++)
        ASSERT_EQ(rec[i], 0xFF) << i;
}
