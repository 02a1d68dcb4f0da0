/* A drive on a default card whose zone is prepared as a SCSI disk, and
 * the helpers its host I/O tests share. */
#pragma once

#include "vmhost_fixture.h"
#include "host_hex.h"

#include "test_util.h"

#include <regex>

inline constexpr const char *PATH = "ztca:C0:T0:L0";
inline constexpr const char *SERIAL = "SJT1234";

/* The count after "label :" in a register file's text; -1 without it. */
inline long long colon_value(const std::string &text, const std::string &label)
{
    /* The label must open the line, and the first such line with a colon wins, so a label that is
       the start of a longer one can match that line instead. "Num BIO split : 3" gives 3, as stoll
       skips the blank. */
    for (const std::string &l : split_lines(text)) {
        if (l.rfind(label, 0) != 0)
            continue;
        const size_t c = l.find(':', label.size());
        if (c != std::string::npos)
            return std::stoll(l.substr(c + 1));
    }
    return -1;
}

inline std::string hex_of(const std::string &bytes)
{
    /* The cast keeps a byte of 0x80 or more from being sign-extended before it becomes two hex
       digits. */
    std::string h;
    for (char c : bytes)
        h += ztc_be_hex((uint8_t)c, 1);
    return h;
}

/* The name becomes a parameterized test's suffix. With app_reserved defaulting to 0, {"raid", 1,
   0} is a full initializer. */
struct zone_kind {
    const char *name;
    uint32_t raid, attr;
    uint32_t app_reserved = 0;
};

class DiskHost : public StoppedHostTest {
protected:
    void start_drive()
    {
        ASSERT_NO_FATAL_FAILURE(mkcard(SERIAL));
        ASSERT_NO_FATAL_FAILURE(restart());
    }
    /* Makes no card, so a start after a stop or a power cut finds the one start_drive made, as the
       last run left it. */
    void restart()
    {
        vm_result r = vm({"start", "--card", card(SERIAL)});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(vm({"load", "ztccommon"}).status, 0);
        ASSERT_NO_FATAL_FAILURE(load_drive());
    }
    void load_drive()
    {
        vm_result r = vm({"load", "ztcv2", "eb_per_schan=1024"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    long mgmt(const std::string &nr, const std::string &rec, std::string *out = nullptr)
    {
        std::vector<std::string> l = node("pxmprobe", {"node", "/dev/ztca0", "ioctl", nr, rec});
        /* A probe that printed nothing gives -9999, which no errno result can be mistaken for. */
        if (l.empty())
            return -9999;
        if (out)
            *out = l.size() > 1 ? l[1] : "";
        return std::stol(l[0]);
    }
    /* A fresh format, then prepare with RAID and data attributes as asked. */
    void format_and_prepare(const zone_kind &k)
    {
        ASSERT_EQ(regwrite("ztcscha", "format", "*"), 1);
        std::string rec = zeros(56);
        /* The record is hex text, two digits a byte: byte 20 starts at character 40 and a 32-bit
           value takes 8. Replacing equal lengths keeps the record at 56 bytes. */
        rec.replace(2 * 20, 8, le32(k.raid));
        rec.replace(2 * 28, 8, le32(k.app_reserved));
        rec.replace(2 * 36, 8, le32(k.attr));
        ASSERT_EQ(mgmt("0x4038A603", rec), 0);
    }
    vm_result io(const std::vector<std::string> &opts)
    {
        std::vector<std::string> a{"io", PATH};
        a.insert(a.end(), opts.begin(), opts.end());
        return vm(a);
    }
    std::string bdev() { return regfile("ztcdrivea0", "bdev"); }
    struct scsi_out {
        int status = -1;
        std::string head, data;
    };
    scsi_out scsi(const std::string &cdb, const std::vector<std::string> &more)
    {
        std::vector<std::string> a{"scsi", PATH, cdb};
        a.insert(a.end(), more.begin(), more.end());
        vm_result r = vm(a);
        scsi_out o;
        o.status = r.status;
        std::vector<std::string> l = split_lines(r.out);
        for (size_t i = 0; i < l.size(); i++) {
            if (!i) {
                o.head = l[i];
                continue;
            }
            for (char c : l[i])
                if (c != ' ')
                    o.data += c;
        }
        return o;
    }
    std::string read10(uint64_t lba, uint32_t sectors)
    {
        /* LBA 3 and 24 sectors give 2800 00000003 00 0018 00 and 12288 bytes in. The status
           checked is vmhost's own and can be 0 for a failed command, so callers must compare the
           data. */
        scsi_out o = scsi("2800" + ztc_be_hex(lba, 4) + "00" + ztc_be_hex(sectors, 2) + "00",
                          {"--in", std::to_string(sectors * 512)});
        EXPECT_EQ(o.status, 0) << o.head;
        return o.data;
    }
    int write10(uint64_t lba, const std::string &bytes)
    {
        /* The sector count comes from the size, so bytes must be whole 512-byte sectors. */
        const std::string f = write_tmp("w10.bin", bytes);
        return scsi("2a00" + ztc_be_hex(lba, 4) + "00" + ztc_be_hex(bytes.size() / 512, 2) + "00", {"--data", f}).status;
    }
};
