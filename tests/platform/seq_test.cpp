/* The seq buffer drops an append that does not fit and stays full. */
#include "plat_test.h"

namespace {

// Replays appends against a fixed-size seq buffer and checks the return codes, the bytes kept and
// the overflow flag. The table test starts each case on a fresh buffer; the other mixes the append
// calls on one buffer.
struct seq_step {
    const char *text;
    int rc;
};
struct seq_case {
    const char *what;
    size_t size;
    std::vector<seq_step> steps;
    std::string result;
    bool full;
};

TEST(Seq, AppendThatDoesNotFitIsDroppedWhole)
{
    const seq_case cases[] = {
        {"fits", 16, {{"abc", 0}, {"def", 0}}, "abcdef", false},
        {"fills exactly", 6, {{"abc", 0}, {"def", 0}}, "abcdef", false},
        {"too long is dropped", 8, {{"abc", 0}, {"defghi", -1}}, "abc", true},
        {"nothing after full", 8, {{"abcdefgh!", -1}, {"ab", -1}}, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The byte past the size given to the buffer keeps its 'Z' unless an append or a
        // terminator is written out of bounds; for the exact fill of 6 it is at index 6.
        std::vector<char> buf(c.size + 1, 'Z');
        struct seq_file m;
        plat_seq_init(&m, buf.data(), c.size);
        for (const auto &s : c.steps)
            EXPECT_EQ(seq_printf(&m, "%s", s.text), s.rc) << s.text;
        EXPECT_EQ(std::string(m.buf, m.count), c.result);
        EXPECT_EQ(seq_has_overflowed(&m), c.full);
        EXPECT_EQ(buf[c.size], 'Z');
    }
}

TEST(Seq, EveryAppendFormHonoursTheBound)
{
    char buf[10];
    struct seq_file m;
    plat_seq_init(&m, buf, sizeof(buf));
    EXPECT_EQ(seq_puts(&m, "0123"), 0);
    EXPECT_EQ(seq_putc(&m, '4'), 0);
    // The NUL counts as data, so the total runs 4 + 1 + 3 + 2 = 10: full, yet not overflowed.
    EXPECT_EQ(seq_write(&m, "56\0", 3), 0);
    EXPECT_EQ(seq_printf(&m, "%d", 89), 0);
    EXPECT_EQ(m.count, 10u);
    EXPECT_FALSE(seq_has_overflowed(&m));
    EXPECT_EQ(seq_putc(&m, 'x'), -1);
    EXPECT_TRUE(seq_has_overflowed(&m));
    EXPECT_EQ(std::string(buf, m.count), std::string("0123456\0" "89", 10));
}

} // namespace
