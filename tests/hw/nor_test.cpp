/* nor.img stores the flash's complement: holes read erased, programming only
 * clears flash bits, erasing gives the disk back. */
#include "nor/hw_nor.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

class HwNor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An anonymous file on tmpfs: ftruncate gives it a length but no blocks, so the whole
        // image starts as a hole and allocated() starts at 0.
        fd = memfd_create("nor", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(hw_nor_img_attach(&img, fd, size), 0);
    }
    void TearDown() override { close(fd); }

    std::vector<uint8_t> flash(uint64_t off, size_t len)
    {
        std::vector<uint8_t> b(len);
        EXPECT_EQ(hw_nor_read(&img, off, b.data(), len), 0);
        return b;
    }
    uint64_t allocated()
    {
        struct stat st;
        fstat(fd, &st);
        // st_blocks counts units of 512 bytes, whatever st_blksize says.
        return (uint64_t)st.st_blocks * 512;
    }

    static constexpr uint64_t size = 1 << 20;
    int fd = -1;
    hw_nor_img img{};
};

} // namespace

TEST_F(HwNor, ProgramClearsBitsAndEraseSetsThemBack)
{
    EXPECT_EQ(flash(0, 8), std::vector<uint8_t>(8, 0xFF)) << "a hole reads erased";
    EXPECT_EQ(allocated(), 0u);

    const uint8_t first[] = {0xA5, 0xF0, 0x00, 0xFF};
    const uint8_t second[] = {0x0F, 0xFF, 0xFF, 0x3C};
    ASSERT_EQ(hw_nor_program(&img, 0x1000, first, 4), 0);
    ASSERT_EQ(hw_nor_program(&img, 0x1000, second, 4), 0);
    // 0xA5 & 0x0F = 0x05 and 0xFF & 0x3C = 0x3C; 0x00 stays 0x00 under 0xFF, since only an erase
    // sets bits.
    EXPECT_EQ(flash(0x1000, 4), (std::vector<uint8_t>{0x05, 0xF0, 0x00, 0x3C})) << "program ANDs into the flash";

    uint8_t raw[4];
    ASSERT_EQ(pread(fd, raw, 4, 0x1000), 4);
    EXPECT_EQ(raw[0], 0xFA) << "the image holds the complement";

    ASSERT_EQ(hw_nor_program(&img, 0x10000, first, 4), 0);
    EXPECT_GT(allocated(), 0u);
    // One erase spans both programmed places, 0x1000 and 0x10000, so no block may stay allocated
    // afterwards.
    ASSERT_EQ(hw_nor_erase(&img, 0, 0x20000), 0);
    EXPECT_EQ(flash(0x1000, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(flash(0x10000, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(allocated(), 0u) << "erase punches the range out";
}

TEST_F(HwNor, RefusesRangesOutsideTheImage)
{
    uint8_t b[8] = {};
    EXPECT_EQ(hw_nor_read(&img, size - 4, b, 8), -EINVAL);
    EXPECT_EQ(hw_nor_program(&img, size, b, 1), -EINVAL);
    // The offset is 2^64 - 2, so offset + 4 wraps to 2: a check on the sum alone would let this
    // through.
    EXPECT_EQ(hw_nor_erase(&img, ~0ull - 1, 4), -EINVAL);
    // Ends exactly on the image's last byte, so the bound must be inclusive of size.
    EXPECT_EQ(hw_nor_read(&img, size - 8, b, 8), 0);
    hw_nor_img other;
    EXPECT_EQ(hw_nor_img_attach(&other, fd, size * 2), -EINVAL);
}
