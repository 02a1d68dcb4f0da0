/* The NOR chip driver over a modelled card's NOR chip: the partition tables,
 * V2 reads, buffered programs and erases with first-use unlocks and the
 * 0xA2 retry, V1 bank selection and the access grant, statistics, and the
 * freeze after a busy-wait timeout. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "diagnostic/pxmdebug.h"
#include "kplat/host.h"
#include "port/enor/ynor.h"
#include "port_test_util.h"
#include "test_util.h"

namespace {

constexpr u64 MiB = 1ull << 20;
// Added to a partition's offset to get the address the chip sees for the software bank: vformat at
// 0x7F0000 shows up in the trace as 0x800000 + 0x7F0000 = 0xFF0000. Manufacturing bank partitions
// appear at their plain offset.
constexpr u64 V1_SW = 8 * MiB;   /* the model's image offset of the V1 software bank */

// One command as the chip decoded it, reduced to kind and address. Lengths and data are not kept,
// so a test that cares about them has to read the flash back.
struct kind_at {
    hw_nor_kind kind;
    u64 addr;
    bool operator==(const kind_at &o) const { return kind == o.kind && addr == o.addr; }
};

// Turns a command list into one line so that a failed comparison prints both sequences in full. An
// erase at 0 followed by a program at 0x10 gives "erase@0x0 program@0x10"; an empty list gives an
// empty string.
std::string kinds_text(const std::vector<kind_at> &v)
{
    // Indexed directly by kind, so the order must follow the hw_nor_kind enumerators, and a new
    // kind needs an entry here.
    static const char *const names[] = {"read", "program", "erase", "unlock", "lock"};
    std::string s;
    // The longest entry is a space, "program", "@0x" and 16 hex digits: 27 characters plus the
    // terminator, well within 48.
    char b[48];
    for (const kind_at &k : v) {
        snprintf(b, sizeof(b), "%s%s@0x%llx", s.empty() ? "" : " ", names[k.kind], (unsigned long long)k.addr);
        s += b;
    }
    return s;
}

// Holds one plugged card and the driver state that goes with it. A test normally calls plug()
// first and then works through part() and the driver's functions; a test that plugs or initialises
// by hand must set the inited flag itself if TearDown is to shut the driver down.
class Ynor : public ::testing::Test {
protected:
    u32 gw = 0;

    void SetUp() override
    {
        // Tests compare exact message counts, so lines left by an earlier test would break them.
        plat_dmesg_clear();
        plat_fail_clear();
        default_severity = 3;
        ASSERT_EQ(pxmdebug_init(), 0);
    }
    void TearDown() override
    {
        // Shutdown comes before the unplug because the driver was initialised with this card's BAR
        // and PCI device. The flag keeps shutdown away from a card whose init failed or was not
        // attempted.
        if (inited)
            ynor_shutdown(gw, pc.pdev);
        port_card_unplug(&pc);
        pxmdebug_exit();
        plat_fail_clear();
        // Several tests speed the clock up to get through long busy waits. Resetting it here also
        // covers a test that left early on a failed assertion.
        plat_clock_set_speed(1);
        port_hard_errors_clear();
    }

    // Plugs a card of the given device id and initialises the driver for it under card id gwid.
    // The assertions return from this helper alone, so after a failure the test body still runs
    // on.
    void plug(u16 device, u32 gwid = 0)
    {
        gw = gwid;
        ASSERT_EQ(port_card_plug(&pc, device, 0), 0);
        ASSERT_EQ(ynor_init(gw, pc.bar0, pc.pdev), 0);
        inited = true;
        // Drops whatever init sent to the chip, so that a test's first look at the trace shows its
        // own commands.
        hw_nor_chip_trace_clear(pc.chip);
    }

    // Opens a partition by id. A failed open is recorded as a test failure and yields a null
    // pointer, which the callers pass on unchecked.
    ynor_flash_partition *part(u32 id)
    {
        ynor_flash_partition *p = nullptr;
        EXPECT_EQ(ynor_open(gw, id, &p), 0) << "partition " << id;
        return p;
    }

    // Fetches the operations table that ynor_get_params reports. The params structure is a local,
    // but the table it points to belongs to the driver, so the pointer stays usable after the
    // return.
    const ynor_chip_ops *ops(ynor_flash_partition *p)
    {
        ynor_params prm{};
        EXPECT_EQ(ynor_get_params(p, &prm), 0);
        return prm.ops;
    }

    // Sets one of the card model's knobs. The model's own error text goes into the failure
    // message, which helps with a misspelt knob name or argument.
    void knob(const std::string &name, const std::vector<std::string> &args)
    {
        std::string err;
        ASSERT_EQ(hw_knob_set(pc.card, name, args, &err), 0) << name << ": " << err;
    }

    /* The commands the chip decoded since the last clear, without reads. */
    std::vector<kind_at> commands(bool with_reads = false)
    {
        std::vector<kind_at> out;
        for (const hw_nor_cmd &c : hw_nor_chip_trace(pc.chip))
            if (with_reads || c.kind != HW_NOR_READ)
                out.push_back({c.kind, c.addr});
        return out;
    }

    // The cast to a char pointer makes off a byte offset into the BAR.
    u32 reg(u32 off) { return readl((char __iomem *)pc.bar0 + off); }

    port_card pc;
    bool inited = false;
};

/* ---- Tables -------------------------------------------------------------------- */

struct table_row {
    // The expected values for one partition; table is the index (0 or 1) of the partition table
    // that must hold it.
    u32 id;
    const char *name;
    u64 size, offset, erase;
    u32 table;
};

// Checks a card's layout from three sides: each listed id opens with the right geometry, each
// absent id is refused, and the rows of both tables stand in the given order. The order is checked
// separately because partition ids do not follow it: on V2, id 8 is the first row of table 1.
void check_tables(Ynor *t, u32 gw, const std::vector<table_row> &rows, const std::vector<u32> &absent,
                  const std::vector<std::vector<const char *>> &order, const ynor_chip_ops *want_ops)
{
    for (const table_row &r : rows) {
        SCOPED_TRACE(r.name);
        ynor_flash_partition *p = nullptr;
        ASSERT_EQ(ynor_open(gw, r.id, &p), 0);
        EXPECT_STREQ(p->name, r.name);
        EXPECT_EQ(p->size, r.size);
        EXPECT_EQ(p->offset, r.offset);
        EXPECT_EQ(p->erase_size, r.erase);
        EXPECT_EQ(p->table->index, r.table);
        ynor_params prm{};
        ASSERT_EQ(ynor_get_params(p, &prm), 0);
        EXPECT_EQ(prm.size, r.size);
        EXPECT_EQ(prm.erase_size, r.erase);
        EXPECT_EQ(prm.write_unit, 2u);
        EXPECT_EQ(prm.read_unit, 2u);
        EXPECT_STREQ(prm.name, r.name);
        // Compares addresses, not contents: the partitions of one card are expected to share a
        // single operations table.
        EXPECT_EQ(prm.ops, want_ops);
        ynor_close(p);
    }
    // These ids are within the valid range but have no row on this kind of card, hence -ENODEV and
    // not the -EINVAL given for an id out of range.
    for (u32 id : absent) {
        ynor_flash_partition *p = nullptr;
        EXPECT_EQ(ynor_open(gw, id, &p), -ENODEV) << "partition " << id;
    }
    nor_per_gw *g = ynor_card(gw);
    ASSERT_NE(g, nullptr);
    for (u32 t = 0; t < 2; t++) {
        size_t i = 0;
        for (; i < order[t].size(); i++)
            EXPECT_STREQ(g->tables[t].parts[i].name, order[t][i]) << "table " << t << " row " << i;
        // A row of size 0 ends a table. After the loop i is the number of expected names, so this
        // looks at the row just past them and catches an extra partition.
        EXPECT_EQ(g->tables[t].parts[i].size, 0u) << "table " << t << " ends after " << i << " rows";
    }
    (void)t;
}

TEST_F(Ynor, V2TablesAsThePart)
{
    plug(0x40);
    // The first 0x20000 bytes use 32 KiB blocks and hold vformat, dieid and serial_info back to
    // back; the other partitions use 128 KiB blocks. The two images are adjacent as well:
    // 0x4000000 + 0x2000000 = 0x6000000, where the second begins.
    const std::vector<table_row> rows = {
        {0, "v2_image", 0x2000000, 0x4000000, 0x20000, 0},
        {1, "v2_secondary_image", 0x2000000, 0x6000000, 0x20000, 0},
        {2, "pecounts", 0x800000, 0x800000, 0x20000, 1},
        {3, "bb", 0x600000, 0x200000, 0x20000, 1},
        {4, "dieid", 0x8000, 0x10000, 0x8000, 1},
        {6, "serial_info", 0x8000, 0x18000, 0x8000, 1},
        {7, "vformat", 0x10000, 0, 0x8000, 1},
        {8, "diags", 0x100000, 0x100000, 0x20000, 1},
        {10, "oem_info", 0x20000, 0x3C00000, 0x20000, 1},
        {11, "option_rom", 0x400000, 0x2000000, 0x20000, 1},
    };
    check_tables(this, gw, rows, {5, 9},
                 {{"v2_image", "v2_secondary_image"},
                  {"diags", "pecounts", "bb", "vformat", "dieid", "serial_info", "oem_info", "option_rom"}},
                 ops(part(0)));
    ynor_params prm{};
    ASSERT_EQ(ynor_get_params(part(0), &prm), 0);
    EXPECT_EQ(prm.ops->read, ynor_read_v2);
    EXPECT_EQ(prm.ops->program, ynor_buffered_program_v2);
    EXPECT_EQ(prm.ops->erase, ynor_block_erase_v2);
    EXPECT_EQ(ynor_get_params(part(0), nullptr), -EINVAL);
}

TEST_F(Ynor, V1TablesAsThePart)
{
    plug(0x31);
    // Offsets repeat between the tables: tasmel_image and diags both start at 0, serial_info and
    // vformat both at 0x7F0000. They don't collide because table 0 lies in the manufacturing bank
    // and table 1 in the software bank, so on V1 an offset means nothing without its table.
    const std::vector<table_row> rows = {
        {0, "tasmel_image", 0x530000, 0, 0x10000, 0},
        {2, "pecounts", 0x400000, 0x100000, 0x10000, 1},
        {3, "bb", 0x200000, 0x500000, 0x10000, 1},
        {4, "dieid", 0x2000, 0x7F4000, 0x2000, 1},
        {5, "corvel_image", 0x270000, 0x580000, 0x10000, 0},
        {6, "serial_info", 0x2000, 0x7F0000, 0x2000, 0},
        {7, "vformat", 0x4000, 0x7F0000, 0x2000, 1},
        {8, "diags", 0x100000, 0, 0x10000, 1},
        {9, "hw_bad_block", 0x40000, 0x530000, 0x10000, 0},
    };
    check_tables(this, gw, rows, {1, 10, 11},
                 {{"tasmel_image", "hw_bad_block", "corvel_image", "serial_info"},
                  {"diags", "pecounts", "bb", "vformat", "dieid"}},
                 ops(part(0)));
    ynor_params prm{};
    ASSERT_EQ(ynor_get_params(part(0), &prm), 0);
    EXPECT_EQ(prm.ops->read, ynor_read);
    EXPECT_EQ(prm.ops->program, ynor_program);
    EXPECT_EQ(prm.ops->erase, ynor_block_erase);
    /* Initialisation leaves the bank bit clear. */
    EXPECT_EQ(reg(YNOR_CTR_OFF) & 0x8000u, 0u);
}

TEST_F(Ynor, OpenRefusesBadIds)
{
    plug(0x40);
    struct open_case { u32 gw, part; int rc; const char *log; };
    // Ids out of range (card 24, partition 12) give -EINVAL and a log line. Ids in range with
    // nothing behind them give -ENODEV, and for those rows the log is not checked.
    const open_case cases[] = {
        {24, 0, -EINVAL, "NOR open requested on invalid device 24.  Valid GWs are 0-23."},
        {0, 12, -EINVAL, "NOR open requested on invalid device 0 partition 12."},
        {0, 5, -ENODEV, nullptr},                   /* V1 only */
        {3, 0, -ENODEV, nullptr},                   /* no card there */
    };
    for (const open_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.gw) + "/" + std::to_string(c.part));
        ynor_flash_partition *p = nullptr;
        EXPECT_EQ(ynor_open(c.gw, c.part, &p), c.rc);
        if (c.log) {
            EXPECT_EQ(port_dmesg_count(c.log), 1);
        }
    }
}

TEST_F(Ynor, CardNamesAndDevices)
{
    struct name_case { u32 id; const char *name; };
    // Names count like spreadsheet columns, without a zero digit: 25 is "z", 26 starts again at
    // "aa", 51 = 26 + 25 is "az" and 52 is "ba". The cases sit on either side of each carry.
    const name_case cases[] = {{0, "a"}, {23, "x"}, {25, "z"}, {26, "aa"}, {27, "ab"}, {51, "az"}, {52, "ba"}};
    for (const name_case &c : cases) {
        char n[4] = {};
        ynor_card_name(c.id, n);
        EXPECT_STREQ(n, c.name) << c.id;
    }
    /* An unknown device id is refused before any register is touched. */
    struct pci_dev fake {};
    fake.device = 0x44;
    // The BAR is null here, so a register access ahead of the device check would crash the test
    // instead of passing unnoticed.
    EXPECT_EQ(ynor_init(2, nullptr, &fake), -EINVAL);
    ynor_flash_partition *p = nullptr;
    EXPECT_EQ(ynor_open(2, 0, &p), -ENODEV);

    plug(0x40, 7);
    EXPECT_STREQ(ynor_get_name(7), "h");
    // The list follows the operation numbers from 0; index 5 is one past the last operation and
    // must give the fallback text.
    const char *const kinds[] = {"READ", "WRITE", "ERASE", "UNLOCK", "LOCK", "UNKNOWN"};
    for (int k = 0; k < 6; k++)
        EXPECT_STREQ(get_op_string(k), kinds[k]);
}

TEST_F(Ynor, InitUndoesAFailedAllocation)
{
    /* "bb" holds 48 lock flags (0x600000 / 0x20000): the third row of table 1. */
    ASSERT_EQ(port_card_plug(&pc, 0x40, 0), 0);
    // The failure is aimed by size. With one flag per erase block the V2 partitions need 256, 256,
    // 8, 64, 48, 2, 1, 1, 1 and 32 flags, so 48 bytes picks out "bb" alone. A change to the V2
    // table or to the flag's size would move the target.
    plat_fail_add({PLAT_FAIL_KMALLOC, 1, 48, "", 1});
    EXPECT_EQ(ynor_init(0, pc.bar0, pc.pdev), -ENOMEM);
    // The size is printed in hex, 0x30 being 48, and the row counts from 0, so partition 2 is the
    // third row.
    EXPECT_EQ(port_dmesg_count("Failed to allocated mem 30 bytes while initing 1 partition 2."), 1);
    ynor_flash_partition *p = nullptr;
    EXPECT_EQ(ynor_open(0, 7, &p), -ENODEV);
    // The failure happened in table 1, but table 0 must be undone too: not marked as initialised
    // and with no flag array left behind.
    EXPECT_EQ(ynor_card(0)->tables[0].initialised, 0u);
    EXPECT_EQ(ynor_card(0)->tables[0].parts[0].lock_flags, nullptr);
    plat_fail_clear();
    // A second init on the same card must succeed once allocation works again. The card is already
    // plugged, so plug() can't be used and the flag for TearDown is set by hand.
    ASSERT_EQ(ynor_init(0, pc.bar0, pc.pdev), 0);
    inited = true;
    EXPECT_EQ(ynor_card(0)->tables[1].initialised, 1u);
}

/* ---- V2 operations -------------------------------------------------------------- */

TEST_F(Ynor, V2RangeEdges)
{
    plug(0x40);
    ynor_flash_partition *vf = part(7);                 /* 0x10000 at 0, 32 KiB blocks */
    std::vector<u8> buf(0x8000, 0);
    struct range_case { const char *what; int op; u64 off, len; int rc; };
    // The rows also fix which check wins. The program of 5 bytes at 0xFFFC is both odd and too
    // long, and the erase of 0x8001 bytes is both too long and not one block; both must give
    // -ENOSPC, so the range is judged before the shape of the request.
    const range_case cases[] = {
        {"read ending at the end", 0, 0xFFFE, 2, 0},
        {"read one byte over", 0, 0xFFFE, 3, -ENOSPC},
        {"read past the end", 0, 0x10000, 2, -ENOSPC},
        {"program ending at the end", 1, 0xFFFC, 4, 0},
        {"program one byte over", 1, 0xFFFC, 5, -ENOSPC},
        {"program of an odd length", 1, 0x100, 3, -EINVAL},
        {"erase of the last block", 2, 0x8000, 0x8000, 0},
        {"erase one byte over", 2, 0x8000, 0x8001, -ENOSPC},
        {"erase of two blocks", 2, 0, 0x10000, -EINVAL},
        {"erase of half a block", 2, 0, 0x4000, -EINVAL},
        {"erase not on a block", 2, 0x4000, 0x8000, -EINVAL},
    };
    for (const range_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Operation codes in the table: 0 reads, 1 programs, anything else erases.
        int rc = c.op == 0   ? ynor_read_v2(vf, buf.data(), c.off, c.len)
                 : c.op == 1 ? ynor_buffered_program_v2(vf, buf.data(), c.off, c.len)
                             : ynor_block_erase_v2(vf, c.off, c.len);
        EXPECT_EQ(rc, c.rc);
    }
    EXPECT_EQ(port_dmesg_count("Unexpected request, request to access a offset beyond the partiton. Drive = a, "
                               "part = vformat, absoffset 0xfffe , reloffset = 65534, len = 3, pid = "),
              1);
    // These counts match the -ENOSPC rows: two reads, one program, one erase. Requests refused
    // with -EINVAL must not log this message, or the numbers would be higher.
    EXPECT_EQ(port_dmesg_count(" op =read"), 2);
    EXPECT_EQ(port_dmesg_count(" op =write"), 1);
    EXPECT_EQ(port_dmesg_count(" op =erase"), 1);
    EXPECT_EQ(port_dmesg_count("Unexpected request, request of erase of more than 1 erase block. Drive = a, part = "
                               "vformat, absoffset 0x0 ,len = 65536, pid = "),
              1);
    EXPECT_TRUE(port_hard_errors().empty());
}

TEST_F(Ynor, V2ProgramsThroughTheBufferAndReadsBack)
{
    plug(0x40);
    ynor_flash_partition *diags = part(8);
    // Programming can only clear bits, so the block has to be erased before data can be read back
    // as written. All the cases below stay inside this one block and do not overlap each other.
    ASSERT_EQ(ynor_block_erase_v2(diags, 0x20000, 0x20000), 0);
    struct prog_case { const char *what; u64 off, len; u64 programs; };
    // A program command carries at most 1024 bytes, so 1500 bytes go out as 1024 + 476 in two
    // commands. The split goes by length, not by address: the 1024 bytes at 0x20100 cross a 1 KiB
    // boundary and still count as one command.
    const prog_case cases[] = {
        {"one word", 0x20000, 2, 1},
        {"a full buffer", 0x20100, 1024, 1},
        {"a buffer and a bit", 0x21000, 1500, 2},
        {"three buffers", 0x22000, 3072, 3},
    };
    for (const prog_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> data(c.len), back(c.len);
        // The odd step of 7 makes any 256 neighbouring bytes differ, so swapped bytes within a
        // word or data shifted by one would show up.
        for (size_t i = 0; i < c.len; i++)
            data[i] = (u8)(i * 7 + c.off);
        u64 before = hw_nor_chip_count(pc.chip, HW_NOR_PROGRAM);
        ASSERT_EQ(ynor_buffered_program_v2(diags, data.data(), c.off, c.len), 0);
        EXPECT_EQ(hw_nor_chip_count(pc.chip, HW_NOR_PROGRAM) - before, c.programs);
        ASSERT_EQ(ynor_read_v2(diags, back.data(), c.off, c.len), 0);
        EXPECT_EQ(back, data);
    }
    /* Reads of any alignment. */
    u8 odd[3] = {};
    // Start and length are both odd, which a read must accept although a program of odd length is
    // refused. The bytes come from the "a full buffer" case, at indexes 1 to 3, so the first is 7
    // and the last 21.
    ASSERT_EQ(ynor_read_v2(diags, odd, 0x20101, 3), 0);
    EXPECT_EQ(odd[0], (u8)(1 * 7 + 0x20100));
    EXPECT_EQ(odd[2], (u8)(3 * 7 + 0x20100));
    /* Bits only clear: programming over data ANDs. */
    u8 ones[2] = {0xF0, 0x0F}, got[2] = {};
    ASSERT_EQ(ynor_buffered_program_v2(diags, ones, 0x20000, 2), 0);
    ASSERT_EQ(ynor_read_v2(diags, got, 0x20000, 2), 0);
    EXPECT_EQ(got[0], (u8)(0xF0 & (u8)0x20000));
    EXPECT_TRUE(port_hard_errors().empty());
}

TEST_F(Ynor, V2UnlocksEachBlockOncePerLoad)
{
    plug(0x40);
    ynor_flash_partition *vf = part(7);     /* blocks at 0 and 0x8000 */
    const u8 w[4] = {0x12, 0x34, 0x56, 0x78};
    // The op codes are 1 for program, 2 for erase and 3 for shutting the driver down and
    // initialising it again.
    struct step { const char *what; int op; u64 off, len; std::vector<kind_at> want; };
    // The steps build on each other and can't be reordered, since which blocks are already
    // unlocked carries over. The unlock goes to the first address used in the block, 0x100 in the
    // first step, not to the block's start. In the step that crosses blocks, block 0 is already
    // unlocked, so just 0x8000 gets an unlock.
    const std::vector<step> steps = {
        {"first program of block 0", 1, 0x100, 2, {{HW_NOR_UNLOCK, 0x100}, {HW_NOR_PROGRAM, 0x100}}},
        {"second program of block 0", 1, 0x200, 2, {{HW_NOR_PROGRAM, 0x200}}},
        {"erase of block 0", 2, 0, 0x8000, {{HW_NOR_ERASE, 0}}},
        {"a buffer across into block 1: unlock mid-buffer", 1, 0x7FFE, 4,
         {{HW_NOR_UNLOCK, 0x8000}, {HW_NOR_PROGRAM, 0x7FFE}}},
        {"erase of block 1", 2, 0x8000, 0x8000, {{HW_NOR_ERASE, 0x8000}}},
        {"reload", 3, 0, 0, {}},
        {"first erase of block 0 after the reload", 2, 0, 0x8000, {{HW_NOR_UNLOCK, 0}, {HW_NOR_ERASE, 0}}},
        {"then a program there", 1, 0x10, 2, {{HW_NOR_PROGRAM, 0x10}}},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        hw_nor_chip_trace_clear(pc.chip);
        if (s.op == 1)
            ASSERT_EQ(ynor_buffered_program_v2(vf, w, s.off, s.len), 0);
        else if (s.op == 2)
            ASSERT_EQ(ynor_block_erase_v2(vf, s.off, s.len), 0);
        else {
            ynor_shutdown(gw, pc.pdev);
            ASSERT_EQ(ynor_init(gw, pc.bar0, pc.pdev), 0);
            // The partition is opened again because the pointer from before the shutdown belongs
            // to the previous load.
            vf = part(7);
        }
        EXPECT_EQ(kinds_text(commands()), kinds_text(s.want));
    }
    u8 back[4] = {};
    // These four bytes straddle the block boundary, two on each side, so one read covers both
    // erases. The AND is 0xFF just when all four bytes are 0xFF.
    ASSERT_EQ(ynor_read_v2(vf, back, 0x7FFE, 4), 0);
    EXPECT_EQ(back[0] & back[1] & back[2] & back[3], 0xFF);    /* both blocks erased since */
    ASSERT_EQ(ynor_read_v2(vf, back, 0x10, 2), 0);
    EXPECT_EQ(back[0], 0x12);
    EXPECT_EQ(back[1], 0x34);
    EXPECT_TRUE(port_hard_errors().empty());
}

TEST_F(Ynor, V2EraseStatusErrors)
{
    plug(0x40);
    ynor_flash_partition *bb = part(3);     /* 0x200000, 128 KiB blocks */
    const u64 blk = 0x200000;
    /* Block 0 of "bb" is unlocked in this load first; block 1 is not. */
    ASSERT_EQ(ynor_block_erase_v2(bb, 0, 0x20000), 0);
    // One forced-status scenario: times is how many erase commands get the status, want is the
    // full command sequence, and failed_logs is how many failure messages the case adds.
    struct st_case {
        const char *what;
        u64 off;
        const char *status;
        const char *times;
        int rc;
        std::vector<kind_at> want;
        int failed_logs;
    };
    const std::vector<st_case> cases = {
        {"0xA2 on an unlocked block: one retry", 0, "0xA2", "1", 0,
         {{HW_NOR_ERASE, blk}, {HW_NOR_LOCK, blk}, {HW_NOR_UNLOCK, blk}, {HW_NOR_ERASE, blk}}, 0},
        {"0xA2 on a block first used: unlock, then the retry", 0x20000, "0xA2", "1", 0,
         {{HW_NOR_UNLOCK, blk + 0x20000}, {HW_NOR_ERASE, blk + 0x20000}, {HW_NOR_LOCK, blk + 0x20000},
          {HW_NOR_UNLOCK, blk + 0x20000}, {HW_NOR_ERASE, blk + 0x20000}}, 0},
        {"0xA2 twice: only one retry, then -1", 0, "0xA2", "2", -1,
         {{HW_NOR_ERASE, blk}, {HW_NOR_LOCK, blk}, {HW_NOR_UNLOCK, blk}, {HW_NOR_ERASE, blk}}, 1},
        {"another status: no retry", 0, "0x90", "1", -1, {{HW_NOR_ERASE, blk}}, 1},
    };
    // A running total, because the log is not cleared between cases: 0, 0, 1, then 2. An erase
    // rescued by the retry must leave it unchanged.
    int failed = 0;
    for (const st_case &c : cases) {
        SCOPED_TRACE(c.what);
        knob("nor-status", {"erase", c.status, c.times});
        hw_nor_chip_trace_clear(pc.chip);
        EXPECT_EQ(ynor_block_erase_v2(bb, c.off, 0x20000), c.rc);
        EXPECT_EQ(kinds_text(commands()), kinds_text(c.want));
        failed += c.failed_logs;
        EXPECT_EQ(port_dmesg_count("Erase of Rflash failed. Drive = a, part = bb, offset = "), failed);
    }
    EXPECT_GE(port_dmesg_count("NOR flash Programming Error. AR 0x"), 4);
    EXPECT_TRUE(port_hard_errors().empty());
}

TEST_F(Ynor, V2ProgramStatusErrorIsMinusOne)
{
    plug(0x40);
    ynor_flash_partition *diags = part(8);
    knob("nor-status", {"program", "0x92", "1"});
    // 1200 bytes need two buffers, 1024 + 176, so a second program command in the trace would show
    // that the driver carried on after the error.
    std::vector<u8> data(1200, 0x5A);
    hw_nor_chip_trace_clear(pc.chip);
    EXPECT_EQ(ynor_buffered_program_v2(diags, data.data(), 0, data.size()), -1);
    /* The first buffer failed; the rest were not sent. */
    EXPECT_EQ(kinds_text(commands()), kinds_text({{HW_NOR_UNLOCK, 0x100000}, {HW_NOR_PROGRAM, 0x100000}}));
    EXPECT_EQ(port_dmesg_count("Write of Rflash failed. Drive = a, part = diags, offset = 0, len = 1200, data = 0x5a5a"),
              1);
    EXPECT_EQ(port_dmesg_count("NOR flash Programming Error. AR 0x"), 1);
    /* The lock was released: the next request goes through. */
    EXPECT_EQ(ynor_buffered_program_v2(diags, data.data(), 0, 2), 0);
}

TEST_F(Ynor, StatisticsAndOptimes)
{
    plug(0x40);
    ynor_flash_partition *vf = part(7);
    u8 buf[8] = {};
    // Reads go word by word and each word is counted as an operation, so 8 bytes make 4. The erase
    // below brings its own unlock since it is the first use of the block, and the program after it
    // needs none.
    ASSERT_EQ(ynor_read_v2(vf, buf, 0, 8), 0);                      /* 4 reads */
    ASSERT_EQ(ynor_block_erase_v2(vf, 0, 0x8000), 0);               /* unlock, erase */
    ASSERT_EQ(ynor_buffered_program_v2(vf, buf, 0, 8), 0);          /* 1 program */

    nor_per_gw *g = ynor_card(gw);
    EXPECT_EQ(g->stats[YNOR_OP_READ].reads_total, 4u);              /* not busy: one status read each */
    EXPECT_EQ(g->stats[YNOR_OP_READ].reads_min, 1u);
    EXPECT_EQ(g->stats[YNOR_OP_READ].reads_last, 1u);
    EXPECT_EQ(g->stats[YNOR_OP_ERASE].reads_total, 1u);
    EXPECT_EQ(g->stats[YNOR_OP_UNLOCK].reads_total, 1u);
    EXPECT_EQ(g->stats[YNOR_OP_WRITE].reads_total, 1u);
    // No lock command was sent, so the minimum still holds its starting value of all ones. The
    // text output prints that as -1.
    EXPECT_EQ(g->stats[YNOR_OP_LOCK].reads_min, ~0ull);
    /* A read may straddle a tick boundary: count the first second's buckets. */
    EXPECT_EQ(std::accumulate(g->hist[YNOR_OP_READ], g->hist[YNOR_OP_READ] + 100, 0ull), 4u);

    struct vreg r {};
    // The show function finds the card through priv, so this stands in for the open file.
    r.priv = g;
    std::vector<char> out(8192, 0);
    int n = nor_optime_show(&r, out.data(), out.size());
    std::string text(out.data(), n);
    const char *const lines[] = {
        "Status cleared for READ operation with in 8 secs and more: 4 0 0 0 0 0 0 0 0\n",
        "READ status-read-counts Min/Max/Total/Last: 1/1/4/1\n",
        "Status cleared for WRITE operation with in 8 secs and more: 1 0 0 0 0 0 0 0 0\n",
        "Status cleared for ERASE operation with in 8 secs and more: 1 0 0 0 0 0 0 0 0\n",
        "Status cleared for UNLOCK operation with in 8 secs and more: 1 0 0 0 0 0 0 0 0\n",
        "Status cleared for LOCK operation with in 8 secs and more: 0 0 0 0 0 0 0 0 0\n",
        "LOCK status-read-counts Min/Max/Total/Last: -1/0/0/0\n",
        "LOCK tsc Min/Max/Total/Last: -1/0/0/0\n",
    };
    for (const char *l : lines)
        EXPECT_NE(text.find(l), std::string::npos) << l << "in\n" << text;
    // Three lines for each of the five operations: the histogram, the status read counts and the
    // tsc figures.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
    // The tsc values differ from run to run, so only the line's position is checked. The line
    // before it is 52 characters with its newline, which holds as long as its four numbers have
    // one digit each.
    EXPECT_EQ(text.find("READ tsc Min/Max/Total/Last: "), text.find("READ status-read-counts") + 52);
}

TEST_F(Ynor, V2LongBusySpinsThenSleeps)
{
    /* 9 s of busy on a fast clock: past the 8 s spin budget, so the sleeping
     * phase ends the wait; the histogram counts it among 800 ticks or more. */
    plug(0x40);
    ynor_flash_partition *vf = part(7);
    knob("nor-busy", {"read", "9000"});
    // At 100 times normal speed the 9 s of busy take about 90 ms of real time.
    plat_clock_set_speed(100);
    u8 b[2];
    EXPECT_EQ(ynor_read_v2(vf, b, 0, 2), 0);
    nor_per_gw *g = ynor_card(gw);
    // The bucket at index YNOR_HIST_TICKS is the last one and collects all waits too long for the
    // per-tick buckets; 9 s is about 900 ticks.
    EXPECT_EQ(g->hist[YNOR_OP_READ][YNOR_HIST_TICKS], 1u);
    EXPECT_GT(g->stats[YNOR_OP_READ].reads_last, 1u);
    // A slow operation that does finish must not freeze the card; that is left to the full
    // timeout.
    EXPECT_FALSE(ynor_frozen(gw));
}

/* ---- V1 operations ------------------------------------------------------------------ */

TEST_F(Ynor, V1BanksAndTheManufacturingRefusal)
{
    plug(0x31);
    ynor_flash_partition *serial = part(6), *diags = part(8), *vformat = part(7);

    /* serial_info sits in the manufacturing bank: the factory's record, version 4. */
    u8 ver[2] = {};
    // The flash holds the version as a little-endian word, put together from its two bytes below.
    ASSERT_EQ(ynor_read(serial, ver, 0, 2), 0);
    EXPECT_EQ(ver[0] | ver[1] << 8, 4);
    EXPECT_EQ(kinds_text(commands(true)), kinds_text({{HW_NOR_READ, 0x7F0000}}));
    EXPECT_EQ(reg(YNOR_CTR_OFF) & 0x8000u, 0u);

    struct v1_case { const char *what; int op; ynor_flash_partition *p; u64 off, len; int rc; std::vector<kind_at> want; };
    const u8 data[4] = {0xA5, 0x5A, 0x3C, 0xC3};
    // Refused requests must leave the trace empty. V1 programs one word per command, so 4 bytes at
    // 0x10 give programs at 0x10 and 0x12, and an erase may span several blocks, unlike on V2. The
    // read of diags relies on the row before it having programmed that data.
    const std::vector<v1_case> cases = {
        {"program serial_info", 1, serial, 0, 2, -ENOSYS, {}},
        {"erase serial_info", 2, serial, 0, 0x2000, -ENOSYS, {}},
        {"program diags (software bank)", 1, diags, 0x10, 4, 0,
         {{HW_NOR_PROGRAM, V1_SW + 0x10}, {HW_NOR_PROGRAM, V1_SW + 0x12}}},
        {"read diags", 0, diags, 0x10, 4, 0, {{HW_NOR_READ, V1_SW + 0x10}, {HW_NOR_READ, V1_SW + 0x12}}},
        {"erase of vformat's 16 KiB: both 8 KiB blocks after one grant", 2, vformat, 0, 0x4000, 0,
         {{HW_NOR_ERASE, V1_SW + 0x7F0000}, {HW_NOR_ERASE, V1_SW + 0x7F2000}}},
        {"read ending at the end of vformat", 0, vformat, 0x3FFE, 2, 0, {{HW_NOR_READ, V1_SW + 0x7F3FFE}}},
        {"read one byte over", 0, vformat, 0x3FFE, 3, -ENOSPC, {}},
    };
    for (const v1_case &c : cases) {
        SCOPED_TRACE(c.what);
        hw_nor_chip_trace_clear(pc.chip);
        u8 buf[4] = {};
        int rc = c.op == 0   ? ynor_read(c.p, buf, c.off, c.len)
                 : c.op == 1 ? ynor_program(c.p, data, c.off, c.len)
                             : ynor_block_erase(c.p, c.off, c.len);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(kinds_text(commands(true)), kinds_text(c.want));
        EXPECT_EQ(reg(YNOR_CTR_OFF) & 0x8000u, 0u) << "bank bit left set";
        // Matches just the "read diags" row, where the buffer must hold what the previous row
        // programmed.
        if (c.op == 0 && c.rc == 0 && c.p == diags) {
            EXPECT_EQ(memcmp(buf, data, 4), 0);
        }
    }
    EXPECT_EQ(port_dmesg_count("Attempting to write into MFG NOR flash. Drive = a, part = serial_info, offset = 0, "
                               "len = 2, pid = "),
              1);
    EXPECT_EQ(port_dmesg_count("Attempting to erase MFG NOR flash. Drive = a, part = serial_info, offset = 0, "
                               "len = 8192, pid = "),
              1);
    /* The erase left vformat erased. */
    std::vector<u8> vf(0x4000);
    ASSERT_EQ(ynor_read(vformat, vf.data(), 0, vf.size()), 0);
    EXPECT_EQ(vf, std::vector<u8>(0x4000, 0xFF));
    EXPECT_TRUE(port_hard_errors().empty()) << port_hard_errors().front();
}

/* ---- Busy timeout and the freeze ------------------------------------------------------ */

struct freeze_case {
    // A card generation to freeze. The partition is given twice: by id to open it and by name to
    // look for it in the log.
    const char *what;
    u16 device;
    const char *part_name;
    u32 part;
};

/* The freeze outlives ynor_shutdown and ynor_init, so within this process
 * each freezing case takes a card id not frozen yet (ids 8-23). */
class YnorFreeze : public Ynor {
protected:
    // Picks the lowest card id from 8 upwards that is not frozen, staying off the low ids that the
    // other tests use. The two tests below use up three ids per run, so five runs in one process
    // take 15 of the 16; after that the tests skip. When it returns false, *out is not set.
    static bool fresh_gw(u32 *out)
    {
        for (u32 id = 8; id < YNOR_MAX_GWS; id++)
            if (!ynor_frozen(id)) {
                *out = id;
                return true;
            }
        return false;
    }
    static std::string name_of(u32 id)
    {
        char n[4] = {};
        ynor_card_name(id, n);
        return n;
    }
};

TEST_F(YnorFreeze, LinkDownFreezesTheCard)
{
    const freeze_case cases[] = {
        {"V2", 0x40, "serial_info", 6},
        {"V1", 0x31, "serial_info", 6},
    };
    for (const freeze_case &c : cases) {
        SCOPED_TRACE(c.what);
        u32 id;
        if (!fresh_gw(&id))
            GTEST_SKIP() << "every card id is frozen in this process";
        // The counts below expect exactly one of each message, so the second case must not see the
        // first one's log.
        plat_dmesg_clear();
        plug(c.device, id);
        ynor_flash_partition *p = part(c.part);
        ynor_params prm{};
        ASSERT_EQ(ynor_get_params(p, &prm), 0);
        EXPECT_FALSE(ynor_frozen(id));

        knob("link-down", {"on"});
        // The timeout has to run out in full; at this speed 248 s pass in about 25 ms.
        plat_clock_set_speed(10000);
        u8 b[2];
        // The request that runs into the timeout reports -ETIMEDOUT; requests after it are turned
        // away with -EIO.
        EXPECT_EQ(prm.ops->read(p, b, 0, 2), -ETIMEDOUT);
        plat_clock_set_speed(1);
        EXPECT_TRUE(ynor_frozen(id));
        std::string drive = name_of(id);
        EXPECT_EQ(port_dmesg_count("Drive '" + drive + "' returned all FFs. Please check the PCIe link."), 1);
        EXPECT_EQ(port_dmesg_count("Busy flag check timedout while Read operation to RFlash. Drive " + drive +
                                   " part " + c.part_name + " offset 0 pid "),
                  1);
        EXPECT_EQ(port_dmesg_count("AR 0xffffffff DA 0xffffffff ST 0x"), 1);
        EXPECT_EQ(port_dmesg_count("CRITICAL. The card is in frozen state (detail:"), 1);
        EXPECT_EQ(port_dmesg_count("Capture diagnostic information using ztc-diags utility. Then, power cycle the "
                                   "machine.Drive " + drive + ", put in FREEZE state due to RFlash operation timing out"),
                  1);
        EXPECT_EQ(port_dmesg_count("<3>ZTC: [00000000ffff0003:E] CRITICAL. The card is in frozen state"), 1);

        // With the link back up the chip could answer again, so the errors below come from the
        // freeze itself and not from the link.
        knob("link-down", {"off"});
        hw_nor_chip_trace_clear(pc.chip);
        u8 w[2] = {0, 0};
        // serial_info can't take the writes on V1, where programs and erases there give -ENOSYS. A
        // partition in the software bank lets the freeze be what refuses them.
        ynor_flash_partition *sw = part(c.device == 0x31 ? 7 : 8);
        EXPECT_EQ(prm.ops->read(p, b, 0, 2), -EIO);
        EXPECT_EQ(prm.ops->program(sw, w, 0, 2), -EIO);
        EXPECT_EQ(prm.ops->erase(sw, 0, sw->erase_size), -EIO);
        /* A reload of the NOR layer keeps the freeze. */
        ynor_shutdown(id, pc.pdev);
        ASSERT_EQ(ynor_init(id, pc.bar0, pc.pdev), 0);
        EXPECT_TRUE(ynor_frozen(id));
        EXPECT_EQ(prm.ops->read(part(c.part), b, 0, 2), -EIO);
        // Covers everything since the link came back, including the reload: no command at all
        // reached the chip.
        EXPECT_TRUE(hw_nor_chip_trace(pc.chip).empty());
        EXPECT_TRUE(port_hard_errors().empty());

        // Done by hand because the loop plugs another card next. Clearing the flag stops TearDown
        // from shutting this id down again, while its unplug still runs on the card already
        // removed here.
        ynor_shutdown(id, pc.pdev);
        inited = false;
        port_card_unplug(&pc);
    }
}

TEST_F(YnorFreeze, AWaiterForTheLockGetsEio)
{
    u32 id;
    if (!fresh_gw(&id))
        GTEST_SKIP() << "every card id is frozen in this process";
    plug(0x40, id);
    ynor_flash_partition *diags = part(8), *vf = part(7);
    ASSERT_EQ(ynor_block_erase_v2(diags, 0, 0x20000), 0);     /* block unlocked: the program is stuck itself */
    knob("nor-stuck", {"on"});
    hw_nor_chip_trace_clear(pc.chip);
    plat_clock_set_speed(250);                                /* 248 s of budget in about 1 s */

    // The drivers' calls return 0 or a negative error, so 1 means the thread has not come back
    // yet.
    std::atomic<int> holder_rc{1}, waiter_rc{1};
    std::thread holder([&] {
        std::vector<u8> d(64, 0x11);
        holder_rc = ynor_buffered_program_v2(diags, d.data(), 0, d.size());
    });
    // Once the chip has seen the program, the holder is inside its busy wait with the lock taken,
    // so the waiter started next must queue behind it.
    ASSERT_TRUE(ztc_wait_for([&] { return hw_nor_chip_count(pc.chip, HW_NOR_PROGRAM) > 0; }, 10000));
    std::thread waiter([&] {
        u8 b[2];
        waiter_rc = ynor_read_v2(vf, b, 0, 2);
    });
    /* The waiter sleeps on the NOR lock while the holder is still stuck. */
    nor_per_gw *g = ynor_card(id);
    // Seeing the waiter on the list proves it got past any check made before taking the lock. It
    // then has to notice the freeze after being woken; had it started later, it would just be
    // refused on entry.
    EXPECT_TRUE(ztc_wait_for([&] { return !list_empty(&g->lock.wait_list); }, 10000));
    EXPECT_EQ(holder_rc.load(), 1);
    holder.join();
    waiter.join();
    plat_clock_set_speed(1);
    EXPECT_EQ(holder_rc.load(), -ETIMEDOUT);
    EXPECT_EQ(waiter_rc.load(), -EIO);
    // The holder's program is the sole entry even with reads included, so the waiter gave up
    // without sending its read to the chip.
    EXPECT_EQ(kinds_text(commands(true)), kinds_text({{HW_NOR_PROGRAM, 0x100000}}));
    EXPECT_EQ(port_dmesg_count("Busy flag check timedout while Write operation to RFlash. Drive " + name_of(id) +
                               " part diags offset 0"),
              1);
    // The card still answers on the bus here, so the PCIe link message of the link-down case must
    // not appear.
    EXPECT_EQ(port_dmesg_count("returned all FFs"), 0);
    EXPECT_EQ(port_dmesg_count("RFlash timeout. val:0x80000000 s:"), 1);
    EXPECT_TRUE(ynor_frozen(id));
    // The freeze belongs to one card id; card 0 is unaffected.
    EXPECT_FALSE(ynor_frozen(0));
    knob("nor-stuck", {"off"});
    EXPECT_TRUE(port_hard_errors().empty());
}

} // namespace
