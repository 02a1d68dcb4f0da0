/*
 * Keeps flash contents as their complement in a plain file and serves reads, programs and erases
 * on it. Each of the three first checks its range against the size recorded at attach. Reads and
 * programs then go through the shared mapping when there is one and through pread and pwrite
 * otherwise, while an erase goes to the file descriptor either way. Nothing here takes a lock, and
 * a program reads, merges and writes back, so callers must serialise access to a range.
 */
#include "nor/hw_nor.h"

#include "frame/hw_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

int hw_nor_img_attach(hw_nor_img *img, int fd, uint64_t size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -errno;
    // The match must be exact: later range checks trust img->size alone.
    if ((uint64_t)st.st_size != size)
        return -EINVAL;
    img->fd = fd;
    img->size = size;
    img->map = nullptr;
    return 0;
}

void hw_nor_img_map(hw_nor_img *img)
{
    std::string why;
    img->map = img->size ? hw_map_file(img->fd, (size_t)img->size, &why) : nullptr;
}

void hw_nor_img_unmap(hw_nor_img *img)
{
    hw_map_release(img->map, (size_t)img->size);
    img->map = nullptr;
}

static bool in_range(const hw_nor_img *img, uint64_t off, uint64_t len)
{
    // Subtracting instead of adding off + len keeps a huge len from wrapping. With size 0x1000 and
    // off 0x800, any len above 0x800 is refused.
    return off <= img->size && len <= img->size - off;
}

static int pread_all(int fd, uint8_t *p, size_t len, uint64_t off)
{
    while (len) {
        ssize_t n = pread(fd, p, len, (off_t)off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        // The file ended inside the range; without this return the loop would spin forever.
        if (n == 0)
            return -EIO;
        p += n;
        off += (uint64_t)n;
        len -= (size_t)n;
    }
    return 0;
}

static int pwrite_all(int fd, const uint8_t *p, size_t len, uint64_t off)
{
    while (len) {
        ssize_t n = pwrite(fd, p, len, (off_t)off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? -errno : -EIO;
        p += n;
        off += (uint64_t)n;
        len -= (size_t)n;
    }
    return 0;
}

/* The image's bytes to the flash's and back: a machine word at a time. */
static void complement(uint8_t *dst, const uint8_t *src, size_t len)
{
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        // memcpy takes any alignment, and each word is loaded before it is stored, so dst may
        // equal src, as in hw_nor_read's file path.
        memcpy(&w, src + i, 8);
        w = ~w;
        memcpy(dst + i, &w, 8);
    }
    for (; i < len; i++)
        dst[i] = (uint8_t)~src[i];
}

/* A program's effect on the image: bits of the data that are 0 set. */
static void or_complement(uint8_t *img, const uint8_t *d, size_t len)
{
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t a, b;
        memcpy(&a, img + i, 8);
        memcpy(&b, d + i, 8);
        // Image byte 0x0F is flash 0xF0. Programming 0x3C ORs in 0xC3 and gives 0xCF, which is
        // flash 0x30, the AND of 0xF0 and 0x3C.
        a |= ~b;
        memcpy(img + i, &a, 8);
    }
    for (; i < len; i++)
        img[i] = (uint8_t)(img[i] | (uint8_t)~d[i]);
}

int hw_nor_read(const hw_nor_img *img, uint64_t off, void *buf, size_t len)
{
    if (!in_range(img, off, len))
        return -EINVAL;
    uint8_t *p = static_cast<uint8_t *>(buf);
    if (img->map)
        return hw_map_guarded([&] { complement(p, img->map + off, len); }) ? 0 : -EIO;
    int rc = pread_all(img->fd, p, len, off);
    if (rc)
        return rc;
    complement(p, p, len);
    return 0;
}

int hw_nor_program(hw_nor_img *img, uint64_t off, const void *buf, size_t len)
{
    if (!in_range(img, off, len))
        return -EINVAL;
    const uint8_t *d = static_cast<const uint8_t *>(buf);
    if (img->map)
        return hw_map_guarded([&] { or_complement(img->map + off, d, len); }) ? 0 : -EIO;
    // A failed read returns before anything is written.
    std::vector<uint8_t> cur(len);
    int rc = pread_all(img->fd, cur.data(), len, off);
    if (rc)
        return rc;
    or_complement(cur.data(), d, len);
    return pwrite_all(img->fd, cur.data(), len, off);
}

int hw_nor_erase(hw_nor_img *img, uint64_t off, uint64_t len)
{
    if (!in_range(img, off, len))
        return -EINVAL;
    // fallocate refuses a zero length with EINVAL.
    if (!len)
        return 0;
    if (fallocate(img->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)off, (off_t)len) == 0)
        return 0;
    if (errno != EOPNOTSUPP)
        return -errno;
    /* No holes on this file system: zeros read as erased all the same. */
    std::vector<uint8_t> zero(64 * 1024);
    // A failure midway leaves the earlier chunks erased.
    while (len) {
        size_t n = len < zero.size() ? (size_t)len : zero.size();
        int rc = pwrite_all(img->fd, zero.data(), n, off);
        if (rc)
            return rc;
        off += n;
        len -= n;
    }
    return 0;
}
