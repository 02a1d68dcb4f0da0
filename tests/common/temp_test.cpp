/* A test program's temporary files: what its tests leave and what the
 * children of its death tests make, which die without a teardown, go by
 * the end of the test or of the program. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

extern char **environ;

namespace {

const char *const INNER_ENV = "ZTC_TEMP_TEST_INNER";
const char *const NOTE_ENV = "ZTC_TEMP_TEST_NOTE";

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* A folder made by the child, with a file in it; its name goes to the
 * note the parent named in the environment. */
void child_makes_a_folder()
{
    const std::string d = ztc_make_temp_dir("child");
    std::ofstream(d + "/f") << "x";
    if (const char *note = getenv(NOTE_ENV))
        std::ofstream(note) << d;
}

void by_death_test()
{
    EXPECT_EXIT(
        {
            child_makes_a_folder();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

void by_fork()
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        child_makes_a_folder();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

TEST(TempFiles, WhatADyingChildMadeGoesWithTheTestAndTheTestsOwnStays)
{
    struct child_case {
        const char *what;
        void (*run)();
    };
    const child_case cases[] = {
        {"a death test's child, which runs the program again", by_death_test},
        {"a forked child", by_fork},
    };
    for (const child_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mine = ztc_make_temp_dir("parent");
        const std::string note = mine + "/note";
        /* A death test's child runs this case again: it writes to its
         * parent's note. */
        setenv(NOTE_ENV, note.c_str(), 0);
        c.run();
        unsetenv(NOTE_ENV);
        const std::string theirs = read_file(note);
        ASSERT_FALSE(theirs.empty());
        EXPECT_TRUE(std::filesystem::exists(theirs + "/f")) << theirs;
        ztc_temp_end_test();
        EXPECT_FALSE(std::filesystem::exists(theirs)) << theirs;
        EXPECT_TRUE(std::filesystem::exists(note)) << note;
        ztc_remove_tree(mine);
    }
}

/* The program runs this case again under a temporary folder of its own:
 * there the case leaves its folder, as a case that failed before its
 * cleanup does, and has a death test's child make one; once the program
 * has ended the folder is empty. */
TEST(TempFiles, AProgramLeavesNothingInTheTemporaryFolder)
{
    if (getenv(INNER_ENV)) {
        ztc_make_temp_dir("left");
        by_death_test();
        return;
    }
    const std::string tmp = ztc_make_temp_dir("tmpdir"), out = ztc_make_temp_dir("out") + "/log";
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "TMPDIR=", 7) && strncmp(*e, "ZTC_TEST_TMP=", 13))
            env.push_back(*e);
    env.push_back("TMPDIR=" + tmp);
    env.push_back(std::string(INNER_ENV) + "=1");
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const ::testing::TestInfo *me = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string self = "/proc/self/exe", filter = std::string("--gtest_filter=") + me->test_suite_name() + "." + me->name();
    char *argv[] = {self.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0) << strerror(rc);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(out);
    std::string left;
    for (const auto &e : std::filesystem::recursive_directory_iterator(tmp))
        left += e.path().string() + "\n";
    EXPECT_EQ(left, "");
    ztc_remove_tree(tmp);
    ztc_remove_tree(out.substr(0, out.size() - 4));
}
