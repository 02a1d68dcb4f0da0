/* A sequence buffer for formatted appends: an append that does not fit is
 * dropped whole and marks the buffer full. */
#pragma once

#include "kplat/types.h"

struct seq_file {
    char *buf;
    size_t size;
    size_t count;
    int full;
    void *priv;
};

void plat_seq_init(struct seq_file *m, char *buf, size_t size);
int seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
int seq_vprintf(struct seq_file *m, const char *fmt, va_list ap);
int seq_puts(struct seq_file *m, const char *s);
int seq_putc(struct seq_file *m, char c);
int seq_write(struct seq_file *m, const void *data, size_t len);
static inline bool seq_has_overflowed(const struct seq_file *m) { return m->full != 0; }
