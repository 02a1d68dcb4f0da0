/* The hex forms the host's probe takes and prints: little-endian fields of
 * records, and the counts of an io job's summary lines. */
#pragma once

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>

inline std::string zeros(size_t n) { return std::string(2 * n, '0'); }

inline std::string le32(uint32_t v)
{
    char b[9];
    snprintf(b, sizeof(b), "%02x%02x%02x%02x", v & 0xff, v >> 8 & 0xff, v >> 16 & 0xff, v >> 24);
    return b;
}

inline std::string le64(uint64_t v) { return le32((uint32_t)v) + le32((uint32_t)(v >> 32)); }

/* The little-endian field of `bytes` bytes at byte off of a hex record. */
inline uint64_t le_at(const std::string &hex, size_t off, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | (uint64_t)std::stoul(hex.substr(2 * (off + i), 2), nullptr, 16);
    return v;
}

/* The count after "name=" on the job's line of that direction, or of verify;
 * -1 when the line has none. */
inline long long field(const std::string &out, const std::string &line, const std::string &name)
{
    std::smatch m;
    std::regex re("(^|\n)" + line + ":[^\n]* " + name + "=([0-9]+)");
    return std::regex_search(out, m, re) ? std::stoll(m[2]) : -1;
}
