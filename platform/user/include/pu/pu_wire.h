/* The device transport's messages, shared by the host (devserve.cpp) and the
 * client (pu.cpp). Each node is a SOCK_SEQPACKET socket; every message is one
 * packet: a header, then `len` bytes. The layout is fixed so 32-bit and
 * 64-bit clients speak the same bytes.
 *
 * A file is one connection: OPEN, the answer (result, token), later CLOSE and
 * its answer. Each call on it is a connection of its own, bound to the file by
 * the token: CALL, then any number of MEM_READ/MEM_WRITE requests from the
 * host, each answered by MEM_ANSWER, then RESULT. So calls of several threads
 * on one file never share a stream. INTERRUPT may come from the client at any
 * time during a call. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <vector>

namespace pu_wire {

constexpr uint32_t version = 1;
/* The most bytes one message carries, and so one on-demand copy. */
constexpr uint32_t max_chunk = 65536;

enum op : uint32_t {
    OP_OPEN = 1,        /* client: flags, compat32, pid, comm */
    OP_CALL = 2,        /* client: token, pid, comm, kind and arguments, record */
    OP_CLOSE = 3,       /* client, on the file's connection */
    OP_INTERRUPT = 4,   /* client: the caller was interrupted */
    OP_MEM_READ = 5,    /* host: addr, count */
    OP_MEM_WRITE = 6,   /* host: addr, bytes */
    OP_MEM_ANSWER = 7,  /* client: result is the bytes done; a read's bytes */
    OP_RESULT = 8,      /* host: result; the record's changed bytes at addr */
};

enum call_kind : uint32_t {
    CALL_IOCTL = 1,     /* cmd, arg */
    CALL_READ = 2,      /* arg is the buffer, count */
    CALL_WRITE = 3,     /* arg is the buffer, count */
    CALL_LSEEK = 4,     /* arg is the offset, count the whence */
};

struct __attribute__((packed)) msg {
    uint32_t op;
    uint32_t version;
    int64_t result;
    uint64_t token;
    int32_t flags;
    uint32_t compat32;
    int32_t pid;
    char comm[16];
    uint32_t kind;
    uint32_t cmd;
    uint64_t arg;
    uint64_t count;
    uint64_t addr;      /* the record's, or the memory request's, address */
    uint64_t len;       /* bytes following the header */
};
static_assert(sizeof(msg) == 92, "wire header is 92 bytes on every build");

constexpr size_t max_msg = sizeof(msg) + max_chunk;


/* Sends one message: the header with its payload length, then the payload,
 * in a single datagram. */
inline bool send_msg(int fd, msg m, const void *payload, size_t len)
{
    std::vector<char> b(sizeof(msg) + len);
    m.len = len;
    memcpy(b.data(), &m, sizeof(m));
    if (len)
        memcpy(b.data() + sizeof(m), payload, len);
    for (;;) {
        ssize_t n = send(fd, b.data(), b.size(), MSG_NOSIGNAL);
        if (n == (ssize_t)b.size())
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

} // namespace pu_wire
