/* The host's storage verbs, over the midlayer's in-process calls. */
#include "storage.h"

#include <cerrno>
#include <cstdio>

#include "kplat/host.h"

namespace vmhost {
namespace {

std::string hex_lines(const u8 *p, size_t n)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        out += b;
        out += (i % 16 == 15 || i + 1 == n) ? "\n" : " ";
    }
    return out;
}

/* A text field of INQUIRY data: printable bytes, trailing spaces and NULs dropped. */
std::string field(const std::vector<u8> &d, size_t off, size_t len)
{
    std::string s;
    for (size_t i = off; i < off + len && i < d.size(); i++)
        s += (d[i] >= 0x20 && d[i] < 0x7f) ? (char)d[i] : ' ';
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

bool good(int rc, const plat_scsi_result &r)
{
    return rc == 0 && r.host_status == 0 && r.device_status == 0;
}

plat_scsi_request in_cmd(std::vector<u8> cdb, u32 n)
{
    plat_scsi_request rq;
    rq.cdb = std::move(cdb);
    rq.read = true;
    rq.in_len = n;
    return rq;
}

/* The sense bytes on one line. */
std::string hex_join(const u8 *p, size_t n)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), i ? " %02x" : "%02x", p[i]);
        out += b;
    }
    return out;
}

} // namespace

std::string disks_listing()
{
    std::string out = "PATH\tBLOCKS\tBLOCK_LEN\tQDEPTH\tVENDOR\tPRODUCT\tUNIT_SERIAL\n";
    for (const std::string &path : plat_scsi_paths()) {
        plat_scsi_path_info info;
        if (plat_scsi_path_get_info(path, &info))
            continue;               /* gone meanwhile */
        plat_scsi_request tur;
        tur.cdb = {0x00, 0, 0, 0, 0, 0};
        plat_scsi_result r;
        int rc = plat_scsi_command(path, tur, &r);
        if (rc == -ENOENT || rc == -ENODEV)
            continue;
        std::string vendor = "-", product = "-", serial = "-", blocks = "-", block_len = "-";
        rc = plat_scsi_command(path, in_cmd({0x12, 0, 0, 0, 96, 0}, 96), &r);
        if (good(rc, r) && r.in.size() >= 32) {
            vendor = field(r.in, 8, 8);
            product = field(r.in, 16, 16);
        }
        rc = plat_scsi_command(path, in_cmd({0x12, 1, 0x80, 0, 255, 0}, 255), &r);
        if (good(rc, r) && r.in.size() >= 4 && r.in[1] == 0x80)
            serial = field(r.in, 4, r.in[3]);
        rc = plat_scsi_command(path, in_cmd({0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32), &r);
        if (good(rc, r) && r.in.size() >= 12) {
            u64 last = 0;
            u32 len = 0;
            for (int i = 0; i < 8; i++)
                last = last << 8 | r.in[i];
            for (int i = 8; i < 12; i++)
                len = len << 8 | r.in[i];
            blocks = std::to_string(last + 1);
            block_len = std::to_string(len);
        }
        out += path + "\t" + blocks + "\t" + block_len + "\t" + std::to_string(info.queue_depth) + "\t" + vendor +
               "\t" + product + "\t" + serial + "\n";
    }
    return out;
}

int scsi_one(const std::string &path, const std::string &cdb_hex, bool has_in, unsigned long in_len,
             const std::string &data, std::string *out, std::string *what)
{
    plat_scsi_request rq;
    std::string digits;
    for (char c : cdb_hex) {
        if (c == ' ')
            continue;
        if (!isxdigit((unsigned char)c)) {
            *what = "CDB is not hex";
            return -EINVAL;
        }
        digits += c;
    }
    if (digits.empty() || digits.size() % 2 || digits.size() > 32) {
        *what = "CDB must be 1 to 16 bytes";
        return -EINVAL;
    }
    for (size_t i = 0; i < digits.size(); i += 2)
        rq.cdb.push_back((u8)std::stoul(digits.substr(i, 2), nullptr, 16));
    if (has_in) {
        if (in_len > 0xffffffffUL) {
            *what = "data-in length too large";
            return -EINVAL;
        }
        rq.read = true;
        rq.in_len = (u32)in_len;
    } else {
        rq.out.assign(data.begin(), data.end());
    }
    plat_scsi_result r;
    int rc = plat_scsi_command(path, rq, &r);
    if (rc) {
        *what = rc == -ENOENT    ? "no such path"
                : rc == -EINVAL  ? "bad command or data beyond the path's transfer limit"
                : rc == -EIO     ? "the adapter did not take the command (status 0x" + [&] {
                      char b[16];
                      snprintf(b, sizeof(b), "%x", (unsigned)r.entry_status);
                      return std::string(b);
                  }() + ")"
                                 : "command failed";
        return rc;
    }
    *out = "host " + std::to_string(r.host_status) + " device " + std::to_string(r.device_status) + " xfer " +
           std::to_string(r.xfer) + "\n";
    if (r.device_status == 2)
        *out += "sense " + hex_join(r.sense, 18) + "\n";
    *out += hex_lines(r.in.data(), r.in.size());
    return 0;
}

} // namespace vmhost
