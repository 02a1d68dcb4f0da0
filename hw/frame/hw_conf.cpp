/* card.conf: written whole by mkcard, edited by tests, read at open. */
#include "frame/hw_conf.h"

#include "gen2/hw_gen2.h"
#include "nand/hw_nand.h"
#include "ztc_pci_ids.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

static std::string hex(unsigned v)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%x", v);
    return buf;
}

// Leaves the serial empty, so the result does not pass hw_conf_validate until the caller sets one.
// For an unknown device *conf is not touched.
int hw_conf_defaults(uint16_t device, hw_conf *conf, std::string *err)
{
    const hw_device *d = hw_gen2_find_device(device);
    if (!d) {
        *err = "unknown device " + hex(device);
        return -ENODEV;
    }
    *conf = hw_conf{};
    conf->device = device;
    conf->controllers = 1;
    conf->part = d->default_part;
    // The default part's full block count, which is also the most hw_conf_validate accepts for
    // that part.
    conf->eb_per_schan = hw_nand_blocks_per_schan(hw_nand_find_part(d->default_part));
    conf->vendor = ZTC_PCI_VENDOR_ID;
    conf->subsystem_vendor = ZTC_PCI_VENDOR_ID;
    conf->subsystem_device = d->subsystem_device;
    conf->revision = d->revision;
    conf->link_speed = d->link_speed;
    conf->link_width = d->link_width;
    conf->nand_layout = hw_nand_layout;
    // This number is decimal and the RTL revision below is hex, so they differ even where the
    // digits look alike: a V2 card has 67445 here and 0x67445, which is 422981, there. For the
    // last case the digits differ too.
    conf->fpga_version = d->gen == HW_GEN_V2 ? 67445 : d->gen == HW_GEN_V3 ? 74847 : 33248;
    conf->rtl_revision = d->gen == HW_GEN_V2 ? 0x67445 : d->gen == HW_GEN_V3 ? 0x74847 : 0x33195;
    conf->gwfrequency = 250;
    return 0;
}

// Checks stop at the first failure, and their order matters: the controller and part checks need
// the device found first, and the block limit needs the part.
int hw_conf_validate(const hw_conf &c, std::string *err)
{
    const hw_device *d = hw_gen2_find_device(c.device);
    if (!d) {
        *err = "unknown device " + hex(c.device);
        return -EINVAL;
    }
    if (c.controllers < 1 || c.controllers > d->max_controllers) {
        *err = "device " + hex(c.device) + " takes " +
               (d->max_controllers == 1 ? std::string("one controller") : "1 or 2 controllers") + ", not " +
               std::to_string(c.controllers);
        return -EINVAL;
    }
    const hw_nand_part *p = hw_nand_find_part(c.part.c_str());
    if (!p) {
        *err = "unknown part '" + c.part + "'";
        return -EINVAL;
    }
    /* A V3 card takes V2 parts too; older cards only their own. */
    if (p->gen != d->gen && !(d->gen == HW_GEN_V3 && p->gen == HW_GEN_V2)) {
        *err = "part " + c.part + " belongs to V" + std::to_string((int)p->gen) + " cards, device " +
               hex(c.device) + " is a V" + std::to_string((int)d->gen) + " card";
        return -EINVAL;
    }
    // The part sets the upper bound only, so a card may back fewer blocks than its part has.
    uint64_t blocks = hw_nand_blocks_per_schan(p);
    if (c.eb_per_schan < 1 || c.eb_per_schan > blocks) {
        *err = "eb_per_schan " + std::to_string(c.eb_per_schan) + " outside 1.." + std::to_string(blocks) +
               " for part " + c.part;
        return -EINVAL;
    }
    if (c.serial.empty() || c.serial.size() > hw_serial_max) {
        *err = "serial '" + c.serial + "' must have 1 to " + std::to_string(hw_serial_max) + " characters";
        return -EINVAL;
    }
    // A blank at either end would be lost to trim() when card.conf is read back, and a newline
    // would split the line. Bytes above 0x7f fail whether char is signed (below ' ') or unsigned
    // (above '~').
    for (char ch : c.serial)
        if (ch <= ' ' || ch > '~') {
            *err = "serial '" + c.serial + "' holds a blank or unprintable character";
            return -EINVAL;
        }
    if (c.link_speed < 1 || c.link_speed > 15 || c.link_width < 1 || c.link_width > 32) {
        *err = "link " + std::to_string(c.link_speed) + "/x" + std::to_string(c.link_width) +
               ": speed must be 1..15, width 1..32";
        return -EINVAL;
    }
    // hw_conf_parse caps both values at 64 but sets no lower bound, so the 24 is enforced here.
    if (c.host_dma_bits < 24 || c.host_dma_bits > 64 || c.host_coherent_bits < 24 || c.host_coherent_bits > 64) {
        *err = "host_dma_bits and host_coherent_bits must be 24..64";
        return -EINVAL;
    }
    // A folder with another layout number is refused here, before its images are used with the
    // wrong layout.
    if (c.nand_layout != hw_nand_layout) {
        *err = "nand_layout " + std::to_string(c.nand_layout) + " is not this model's layout " +
               std::to_string(hw_nand_layout);
        return -EINVAL;
    }
    return 0;
}

// Tests whether a value is held, not whether it is nonzero: an empty start gives "auto", a held 0
// gives "0x0", and hw_conf_parse turns each back into the same state.
static std::string start_text(const std::optional<uint32_t> &s)
{
    return s ? hex(*s) : "auto";
}

// Must stay in step with hw_conf_parse, which refuses unknown keys and, apart from the three
// firmware keys, missing ones. A new setting therefore needs a line here and an entry there. Flags
// are written as 1 or 0 because the parser reads them as numbers up to 1.
std::string hw_conf_format(const hw_conf &c)
{
    std::string t = "# Card model settings, read when a host plugs the card.\n";
    auto kv = [&t](const char *k, const std::string &v) { t += std::string(k) + " = " + v + "\n"; };
    kv("device", hex(c.device));
    kv("controllers", std::to_string(c.controllers));
    kv("part", c.part);
    kv("eb_per_schan", std::to_string(c.eb_per_schan));
    kv("serial", c.serial);
    kv("vendor", hex(c.vendor));
    kv("subsystem_vendor", hex(c.subsystem_vendor));
    kv("subsystem_device", hex(c.subsystem_device));
    kv("revision", std::to_string(c.revision));
    kv("link_speed", std::to_string(c.link_speed));
    kv("link_width", std::to_string(c.link_width));
    kv("msi", c.msi ? "1" : "0");
    kv("bar0_start", start_text(c.bar0_start));
    kv("bar0_io", c.bar0_io ? "1" : "0");
    kv("region2_start", start_text(c.region2_start));
    kv("region2_prefetch", c.region2_prefetch ? "1" : "0");
    kv("host_dma_bits", std::to_string(c.host_dma_bits));
    kv("host_coherent_bits", std::to_string(c.host_coherent_bits));
    kv("nand_layout", std::to_string(c.nand_layout));
    kv("fpga_version", std::to_string(c.fpga_version));
    kv("rtl_revision", hex(c.rtl_revision));
    kv("gwfrequency", std::to_string(c.gwfrequency));
    return t;
}

static std::string trim(const std::string &s)
{
    // Dropping '\r' lets a file with CRLF line ends read the same as one with plain newlines.
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Writes *out only on success, so a caller can put a default there first. Base 0 picks the
// notation from the prefix: "010" gives 8, while "08" is refused because the 8 is left over after
// the octal 0.
bool hw_parse_num(const std::string &s, uint64_t max, uint64_t *out)
{
    /* strtoull takes a sign and wraps a negative number round. */
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    char *end;
    // strtoull sets errno on overflow but does not clear it on success. Overflow returns the
    // largest value, which would pass the check against max when max is UINT64_MAX, as for
    // gwfrequency, so errno has to catch it.
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (errno || *end || v > max)
        return false;
    *out = v;
    return true;
}

// Gathers all lines into a map first, then takes each known key out of it, so that whatever
// remains is unknown. *conf is written at the very end, after validation, and keeps its old
// content on failure.
int hw_conf_parse(const std::string &text, hw_conf *conf, std::string *err)
{
    std::map<std::string, std::string> kv;
    size_t pos = 0;
    unsigned lineno = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // A last line without a newline is still read; moving pos to the end then stops the loop.
        pos = nl == std::string::npos ? text.size() : nl + 1;
        lineno++;
        line = trim(line);
        // A '#' starts a comment only as the first character of a line. After a value it belongs
        // to the value, so "msi = 1 # on" is a bad number.
        if (line.empty() || line[0] == '#')
            continue;
        // Splits at the first '=', so a value may hold more of them: "serial = a=b" gives the
        // serial "a=b".
        size_t eq = line.find('=');
        std::string key = eq == std::string::npos ? "" : trim(line.substr(0, eq));
        if (key.empty()) {
            *err = "line " + std::to_string(lineno) + ": not \"key = value\"";
            return -EINVAL;
        }
        // emplace does not replace a key that is already there, and its false result exposes the
        // duplicate.
        if (!kv.emplace(key, trim(line.substr(eq + 1))).second) {
            *err = "line " + std::to_string(lineno) + ": " + key + " given twice";
            return -EINVAL;
        }
    }

    hw_conf c;
    // Each max fits the type of the field the value ends up in, so the narrowing casts at the end
    // lose nothing. Tighter limits are left to hw_conf_validate.
    struct num_key { const char *key; uint64_t max; uint64_t *out; };
    uint64_t device, controllers, eb, vendor, svendor, sdevice, revision, speed, width, msi, bar0_io,
        prefetch, dma, coherent, layout;
    const num_key nums[] = {
        {"device", 0xffff, &device},           {"controllers", 16, &controllers},
        {"eb_per_schan", UINT32_MAX, &eb},     {"vendor", 0xffff, &vendor},
        {"subsystem_vendor", 0xffff, &svendor}, {"subsystem_device", 0xffff, &sdevice},
        {"revision", 0xff, &revision},          {"link_speed", 0xff, &speed},
        {"link_width", 0xff, &width},           {"msi", 1, &msi},
        {"bar0_io", 1, &bar0_io},               {"region2_prefetch", 1, &prefetch},
        {"host_dma_bits", 64, &dma},            {"host_coherent_bits", 64, &coherent},
        {"nand_layout", 0xffff, &layout},
    };
    // The order is fixed: sv[0] and sv[1] are used below as part and serial, and sv[2] and sv[3]
    // as the two starts.
    const char *const strs[] = {"part", "serial", "bar0_start", "region2_start"};
    for (const num_key &n : nums) {
        auto it = kv.find(n.key);
        if (it == kv.end()) {
            *err = std::string("missing key ") + n.key;
            return -EINVAL;
        }
        if (!hw_parse_num(it->second, n.max, n.out)) {
            *err = std::string(n.key) + ": bad value '" + it->second + "'";
            return -EINVAL;
        }
        kv.erase(it);
    }
    std::string sv[4];
    for (int i = 0; i < 4; i++) {
        auto it = kv.find(strs[i]);
        if (it == kv.end()) {
            *err = std::string("missing key ") + strs[i];
            return -EINVAL;
        }
        sv[i] = it->second;
        kv.erase(it);
    }
    /* Firmware keys came later: a folder without them runs its device's defaults. */
    hw_conf dflt;
    std::string derr;
    // Needs the device number parsed above. An unknown device ends the parse here with -EINVAL,
    // not the -ENODEV that hw_conf_defaults returns.
    if (hw_conf_defaults((uint16_t)device, &dflt, &derr)) {
        *err = derr;
        return -EINVAL;
    }
    // Here out holds the value itself, preset to the device's default and overwritten only if the
    // key is present. The entries are read back by index, so their order matters.
    struct fw_key { const char *key; uint64_t max; uint64_t out; };
    fw_key fw[] = {
        {"fpga_version", UINT32_MAX, dflt.fpga_version},
        {"rtl_revision", UINT32_MAX, dflt.rtl_revision},
        {"gwfrequency", UINT64_MAX, dflt.gwfrequency},
    };
    for (fw_key &f : fw) {
        auto it = kv.find(f.key);
        if (it == kv.end())
            continue;
        if (!hw_parse_num(it->second, f.max, &f.out)) {
            *err = std::string(f.key) + ": bad value '" + it->second + "'";
            return -EINVAL;
        }
        kv.erase(it);
    }
    // The map is sorted, so the key named is the first by name, not the first in the file.
    if (!kv.empty()) {
        *err = "unknown key " + kv.begin()->first;
        return -EINVAL;
    }
    // "auto" leaves the entry empty, while "0" stores a 0; the two mean different things to the
    // card.
    std::optional<uint32_t> starts[2];
    for (int i = 0; i < 2; i++) {
        uint64_t v;
        if (sv[2 + i] == "auto")
            continue;
        if (!hw_parse_num(sv[2 + i], UINT32_MAX, &v)) {
            *err = std::string(strs[2 + i]) + ": bad value '" + sv[2 + i] + "' (auto or a 32-bit address)";
            return -EINVAL;
        }
        starts[i] = (uint32_t)v;
    }
    c.device = (uint16_t)device;
    c.controllers = (unsigned)controllers;
    c.part = sv[0];
    c.eb_per_schan = eb;
    c.serial = sv[1];
    c.vendor = (uint16_t)vendor;
    c.subsystem_vendor = (uint16_t)svendor;
    c.subsystem_device = (uint16_t)sdevice;
    c.revision = (uint8_t)revision;
    c.link_speed = (uint8_t)speed;
    c.link_width = (uint8_t)width;
    c.msi = msi;
    c.bar0_start = starts[0];
    c.bar0_io = bar0_io;
    c.region2_start = starts[1];
    c.region2_prefetch = prefetch;
    c.host_dma_bits = (unsigned)dma;
    c.host_coherent_bits = (unsigned)coherent;
    c.nand_layout = (unsigned)layout;
    c.fpga_version = (uint32_t)fw[0].out;
    c.rtl_revision = (uint32_t)fw[1].out;
    c.gwfrequency = fw[2].out;
    // Checks the values against each other, which the per-key caps above cannot do.
    int rc = hw_conf_validate(c, err);
    if (rc)
        return rc;
    *conf = c;
    return 0;
}
