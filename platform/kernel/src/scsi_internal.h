/* Between the SCSI midlayer and the disk nodes of its paths. */
#pragma once

#include <string>

#include "kplat/fs.h"

/* The disk node's operations (scsi_disk.cpp). */
extern const struct file_operations plat_scsi_disk_fops;
/* The path whose disk node has this major; false when none. */
bool plat_scsi_path_of_major(unsigned major, std::string *path);
