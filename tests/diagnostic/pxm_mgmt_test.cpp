/* The management device: module requests and their callbacks, the ioctl
 * numbers of both widths, and bad caller memory. */
#include "pxm_dev_test.h"

#include "diagnostic/pxm_mgmt.h"

namespace {

// The arguments as a callback received them. The buffer is not followed, only compared with what
// the caller sent.
struct cb_call {
    void *buf;
    unsigned long len;
    int compat;
};
// Global because the callbacks carry no context argument; SetUp empties both lists before each
// test.
std::vector<cb_call> refused, served;

// Records the call before it refuses, so a test can tell a slot that was tried and declined from
// one that was passed over.
int refuse_cb(void __user *buf, unsigned long len, int compat)
{
    refused.push_back({buf, len, compat});
    return -EIO;
}

int serve_cb(void __user *buf, unsigned long len, int compat)
{
    served.push_back({buf, len, compat});
    return 0;
}

}  // namespace

// Adds module requests to the two callers of PxmDevice. The base SetUp must come first, since it
// opens both device files and maps the low memory used here.
class MgmtDevice : public PxmDevice {
protected:
    void SetUp() override
    {
        PxmDevice::SetUp();
        refused.clear();
        served.clear();
    }
    /* A module request from a caller of either width. */
    long mgmt(bool compat, u32 version, u32 id, void *buf, unsigned long len)
    {
        if (!compat) {
            struct pxm_mgmt_s m = {version, id, buf, len};
            return plat_dev_ioctl(f64, PXM_IOC_MGMT, (unsigned long)&m);
        }
        // The 32-bit record sits at the start of low, so buf must lie clear of it; the tests pass
        // low + 8192. Its address is cut to 32 bits, which loses nothing for low memory.
        struct pxm_mgmt_s32 *m = (struct pxm_mgmt_s32 *)low;
        *m = {version, id, (u32)(uintptr_t)buf, (u32)len};
        return plat_dev_ioctl(f32, PXM_IOC_MGMT32, (unsigned long)(uintptr_t)m);
    }
};

TEST_F(MgmtDevice, RequestsGoToTheFirstSlotThatServes)
{
    // Slots are tried in the order of registration. With the refusing callback first, the serving
    // one is reached only after a refusal.
    EXPECT_EQ(pxmdebug_register_mgmt_callback(5, refuse_cb), 0);
    EXPECT_EQ(pxmdebug_register_mgmt_callback(5, serve_cb), 0);
    EXPECT_EQ(pxmdebug_register_mgmt_callback(5, serve_cb), -EEXIST);
    EXPECT_EQ(count_lines_with("Invalid module given for pxm configuration."), 1);
    // Id 20 is out of range, both here and when unregistering below.
    EXPECT_EQ(pxmdebug_register_mgmt_callback(20, serve_cb), -EINVAL);

    char *buf = low + 8192;
    for (bool compat : {false, true}) {
        SCOPED_TRACE(compat ? "compat" : "64-bit");
        refused.clear();
        served.clear();
        EXPECT_EQ(mgmt(compat, 1, 5, buf, 77), 0);
        // Both lists hold one call: the refusal did not end the search, and its -EIO did not reach
        // the caller.
        ASSERT_EQ(refused.size(), 1u);
        ASSERT_EQ(served.size(), 1u);
        // The compat caller's 32-bit pointer arrives widened to the same address.
        EXPECT_EQ(served[0].buf, buf);
        EXPECT_EQ(served[0].len, 77u);
        EXPECT_EQ(served[0].compat, compat ? 1 : 0);
    }

    /* With slot 1 gone the refusal is the answer; with both, nobody serves. */
    EXPECT_EQ(pxmdebug_unregister_mgmt_callback(5, serve_cb), 0);
    EXPECT_EQ(pxmdebug_unregister_mgmt_callback(5, serve_cb), -ENOENT);
    EXPECT_EQ(mgmt(false, 1, 5, buf, 1), -EIO);
    EXPECT_EQ(pxmdebug_unregister_mgmt_callback(5, refuse_cb), 0);
    EXPECT_EQ(mgmt(false, 1, 5, buf, 1), -ENOSYS);
    EXPECT_EQ(pxmdebug_unregister_mgmt_callback(20, refuse_cb), -EINVAL);
}

TEST_F(MgmtDevice, RefusesBadRequestsAndNumbers)
{
    struct refusal {
        const char *what;
        u32 version;
        u32 id;
        long rc;
        const char *log;
    };
    // Id 3 has no callback in any of these cases. Version 2 still gives -EINVAL and not -ENOSYS,
    // so the version is checked before a callback is looked for.
    const refusal cases[] = {
        {"nothing registered", 1, 3, -ENOSYS, nullptr},
        {"id 20", 1, 20, -EINVAL, "Invalid module given for pxm configuration."},
        {"version 2", 2, 3, -EINVAL, "Version mismatch in pxm configuration, expected: 1, found: 2."},
    };
    for (bool compat : {false, true}) {
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(k.what) + (compat ? " compat" : ""));
            // Cleared for each case, as both widths log the same text and the count must be 1.
            plat_dmesg_clear();
            EXPECT_EQ(mgmt(compat, k.version, k.id, low + 8192, 16), k.rc);
            if (k.log) {
                EXPECT_EQ(count_lines_with(k.log), 1);
            }
        }
    }

    struct number_case {
        const char *what;
        bool compat;
        unsigned int cmd;
    };
    // Apart from 0x5602 these are real numbers sent through the file of the wrong width: each
    // width accepts only its own.
    const number_case numbers[] = {
        {"unknown number", false, 0x5602},
        {"unknown number, compat", true, 0x5602},
        {"event registration from a compat caller", true, PXM_IOC_ASYNC_REGISTER},
        {"64-bit module request from a compat caller", true, PXM_IOC_MGMT},
        {"compat register-file request from a 64-bit caller", false, PXM_IOC_PROC32},
    };
    for (const auto &k : numbers) {
        SCOPED_TRACE(k.what);
        // The argument is mapped memory, so the error comes from the number and not from a failed
        // copy.
        EXPECT_EQ(plat_dev_ioctl(k.compat ? f32 : f64, k.cmd, (unsigned long)(uintptr_t)low), -ENOTTY);
    }
    char b[4];
    EXPECT_EQ(plat_dev_read(f64, b, sizeof(b)), -EINVAL);
}

TEST_F(MgmtDevice, BadCallerMemoryIsRefusedAndLeavesTheDeviceWorking)
{
    // Low enough for the 32-bit caller as well. All uses come before the mmap further down, which
    // could be given this same address.
    char *bad = unmapped_low();
    struct bad_case {
        const char *what;
        bool compat;
        unsigned int cmd;
        const char *log;
    };
    const bad_case cases[] = {
        {"module request header", false, PXM_IOC_MGMT, "Invalid user buffer provided for pxm configuration."},
        {"module request header, compat", true, PXM_IOC_MGMT32, "Invalid user buffer provided for pxm configuration."},
        {"register-file header", false, PXM_IOC_PROC, "Invalid user buffer provided for pxm configuration."},
        {"register-file header, compat", true, PXM_IOC_PROC32,
         "Error: Copy from user failed for pxm proc configuration."},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        plat_dmesg_clear();
        EXPECT_EQ(plat_dev_ioctl(k.compat ? f32 : f64, k.cmd, (unsigned long)(uintptr_t)bad), -EFAULT);
        EXPECT_EQ(count_lines_with(k.log), 1);
    }

    for (bool compat : {false, true}) {
        SCOPED_TRACE(compat ? "compat" : "64-bit");
        plat_dmesg_clear();
        // Here the record is good and only its data buffer is bad. proc() neither fills nor reads
        // a buffer passed to it, so the device alone touches the address.
        EXPECT_EQ(proc(compat, {'r', "debug", "ctrl", 4096}, bad).rc, -EFAULT);
        EXPECT_EQ(count_lines_with("Error: Copy to user failed, trying to copy 182 bytes."), 1);
        EXPECT_EQ(proc(compat, {'w', "debug", "ctrl", 8}, bad).rc, -EFAULT);
        // The same read into a good buffer returns the 182 bytes that failed to copy above, so the
        // device still works after the errors.
        EXPECT_EQ(proc(compat, {'r', "debug", "ctrl", 4096}).answer.size(), 182u);
    }

    /* A record that can be read but not written back. */
    char *ro = (char *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(ro, MAP_FAILED);
    // The data buffer is writable low memory, which leaves the write-back of the record as the
    // step that fails.
    struct pxm_proc_s q64 = {1, 0, 'd', "", "", low + 8192, 64, 1};
    struct pxm_proc_s32 q32 = {1, 0, 'd', "", "", (u32)(uintptr_t)(low + 8192), 64, 1};
    memcpy(ro, &q64, sizeof(q64));
    memcpy(ro + 1024, &q32, sizeof(q32));
    // Must follow both memcpy calls, which need the page writable. From here the device can read
    // the records but not update them.
    ASSERT_EQ(mprotect(ro, 4096, PROT_READ), 0);
    plat_dmesg_clear();
    EXPECT_EQ(plat_dev_ioctl(f64, PXM_IOC_PROC, (unsigned long)ro), -EFAULT);
    EXPECT_EQ(count_lines_with("Error: Copy to user failed, trying to copy 321 bytes."), 1);
    EXPECT_EQ(plat_dev_ioctl(f32, PXM_IOC_PROC32, (unsigned long)(uintptr_t)(ro + 1024)), -EFAULT);
    // The compat path logs its own wording, with -14 being -EFAULT.
    EXPECT_EQ(count_lines_with("Copy to user failed, error -14 while trying to copy 321 bytes."), 1);
    munmap(ro, 4096);
}
