/* vmhost itself: RUN's privacy, a host's lifetime in RUN, and the loader's
 * refusals as the verbs report them. */
#include "e2e/fixture/vmhost_fixture.h"

#include <sys/stat.h>

// Runs the vmhost verbs as a user would and compares exit status, output and error text with what
// each situation calls for. The tests cover a missing host, a run directory open to others, a
// second or killed host, refused loads, and a stop after a fault was logged. Most calls go through
// vm(), whose result also yields the errno named in the message. Each test brings its own host up,
// and several then change the run directory or its files directly to set up the state they need.
TEST_F(VmHostTest, VerbsWithoutAHostSayNoneRuns)
{
    // The arguments are well formed, so the missing host is the only reason left to refuse.
    const std::vector<std::vector<std::string>> verbs = {
        {"modules"},
        {"dmesg"},
        {"load", "ztccommon", "mod_list=d"},
        {"unload", "ztccommon"},
        {"cat", "/proc/ztccommon"},
        {"write", "/proc/ztccommon", "d"},
        {"stop"},
    };
    const std::string msg = "vmhost: no host running in " + run_ + "\n";
    /* Once with no RUN at all, once with a RUN a host has left. */
    for (int round = 0; round < 2; round++) {
        for (const auto &v : verbs) {
            SCOPED_TRACE(v[0] + (round ? " after a host" : " without RUN"));
            vm_result r = vm(v);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, msg);
        }
        // Starting and stopping a host between the rounds leaves its directory behind; the second
        // round must give the very same message.
        if (round == 0) {
            ASSERT_NO_FATAL_FAILURE(start_host());
            ASSERT_EQ(vm({"stop"}).status, 0);
            ASSERT_FALSE(host_alive());
        }
    }
}

TEST_F(VmHostTest, RefusesARunOthersCanReach)
{
    // 0755 opens RUN to group and others, 0750 to the group alone, and 0701 gives others nothing
    // but passage. A single bit beyond the owner's is enough for a refusal.
    const mode_t modes[] = {0755, 0750, 0701};
    for (mode_t mode : modes) {
        SCOPED_TRACE(mode);
        // Only the first round creates the directory; later ones find it there. The chmod then
        // sets the exact mode whatever the umask took away.
        ASSERT_TRUE(mkdir(run_.c_str(), 0700) == 0 || errno == EEXIST);
        ASSERT_EQ(chmod(run_.c_str(), mode), 0);
        // Both the verb that creates a host and one that only talks to a host must refuse.
        for (const char *verb : {"start", "modules"}) {
            vm_result r = vm({verb});
            EXPECT_EQ(r.status, 1) << verb;
            EXPECT_NE(r.err.find("vmhost: " + run_ + ": refused"), std::string::npos) << r.err;
        }
        EXPECT_FALSE(host_alive());
        struct stat st;
        EXPECT_NE(stat((run_ + "/ctl").c_str(), &st), 0) << "a host came up in an open RUN";
    }
}

TEST_F(VmHostTest, OneHostPerRunAndAStaleOneIsCleared)
{
    /* RUN given after the verb this time. */
    vm_result first = vm_raw({"start", "--dir", run_, "--speed", "10"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(host_alive());
    struct stat st;
    ASSERT_EQ(stat(run_.c_str(), &st), 0);
    // The start command made RUN itself, and must have made it private.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    vm_result again = vm({"start"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.error(), -EEXIST) << again.err;
    EXPECT_EQ(vm({"modules"}).status, 0) << "the first host was hurt";

    /* A host killed dead leaves its pid file and socket behind. */
    kill_host();
    ASSERT_EQ(stat((run_ + "/ctl").c_str(), &st), 0);
    // The leftover socket file must not pass for a live host: the answer is the same as with no
    // host at all.
    EXPECT_EQ(vm({"modules"}).err, "vmhost: no host running in " + run_ + "\n");
    // Starting again succeeds over the leftovers, with no clean-up by hand.
    ASSERT_NO_FATAL_FAILURE(start_host());
    vm_result mods = vm({"modules"});
    EXPECT_EQ(mods.status, 0) << mods.err;
    EXPECT_EQ(mods.out, "");
}

TEST_F(VmHostTest, LoaderRefusalsCarryTheirErrno)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    // One command and its expected errno, 0 for success. A null message means that only the errno
    // is compared.
    struct refusal {
        std::vector<std::string> args;
        int error;
        const char *message;
    };
    /* In order: the first rows run before ztccommon is loaded. */
    const refusal cases[] = {
        {{"load", "nosuchmodule"}, -ENOENT, "vmhost: load nosuchmodule: no such module: error -2 (ENOENT)\n"},
        {{"load", "ztctesta"}, -ENOENT, "vmhost: load ztctesta: requires ztccommon: error -2 (ENOENT)\n"},
        {{"unload", "ztccommon"}, -ENOENT, nullptr},
        {{"load", "ztccommon", "mod_list=d"}, 0, nullptr},
        {{"load", "ztccommon", "mod_list=d"}, -EEXIST, nullptr},
        {{"load", "ztctesta", "bogus=1"}, -EINVAL,
         "vmhost: load ztctesta: unknown parameter bogus: error -22 (EINVAL)\n"},
        {{"load", "ztctesta", "heap_max=lots"}, -EINVAL, nullptr},
        {{"load", "ztctesta", "heap_max=99999999999"}, -EINVAL, nullptr},
        {{"load", "ztctesta", "mod_list"}, -EINVAL, nullptr},
        {{"cat", "/proc/nosuchentry"}, -ENOENT, nullptr},
        {{"write", "/proc/nosuchentry", "d"}, -ENOENT, nullptr},
    };
    // All rows run against one host, so each depends on those before it. The bad parameters of
    // ztctesta can be reported only once ztccommon is loaded; before that the same load fails with
    // ENOENT for the missing requirement.
    for (const refusal &c : cases) {
        std::string cmd;
        for (const std::string &a : c.args)
            cmd += a + " ";
        SCOPED_TRACE(cmd);
        vm_result r = vm(c.args);
        EXPECT_EQ(r.status, c.error ? 1 : 0) << r.err;
        EXPECT_EQ(r.error(), c.error) << r.err;
        if (c.message) {
            EXPECT_EQ(r.err, c.message);
        }
    }
    vm_result mods = vm({"modules"});
    // ztccommon alone is listed, so the refused loads of ztctesta left nothing behind.
    EXPECT_EQ(mods.out, "ztccommon          0\n");
}

// The test itself appends a sanitizer report to the log of a healthy host. The stop must then fail
// because of the log's content, though the host does go down.
TEST_F(VmHostTest, StopFailsWhenTheHostLogShowsAFault)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    /* What a sanitizer leaves on the host's stderr. */
    FILE *log = fopen((run_ + "/vmhost.log").c_str(), "a");
    ASSERT_NE(log, nullptr);
    fputs("==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010\n", log);
    fclose(log);
    vm_result r = vm({"stop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vmhost: stop: unclean exit"), std::string::npos) << r.err;
    EXPECT_FALSE(host_alive());
}
