/* Between the SCSI midlayer and the disk nodes of its paths. */
#pragma once

#include <string>
#include <vector>

#include "kplat/fs.h"

/* The disk node's operations (scsi_disk.cpp). */
extern const struct file_operations plat_scsi_disk_fops;
/* A READ or WRITE CDB of (10) form while the whole range lies below 2^32
 * blocks, else of (16) form. */
std::vector<u8> plat_scsi_rw_cdb(bool write, u64 lba, u32 blocks);
/* READ CAPACITY(16) of the path: 0, the command's failure, or -EIO when it
 * did not complete clean or gives a block length not of 512-byte sectors. */
int plat_scsi_read_capacity(const std::string &path, u64 *blocks, u32 *block_len);
/* The path whose disk node has this major; false when none. */
bool plat_scsi_path_of_major(unsigned major, std::string *path);
