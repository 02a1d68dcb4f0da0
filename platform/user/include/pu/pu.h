/* Device-node access for user programs: the calls of the C library's file
 * interface, with its signatures and errno rules. A path under "/dev/" is the
 * running host's device node of that name; any other path goes to the C
 * library. Non-negative kernel results pass through. */
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int pu_open(const char *path, int flags, ...);
int pu_close(int fd);
ssize_t pu_read(int fd, void *buf, size_t count);
ssize_t pu_write(int fd, const void *buf, size_t count);
off_t pu_lseek(int fd, off_t offset, int whence);
int pu_ioctl(int fd, unsigned long request, ...);

#ifdef __cplusplus
}
#endif
