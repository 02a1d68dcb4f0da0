/* The sequence buffer. An append that does not fit is dropped whole and the
 * buffer is full from then on, so a reader never sees a gap mid-text. */
#include "internal.h"

#include <cstdio>
#include <string>

#include "kplat/seq.h"

void plat_seq_init(struct seq_file *m, char *buf, size_t size)
{
    m->buf = buf;
    m->size = size;
    m->count = 0;
    m->full = 0;
    if (buf && size)
        buf[0] = '\0';
}

int seq_write(struct seq_file *m, const void *data, size_t len)
{
    if (m->full || len > m->size - m->count) {
        m->full = 1;
        return -1;
    }
    memcpy(m->buf + m->count, data, len);
    m->count += len;
    if (m->count < m->size)
        m->buf[m->count] = '\0';
    return 0;
}

int seq_vprintf(struct seq_file *m, const char *fmt, va_list ap)
{
    if (m->full)
        return -1;
    size_t room = m->size - m->count;
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(m->buf + m->count, room, fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        m->full = 1;
        return -1;
    }
    if ((size_t)n < room) {
        m->count += (size_t)n;
        return 0;
    }
    if ((size_t)n > room) {
        /* vsnprintf wrote a cut copy: take it back. */
        if (room)
            m->buf[m->count] = '\0';
        m->full = 1;
        return -1;
    }
    /* Fits exactly, with no room left for the terminator. */
    std::string text((size_t)n + 1, '\0');
    vsnprintf(text.data(), text.size(), fmt, ap);
    return seq_write(m, text.data(), (size_t)n);
}

int seq_printf(struct seq_file *m, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = seq_vprintf(m, fmt, ap);
    va_end(ap);
    return rc;
}

int seq_puts(struct seq_file *m, const char *s)
{
    return seq_write(m, s, strlen(s));
}

int seq_putc(struct seq_file *m, char c)
{
    return seq_write(m, &c, 1);
}
