/* The management device as in-process tests call it: one 64-bit and one
 * 32-bit caller, with records and buffers of the 32-bit caller in the low
 * 4 GB so that its pointers fit its layout. */
#pragma once

#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "diag_test.h"
#include "diagnostic/vreg.h"
#include "pxm_ioctl.h"

/* A register-file request as a test states it. */
struct proc_req {
    char flag;
    std::string mod;
    std::string file;
    u64 len;
    s64 iterator = 0;
    u8 blocking = 1;
    std::string text = {};  /* of a write; len 0 means its length */
    u32 version = 1;
};

struct proc_reply {
    long rc;
    u64 len;                /* as written back */
    s64 iterator;
    std::string answer;     /* the first len bytes of the buffer */
    bool untouched;         /* the buffer still holds the fill pattern */
};

class PxmDevice : public DebugServices {
protected:
    static constexpr size_t LOW_SIZE = 1 << 20;
    static constexpr char FILL = '#';

    void SetUp() override
    {
        DebugServices::SetUp();
        ASSERT_EQ(plat_dev_open(PXM_DEVICE_NAME, O_RDWR, false, &f64), 0);
        ASSERT_EQ(plat_dev_open(PXM_DEVICE_NAME, O_RDWR, true, &f32), 0);
        low = (char *)mmap(nullptr, LOW_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        ASSERT_NE(low, MAP_FAILED);
        ASSERT_LT((uintptr_t)low + LOW_SIZE, 1ULL << 32);
    }
    void TearDown() override
    {
        if (f64)
            plat_dev_close(f64);
        if (f32)
            plat_dev_close(f32);
        if (low && low != MAP_FAILED)
            munmap(low, LOW_SIZE);
        DebugServices::TearDown();
    }

    /* buf: the caller's buffer (null: one of ours, filled with FILL). */
    proc_reply proc(bool compat, const proc_req &q, char *buf = nullptr)
    {
        bool write = q.flag == PXM_PROC_WRITES;
        u64 len = write && !q.len ? q.text.size() : q.len;
        char *b = buf;
        if (!b) {
            b = compat ? low + 4096 : (char *)(own = std::string(len + 1, FILL)).data();
            memset(b, FILL, len + 1);
            if (write)
                memcpy(b, q.text.data(), std::min<size_t>(q.text.size(), len));
        }

        proc_reply rep = {};
        if (!compat) {
            struct pxm_proc_s r = {};
            fill_names(r.filename, r.modname, q);
            r.version = q.version;
            r.iterator = q.iterator;
            r.flag = (u8)q.flag;
            r.buf = b;
            r.len = len;
            r.blocking = q.blocking;
            rep.rc = plat_dev_ioctl(f64, PXM_IOC_PROC, (unsigned long)&r);
            rep.len = r.len;
            rep.iterator = r.iterator;
        } else {
            struct pxm_proc_s32 *r = (struct pxm_proc_s32 *)low;
            memset(r, 0, sizeof(*r));
            fill_names(r->filename, r->modname, q);
            r->version = q.version;
            r->iterator = q.iterator;
            r->flag = (u8)q.flag;
            r->buf = (u32)(uintptr_t)b;
            r->len = (u32)len;
            r->blocking = q.blocking;
            rep.rc = plat_dev_ioctl(f32, PXM_IOC_PROC32, (unsigned long)(uintptr_t)r);
            rep.len = r->len;
            rep.iterator = r->iterator;
        }
        if (!buf && !write) {
            rep.answer.assign(b, std::min<u64>(rep.len, len));
            rep.untouched = std::string(b, len + 1) == std::string(len + 1, FILL);
        }
        return rep;
    }

    /* The result the caller of this width gets for a request that succeeds:
     * the 64-bit entry returns the handler's result, the compat entry 0. */
    static long ok_rc(bool compat, long rc64) { return compat ? 0 : rc64; }

    /* An address with nothing mapped, in the low 4 GB. */
    char *unmapped_low()
    {
        char *p = (char *)mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        munmap(p, 4096);
        return p;
    }

    struct plat_dev_file *f64 = nullptr;
    struct plat_dev_file *f32 = nullptr;
    char *low = nullptr;
    std::string own;

private:
    static void fill_names(char *filename, char *modname, const proc_req &q)
    {
        memcpy(filename, q.file.data(), std::min<size_t>(q.file.size(), PXM_PROC_FILENAME_LEN));
        memcpy(modname, q.mod.data(), std::min<size_t>(q.mod.size(), PXM_PROC_MODNAME_LEN));
    }
};
