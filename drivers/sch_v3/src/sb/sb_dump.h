/* The text of a superbuffer dump. */
#pragma once

#include <cstddef>

#include "sb/superbuf.h"

/* Fills text (cap bytes, NUL-terminated) with a header line and one line per
 * non-empty slot of the counted groups; returns the bytes written. */
size_t sb_dump_text(const struct superbuf *sb, char *text, size_t cap);
