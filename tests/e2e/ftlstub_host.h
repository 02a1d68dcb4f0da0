/* A host on a default card with ztcv2_ftlstub, and the text helpers its
 * register files and the stand-in's answers call for. */
#pragma once

#include "vmhost_fixture.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

inline unsigned long long num(const std::string &v) { return strtoull(v.c_str(), nullptr, 0); }

/* "Label = value" of a "stats" text, or "<none>". */
inline std::string stat(const std::string &text, const std::string &label)
{
    for (const std::string &l : split_lines(text))
        if (l.compare(0, label.size() + 3, label + " = ") == 0)
            return l.substr(label.size() + 3);
    return "<none>";
}

inline size_t count_lines_with(const std::vector<std::string> &lines, const std::string &text)
{
    return (size_t)std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

/* What the stand-in writes at offset base with seed (its ftlstub_pattern). */
inline std::vector<uint8_t> pattern(uint64_t base, uint32_t seed, size_t n)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++) {
        uint32_t v = (uint32_t)(base + i) * 2654435761u ^ seed * 0x9E3779B9u;
        p[i] = (uint8_t)((v >> 24) ^ (v >> 11));
    }
    return p;
}

/* CRC-16 as the card counts it, per page and per 512-byte sector of a
 * transfer (reflected 0xA001, init 0xFFFF, no final XOR). */
inline uint16_t crc16(const uint8_t *p, size_t n)
{
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int b = 0; b < 8; b++)
            c = (uint16_t)(c & 1 ? (c >> 1) ^ 0xA001 : c >> 1);
    }
    return c;
}

inline uint64_t fnv1a(const std::vector<uint8_t> &d)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : d)
        h = (h ^ b) * 0x100000001b3ull;
    return h;
}

inline std::vector<uint8_t> from_hex(const std::string &h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

/* A stand-in command's answer: its result line's words by name, and what
 * followed the line. */
struct stub_answer {
    std::string line;
    std::map<std::string, std::string> kv;
    std::vector<std::string> rest;
    std::vector<std::string> log;   /* the kernel log lines the command added, where kept */
    std::string log_text() const
    {
        std::string t;
        for (const std::string &l : log)
            t += l + "\n";
        return t;
    }
    int rc() const { return kv.count("rc") ? std::stoi(kv.at("rc")) : -9999; }
    unsigned long long at(const std::string &k) const { return kv.count(k) ? num(kv.at(k)) : ~0ull; }
    std::string str(const std::string &k) const { return kv.count(k) ? kv.at(k) : "<none>"; }
};

/* One slice's NAND page of a page: where the model keeps it. */
struct slice_at {
    unsigned col, half, ctrl, slice, chan;
    unsigned long long row;
};
/* What the model's exec-read listing says of it. */
struct nand_page {
    bool ok = false;
    std::string line, state;
    unsigned crc = 0, first = 0;
    unsigned long long programs = ~0ull, reads = ~0ull;
};

class FtlStubHost : public StoppedHostTest {
protected:
    /* The host on card C with ztccommon and the stand-in; a fresh card is
     * made first (of card_device, when set) and formatted whole. */
    void start_stub(bool fresh = true)
    {
        if (fresh) {
            std::vector<std::string> opts;
            if (!card_device.empty())
                opts = {"--device", card_device};
            ASSERT_NO_FATAL_FAILURE(mkcard("C", opts));
        }
        std::vector<std::string> start{"start", "--card", card("C")};
        start.insert(start.end(), start_opts.begin(), start_opts.end());
        vm_result r = vm(start);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
        for (const auto &f : before_stub)
            ASSERT_EQ(vm(f).status, 0) << f[0];
        std::vector<std::string> load{"load", "ztcv2_ftlstub"};
        load.insert(load.end(), stub_params.begin(), stub_params.end());
        r = vm(load);
        ASSERT_EQ(r.status, 0) << r.err;
        if (fresh) {
            ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);
        }
    }
    /* Module parameters of the stand-in's load, and vmhost commands run
     * before it loads (at every start). */
    std::vector<std::string> stub_params;
    std::vector<std::vector<std::string>> before_stub;
    /* More options of `vmhost start` (a faster clock). */
    std::vector<std::string> start_opts;

    std::string stats() { return regfile("ztcscha", "stats"); }

    /* The zone's geometry as the stand-in's "where 0 0" reports it. */
    void read_geometry()
    {
        stub_answer g = stub("where 0 0");
        ASSERT_EQ(g.rc(), 0) << g.line;
        rd_blk = g.at("rd_blk");
        er_blk = g.at("er_blk");
        wr_blk = g.at("wr_blk");
        wr_data = g.at("wr_data");
        du_size = g.at("du_size");
        ncols = (unsigned)g.at("ncols");
        ASSERT_GT(rd_blk, 0u) << g.line;
        ASSERT_GE(wr_blk, rd_blk) << g.line;
        ASSERT_GT(er_blk, wr_blk) << g.line;
    }
    unsigned long long rd_blk = 0, er_blk = 0, wr_blk = 0, wr_data = 0, du_size = 0;
    unsigned ncols = 0;

    /* Where each slice of a page lies (from the stand-in's "where"). */
    const std::vector<slice_at> &slices(unsigned long long o)
    {
        auto it = places.find(o);
        if (it != places.end())
            return it->second;
        std::vector<slice_at> v;
        stub_answer w = stub("where 0 " + std::to_string(o));
        EXPECT_EQ(w.rc(), 0) << w.line;
        for (const std::string &l : w.rest) {
            unsigned c, ctrl, s0, s1, chan;
            unsigned long long row;
            if (sscanf(l.c_str(), "col %u ctrl %u slices %u %u chan %u row %llu", &c, &ctrl, &s0, &s1, &chan, &row) ==
                6) {
                v.push_back({c, 0, ctrl, s0, chan, row});
                v.push_back({c, 1, ctrl, s1, chan, row});
            }
        }
        EXPECT_EQ(v.size(), 2u * ncols) << w.line;
        return places[o] = v;
    }
    nand_page nand(const slice_at &s)
    {
        nand_page n;
        vm_result r = vm({"fault", "0", "exec-read", std::to_string(s.ctrl), std::to_string(s.slice), std::to_string(s.chan), std::to_string(s.row)});
        if (r.status != 0) {
            n.line = "exec-read refused: " + r.err;
            return n;
        }
        for (const std::string &l : split_lines(vm({"fault", "0", "list"}).out)) {
            if (l.rfind("exec-read ", 0) != 0)
                continue;
            size_t at = l.find(": ");
            n.line = at == std::string::npos ? l : l.substr(at + 2);
            char st[16] = "";
            unsigned a, b, c;
            unsigned long long row, bytes;
            int k = sscanf(n.line.c_str(),
                           "%u %u %u 0x%llx: %15[a-z], %llu bytes, crc 0x%x, first 0x%x programs %llu reads %llu", &a,
                           &b, &c, &row, st, &bytes, &n.crc, &n.first, &n.programs, &n.reads);
            n.state = st;
            n.ok = k == 10;
        }
        return n;
    }
    std::vector<nand_page> nand_pages(unsigned long long o)
    {
        std::vector<nand_page> v;
        for (const slice_at &s : slices(o))
            v.push_back(nand(s));
        return v;
    }
    std::map<unsigned long long, std::vector<slice_at>> places;

    /* Until pred holds: tries of 10 ms (10 s by default). */
    template <typename P> bool eventually(P pred, int tries = 1000)
    {
        for (int i = 0; i < tries; i++) {
            if (pred())
                return true;
            usleep(10000);
        }
        return false;
    }

    /* `vmhost mkcard --device` of a fresh card; empty: the default card. */
    std::string card_device;

    /* A command to the stand-in: the result it leaves in "ctl", which starts
     * with the line it logged. */
    stub_answer stub(const std::string &text)
    {
        std::string out;
        run("pxmprobe", {"write", "ftlstub", "ctl", text}, &out);
        stub_answer a;
        std::vector<std::string> lines = split_lines(regfile("ftlstub", "ctl"));
        if (lines.empty())
            return a;
        a.line = lines[0];
        a.rest.assign(lines.begin() + 1, lines.end());
        /* "ftlstub CMD rc N key value ..." */
        std::vector<std::string> w;
        for (size_t p = 0; p < a.line.size();) {
            size_t e = a.line.find(' ', p);
            if (e == std::string::npos)
                e = a.line.size();
            if (e > p)
                w.push_back(a.line.substr(p, e - p));
            p = e + 1;
        }
        for (size_t i = 2; i + 1 < w.size(); i += 2)
            a.kv[w[i]] = w[i + 1];
        return a;
    }
};
