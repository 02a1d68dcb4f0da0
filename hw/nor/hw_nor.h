/* nor.img holds the complement of the NOR flash, so a hole reads as erased
 * (0xFF) and a fresh image costs no disk: erasing punches the range out,
 * programming ORs in the complement of the data (bits only go 1 -> 0 on the
 * flash). The chip's commands, blocks and locks sit on top of this. */
#pragma once

#include <cstddef>
#include <cstdint>

struct hw_nor_img {
    int fd;
    uint64_t size;
    uint8_t *map;               /* a shared mapping of it, or null: the file's calls */
};

/* The image on fd (not taken over), unmapped; -EINVAL when its size is not `size`. */
int hw_nor_img_attach(hw_nor_img *img, int fd, uint64_t size);
/* A chip reads NOR a word at a time: it maps the image it keeps for its
 * life (no mapping: the file's calls serve it as before) and drops it
 * before its fd goes. Copies of a mapped image share the mapping. */
void hw_nor_img_map(hw_nor_img *img);
void hw_nor_img_unmap(hw_nor_img *img);

/* 0 or a negative errno; -EINVAL for a range outside the image. */
int hw_nor_read(const hw_nor_img *img, uint64_t off, void *buf, size_t len);
int hw_nor_program(hw_nor_img *img, uint64_t off, const void *buf, size_t len);
int hw_nor_erase(hw_nor_img *img, uint64_t off, uint64_t len);
