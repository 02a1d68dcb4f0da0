/* The command-I/O registry: devices, presences, consumer callbacks, the
 * register "cio_info" and the control device. */
#include <fcntl.h>

#include <string>
#include <utility>
#include <vector>

#include "cio/ztc_cio.h"
#include "kplat/fs.h"
#include "pxm_dev_test.h"

namespace {

/* The FTL's side of one device. */
struct fake_dev {
    int gets = 0;
    int puts = 0;
    int get_rc = 0;
    int put_rc = 0;
    u32 features = 0;
};

int fake_get_ref(void *priv)
{
    fake_dev *d = (fake_dev *)priv;
    d->gets++;
    return d->get_rc;
}

int fake_put_ref(void *priv)
{
    fake_dev *d = (fake_dev *)priv;
    d->puts++;
    return d->put_rc;
}

u32 fake_features(void *priv)
{
    return ((fake_dev *)priv)->features;
}

/* What the consumer callbacks heard. */
std::vector<std::pair<std::string, u32>> heard;
int cb_result = 0;

int record_cb(const char *name, u32 qsid)
{
    heard.emplace_back(name, qsid);
    return cb_result;
}

std::string pad16(const std::string &s)
{
    return std::string(s.size() < 16 ? 16 - s.size() : 0, ' ') + s;
}

class CioRegistry : public PxmDevice {
protected:
    void SetUp() override
    {
        PxmDevice::SetUp();
        heard.clear();
        cb_result = 0;
        ASSERT_EQ(ztc_cio_module_init(), 0);
        ops.get_dev_features = fake_features;
        owner = {fake_get_ref, fake_put_ref};
    }
    void TearDown() override
    {
        for (const std::string &n : names)
            ztc_cio_unregister_block_device(n.c_str(), 1);
        for (u32 t = 0; t < ZTC_CIO_CONSUMERS; t++) {
            ztc_unregister_notify_add_callback(t);
            ztc_unregister_notify_cleanup_callback(t);
            ztc_unregister_notify_io_ready_callback(t);
            ztc_unregister_notify_io_not_ready_callback(t);
        }
        ztc_cio_module_deinit();
        PxmDevice::TearDown();
    }

    int add_dev(const std::string &name, fake_dev *d, u32 qsid = 5)
    {
        struct ztc_cio_dev_info info = {};
        info.priv = d;
        info.features = 0x10;
        info.capability = 0x3;
        info.max_io_sect = 256;
        info.capacity = 2048;
        info.ra_pages = 32;
        info.qsid = qsid;
        snprintf(info.name, sizeof(info.name), "%s", name.c_str());
        names.push_back(name);
        return ztc_cio_register_block_device(name.c_str(), &info, &ops, &owner, 1);
    }

    std::string cio_info()
    {
        proc_reply r = proc(false, {PXM_PROC_READS, "ztccio", "cio_info", 8192});
        EXPECT_EQ(r.rc, 0);
        return r.answer;
    }

    /* The control device's request for name, as a 64- or 32-bit caller. */
    long ctrl_request(bool compat, const std::string &name, struct ztc_cio_info_req *out,
                      unsigned int cmd = ZTC_CIO_IOC_GET_INFO)
    {
        struct plat_dev_file *f = nullptr;
        long rc = plat_dev_open(ZTC_CIO_CTRL_NAME, O_RDWR, compat, &f);
        EXPECT_EQ(rc, 0);
        if (rc)
            return rc;
        struct ztc_cio_info_req *req = (struct ztc_cio_info_req *)(low + 8192);
        memset(req, 0, sizeof(*req));
        memcpy(req->name, name.data(), std::min(name.size(), sizeof(req->name)));
        rc = plat_dev_ioctl(f, cmd, (unsigned long)(uintptr_t)req);
        *out = *req;
        plat_dev_close(f);
        return rc;
    }

    struct ztc_cio_ops ops = {};
    struct ztc_cio_owner owner = {};
    std::vector<std::string> names;
};

TEST_F(CioRegistry, RefusesATakenNameAndUnknownDevices)
{
    fake_dev d;
    ASSERT_EQ(add_dev("sdb", &d), 0);
    EXPECT_EQ(add_dev("sdb", &d), -EEXIST);
    EXPECT_EQ(count_lines_with("Registration with cio failed for device sdb (reason=-17)"), 1);
    /* An error of the control "ztccio": feature 29, severity 3. */
    EXPECT_EQ(count_lines_with("1d03:E] Registration with cio failed for device sdb (reason=-17)"), 1);
    /* Only the first 255 characters name a device. */
    std::string long_a = std::string(255, 'a') + "1", long_b = std::string(255, 'a') + "2";
    ASSERT_EQ(add_dev(long_a, &d), 0);
    EXPECT_EQ(add_dev(long_b, &d), -EEXIST);

    EXPECT_EQ(ztc_cio_unregister_block_device("sdz", 1), -ENODEV);
    struct ztc_cio_dev_desc desc;
    EXPECT_EQ(ztc_cio_get_dev_info("sdz", &desc), -ENODEV);
    EXPECT_EQ(ztc_cio_put_dev_info("sdz", 1), -ENODEV);
}

TEST_F(CioRegistry, CioInfoListsDevicesAndPresencesNewestFirst)
{
    fake_dev d;
    ASSERT_EQ(add_dev("sdb", &d), 0);
    ASSERT_EQ(ztc_do_notify_add("sdb", 5, ZTC_CIO_QCACHE, 1, 1), 0);
    ASSERT_EQ(ztc_do_notify_add("sdb", 6, ZTC_CIO_QSHARE, 1, 1), 0);
    struct ztc_cio_dev_desc desc;
    ASSERT_EQ(ztc_cio_get_dev_info("sdb", &desc), 0);

    const std::string head = "\n==DEVICE INFORMATION==\n" + pad16("DEVICE") +
                             "\tQSID\tREFCNT\tFEATURES\tCAPABILITY\tMAXIOSEC\tRAPAGES\tCAPACITY\n";
    const std::string cb_head = "\n==CB INFORMATION==\n" + pad16("DEVICE") + "\tQSID\tOWNER\n";
    EXPECT_EQ(cio_info(), head + pad16("sdb") + "\t5\t1\t0x10\t0x3\t256\t32\t2048(sects)\n" + cb_head +
                              pad16("sdb") + "\t6\tQSHARE\n" + pad16("sdb") + "\t5\tQCACHE\n");

    /* Removal takes the presences with it, held description or not. */
    EXPECT_EQ(ztc_cio_unregister_block_device("sdb", 1), 0);
    EXPECT_EQ(cio_info(), head + cb_head);
    EXPECT_EQ(ztc_cio_put_dev_info("sdb", 1), -ENODEV);
}

TEST_F(CioRegistry, LateAddCallbackHearsItsTypesPresencesNewestFirst)
{
    names = {"sdb", "sdc"};     /* presences without devices, removed at the end */
    ASSERT_EQ(ztc_do_notify_add("sdb", 1, ZTC_CIO_QCACHE, 1, 1), 0);
    ASSERT_EQ(ztc_do_notify_add("sdb", 2, ZTC_CIO_QHA, 1, 1), 0);
    ASSERT_EQ(ztc_do_notify_add("sdc", 3, ZTC_CIO_QCACHE, 1, 1), 0);
    EXPECT_TRUE(heard.empty());

    ASSERT_EQ(ztc_register_notify_add_callback(record_cb, ZTC_CIO_QCACHE), 0);
    using heard_t = std::vector<std::pair<std::string, u32>>;
    EXPECT_EQ(heard, (heard_t{{"sdc", 3}, {"sdb", 1}}));
    EXPECT_EQ(ztc_register_notify_add_callback(record_cb, ZTC_CIO_QCACHE), -EEXIST);

    /* Announced now that a callback is there; silently recorded otherwise. */
    heard.clear();
    EXPECT_EQ(ztc_do_notify_add("sdc", 4, ZTC_CIO_QCACHE, 1, 1), 0);
    EXPECT_EQ(ztc_do_notify_add("sdc", 7, ZTC_CIO_QCACHE, 1, 0), 0);
    EXPECT_EQ(heard, (heard_t{{"sdc", 4}}));

    /* A namespace that went away is not replayed. */
    EXPECT_EQ(ztc_do_notify_rem("sdb", 1), 0);
    ASSERT_EQ(ztc_unregister_notify_add_callback(ZTC_CIO_QCACHE), 0);
    heard.clear();
    ASSERT_EQ(ztc_register_notify_add_callback(record_cb, ZTC_CIO_QCACHE), 0);
    EXPECT_EQ(heard, (heard_t{{"sdc", 7}, {"sdc", 4}, {"sdc", 3}}));
}

TEST_F(CioRegistry, CallsReachOnlyTheirKindAndType)
{
    struct kind {
        const char *name;
        int (*reg)(ztc_cio_notify_fn, u32);
        int (*unreg)(u32);
        int (*call)(const char *, u32, u32, int);
    };
    const kind kinds[] = {
        {"cleanup", ztc_register_notify_cleanup_callback, ztc_unregister_notify_cleanup_callback,
         ztc_cio_call_cleanup},
        {"io_ready", ztc_register_notify_io_ready_callback, ztc_unregister_notify_io_ready_callback,
         ztc_cio_call_io_ready},
        {"io_not_ready", ztc_register_notify_io_not_ready_callback, ztc_unregister_notify_io_not_ready_callback,
         ztc_cio_call_io_not_ready},
    };
    cb_result = 7;
    for (const kind &k : kinds) {
        SCOPED_TRACE(k.name);
        heard.clear();
        EXPECT_EQ(k.call("sdb", 9, ZTC_CIO_QLVM, 1), -ENODEV);
        ASSERT_EQ(k.reg(record_cb, ZTC_CIO_QLVM), 0);
        EXPECT_EQ(k.reg(record_cb, ZTC_CIO_QLVM), -EEXIST);
        EXPECT_TRUE(heard.empty()) << "only the add callback replays";
        EXPECT_EQ(k.call("sdb", 9, ZTC_CIO_QLVM, 1), 7);
        EXPECT_EQ(k.call("sdb", 9, ZTC_CIO_QHA, 1), -ENODEV);
        for (const kind &other : kinds) {
            if (&other != &k) {
                EXPECT_EQ(other.call("sdb", 9, ZTC_CIO_QLVM, 1), -ENODEV) << other.name;
            }
        }
        EXPECT_EQ(heard, (std::vector<std::pair<std::string, u32>>{{"sdb", 9}}));
        EXPECT_EQ(k.unreg(ZTC_CIO_QLVM), 0);
        EXPECT_EQ(k.call("sdb", 9, ZTC_CIO_QLVM, 1), -ENODEV);
    }
}

TEST_F(CioRegistry, RefusesConsumerTypesPastTheTables)
{
    for (u32 type : {5u, 0xffffffffu}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(ztc_register_notify_add_callback(record_cb, type), -EINVAL);
        EXPECT_EQ(ztc_register_notify_cleanup_callback(record_cb, type), -EINVAL);
        EXPECT_EQ(ztc_register_notify_io_ready_callback(record_cb, type), -EINVAL);
        EXPECT_EQ(ztc_register_notify_io_not_ready_callback(record_cb, type), -EINVAL);
        EXPECT_EQ(ztc_unregister_notify_add_callback(type), -EINVAL);
        EXPECT_EQ(ztc_unregister_notify_cleanup_callback(type), -EINVAL);
        EXPECT_EQ(ztc_unregister_notify_io_ready_callback(type), -EINVAL);
        EXPECT_EQ(ztc_unregister_notify_io_not_ready_callback(type), -EINVAL);
        EXPECT_EQ(ztc_do_notify_add("sdb", 1, type, 1, 1), -EINVAL);
        EXPECT_EQ(ztc_cio_call_cleanup("sdb", 1, type, 1), -EINVAL);
        EXPECT_EQ(ztc_cio_call_io_ready("sdb", 1, type, 1), -EINVAL);
        EXPECT_EQ(ztc_cio_call_io_not_ready("sdb", 1, type, 1), -EINVAL);
    }
    /* Nothing was recorded: the register lists no presence. */
    EXPECT_TRUE(cio_info().ends_with("\tQSID\tOWNER\n"));
}

TEST_F(CioRegistry, DescriptionsCountOnlyWhatTheOwnerGranted)
{
    fake_dev d;
    ASSERT_EQ(add_dev("sdb", &d, 12), 0);
    struct ztc_cio_dev_desc desc = {};
    ASSERT_EQ(ztc_cio_get_dev_info("sdb", &desc), 0);
    EXPECT_EQ(d.gets, 1);
    EXPECT_EQ(desc.info.priv, &d);
    EXPECT_EQ(desc.info.qsid, 12u);
    EXPECT_EQ(desc.ops.get_dev_features, fake_features);

    /* A refused reference copies nothing and is not counted. */
    d.get_rc = -EBUSY;
    struct ztc_cio_dev_desc untouched = {};
    EXPECT_EQ(ztc_cio_get_dev_info("sdb", &untouched), -EBUSY);
    EXPECT_EQ(untouched.info.priv, nullptr);
    EXPECT_NE(cio_info().find(pad16("sdb") + "\t12\t1\t"), std::string::npos);

    d.put_rc = 3;
    EXPECT_EQ(ztc_cio_put_dev_info("sdb", 1), 3);
    EXPECT_EQ(d.puts, 1);
    EXPECT_NE(cio_info().find(pad16("sdb") + "\t12\t0\t"), std::string::npos);
}

TEST_F(CioRegistry, ControlDeviceDescribesADeviceByName)
{
    fake_dev d;
    d.features = 0x5a;
    ASSERT_EQ(add_dev("sdb", &d, 12), 0);
    for (bool compat : {false, true}) {
        SCOPED_TRACE(compat ? "32-bit" : "64-bit");
        struct ztc_cio_info_req r;
        ASSERT_EQ(ctrl_request(compat, "sdb", &r), 0);
        EXPECT_EQ(r.features, 0x5au);
        EXPECT_EQ(r.capability, 0x3u);
        EXPECT_EQ(r.max_io_sect, 256u);
        EXPECT_EQ(r.capacity, 2048u);
        EXPECT_EQ(r.ra_pages, 32u);
        EXPECT_EQ(r.qsid, 12u);
        EXPECT_STREQ(r.name, "sdb");
    }
    EXPECT_EQ(d.gets, 2);
    EXPECT_EQ(d.puts, 2);
    /* The feature word is refreshed in the registry too; no reference is
     * left held. */
    EXPECT_NE(cio_info().find(pad16("sdb") + "\t12\t0\t0x5A\t"), std::string::npos);
}

TEST_F(CioRegistry, ControlDeviceErrors)
{
    fake_dev d;
    /* A name that fills the record: its last byte is cut off. */
    std::string longest = std::string(250, 'n');
    ASSERT_EQ(add_dev(longest, &d), 0);
    struct ztc_cio_info_req r;
    EXPECT_EQ(ctrl_request(false, longest + "X", &r), 0);
    EXPECT_EQ(r.qsid, 5u);

    EXPECT_EQ(ctrl_request(false, "sdz", &r), -ENODEV);
    EXPECT_EQ(ctrl_request(true, "sdz", &r), -ENODEV);
    EXPECT_EQ(ctrl_request(false, longest, &r, _IOWR('B', 2, struct ztc_cio_info_req)), -ENOTTY);
    EXPECT_EQ(ctrl_request(false, longest, &r, _IOWR('C', 1, struct ztc_cio_info_req)), -ENOTTY);

    plat_fail_add({PLAT_FAIL_KMALLOC, 1, sizeof(struct ztc_cio_info_req), "", 1});
    EXPECT_EQ(ctrl_request(false, longest, &r), -ENOMEM);
    EXPECT_EQ(count_lines_with("Error allocating memory"), 1);

    struct plat_dev_file *f = nullptr;
    ASSERT_EQ(plat_dev_open(ZTC_CIO_CTRL_NAME, O_RDWR, false, &f), 0);
    EXPECT_EQ(plat_dev_ioctl(f, ZTC_CIO_IOC_GET_INFO, (unsigned long)(uintptr_t)unmapped_low()), -EFAULT);
    plat_dev_close(f);
    EXPECT_EQ(d.gets, d.puts);
}

long no_ioctl(struct file *, unsigned int, unsigned long)
{
    return -ENOTTY;
}

/* A start that fails at its last step leaves nothing of the earlier ones. */
TEST_F(DebugServices, CioStartUndoesWhatItDidOnFailure)
{
    static const struct file_operations squatter = {nullptr, nullptr, nullptr, nullptr, no_ioctl,
                                                    nullptr, nullptr, nullptr};
    int major = register_chrdev(0, ZTC_CIO_CTRL_NAME, &squatter);
    ASSERT_GT(major, 0);
    EXPECT_EQ(ztc_cio_module_init(), -EBUSY);
    EXPECT_EQ(pxmdebug_name_to_ctrl("ztccio"), nullptr);
    unregister_chrdev((unsigned int)major, ZTC_CIO_CTRL_NAME);

    /* And starts cleanly once the name is free. */
    ASSERT_EQ(ztc_cio_module_init(), 0);
    struct pxmdebug_ctrl *c = pxmdebug_name_to_ctrl("ztccio");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->feature_id, 29);
    atomic_dec(&c->refcount);
    ztc_cio_module_deinit();
    EXPECT_EQ(pxmdebug_name_to_ctrl("ztccio"), nullptr);
}

}  // namespace
