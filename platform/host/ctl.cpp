/* The control protocol's framing and the RUN folder's checks. */
#include "ctl.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace vmhost {

// One write may take only part of the data, so the loop goes on from where it stopped. A signal
// before any byte was written (EINTR) is retried; another error or a result of 0 fails.
static bool write_all(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// End of file before len bytes is a failure, so a peer that closes between two messages looks the
// same as one that closes inside a message.
static bool read_all(int fd, void *buf, size_t len)
{
    char *p = static_cast<char *>(buf);
    while (len) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// The frame is a count, then a length and the bytes of each string, with the integers in the
// host's byte order. {"a", "bc"} becomes 4 + (4 + 1) + (4 + 2) = 15 bytes. The receiver's limits
// are not checked here.
bool ctl_send(int fd, const std::vector<std::string> &msg)
{
    std::string frame;
    uint32_t n = (uint32_t)msg.size();
    frame.append(reinterpret_cast<const char *>(&n), sizeof(n));
    for (const std::string &s : msg) {
        uint32_t len = (uint32_t)s.size();
        frame.append(reinterpret_cast<const char *>(&len), sizeof(len));
        frame.append(s);
    }
    return write_all(fd, frame.data(), frame.size());
}

// After false, msg may hold the strings read so far and the stream may stand in the middle of a
// frame, so the connection cannot be used for another message.
bool ctl_recv(int fd, std::vector<std::string> *msg)
{
    uint32_t n;
    size_t total = 0;
    msg->clear();
    if (!read_all(fd, &n, sizeof(n)) || n > ctl_max_strings)
        return false;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t len;
        if (!read_all(fd, &len, sizeof(len)))
            return false;
        // Added up and checked before the string is allocated, so a huge length costs no memory.
        // Only string bytes count, not the length words.
        total += len;
        if (total > ctl_max_bytes)
            return false;
        std::string s(len, '\0');
        if (len && !read_all(fd, s.data(), len))
            return false;
        msg->push_back(std::move(s));
    }
    return true;
}

std::string run_path(const std::string &run, const char *leaf)
{
    return run + "/" + leaf;
}

// Uses lstat, so a symbolic link is refused as not a directory even if it leads to one. *why is
// set only on failure.
int run_check_private(const std::string &run, std::string *why)
{
    struct stat st;
    char buf[128];
    if (lstat(run.c_str(), &st) != 0) {
        // Saved first, because assigning the string may change errno.
        int err = errno;
        *why = "cannot reach it";
        return -err;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "not a directory";
        return -ENOTDIR;
    }
    if (st.st_uid != getuid()) {
        snprintf(buf, sizeof(buf), "refused: owned by uid %u, not by uid %u", (unsigned)st.st_uid,
                 (unsigned)getuid());
        *why = buf;
        return -EPERM;
    }
    // 077 covers the permission bits of group and others: 0750 & 077 = 050 is refused, 0700 & 077
    // = 0 passes.
    if (st.st_mode & 077) {
        snprintf(buf, sizeof(buf), "refused: mode %04o lets group or others in (must be 0700)",
                 (unsigned)(st.st_mode & 07777));
        *why = buf;
        return -EPERM;
    }
    return 0;
}

} // namespace vmhost
