/*
 * Gives a test program one folder for all its temporary files, and adds small helpers for memory
 * use and hex text. ztc_temp_begin either adopts the folder named in the environment or makes one
 * and records this process as its owner. Only the owner cleans up, so a child, forked or started
 * anew, works in the "children" subfolder, which the owner empties after each test. Before
 * ztc_temp_begin has run, folders land directly in the system's temporary folder.
 */
#include "test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

std::string ztc_build_dir()
{
    return ZTC_BUILD_DIR;
}

namespace {

/* Children find the run's folder here: they run the program again from its
 * start, or a copy of it. */
const char *const TEMP_ENV = "ZTC_TEST_TMP";
std::string temp_run;
// Stays -1 in a program that adopted a folder, and a forked child inherits its parent's pid here;
// in both cases the comparison with getpid() fails and the process counts as a child.
pid_t temp_owner = -1;

std::string children_of(const std::string &run) { return run + "/children"; }

} // namespace

void ztc_temp_begin()
{
    const char *run = getenv(TEMP_ENV);
    std::error_code ec;
    if (run && *run && std::filesystem::is_directory(run, ec)) {
        temp_run = run;
        return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "ztc-run-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    /* Another user may pass through to what a case opens to it (the host's
     * socket); each folder in it is private. */
    chmod(tmpl.c_str(), 0711);
    temp_run = tmpl;
    temp_owner = getpid();
    setenv(TEMP_ENV, temp_run.c_str(), 1);
}

void ztc_temp_end_test()
{
    if (!temp_run.empty() && temp_owner == getpid())
        ztc_remove_tree(children_of(temp_run));
}

void ztc_temp_end(bool keep)
{
    if (temp_run.empty() || temp_owner != getpid())
        return;
    if (keep)
        fprintf(stderr, "kept %s\n", temp_run.c_str());
    else
        ztc_remove_tree(temp_run);
}

std::string ztc_temp_home()
{
    if (temp_run.empty())
        return std::filesystem::temp_directory_path().string();
    if (temp_owner == getpid())
        return temp_run;
    const std::string d = children_of(temp_run);
    // Made on demand, since the owner removes it after each test; EEXIST means that another child
    // of the same test was first.
    if (mkdir(d.c_str(), 0700) && errno != EEXIST)
        throw std::runtime_error("cannot make " + d);
    return d;
}

std::string ztc_make_temp_dir(const std::string &tag)
{
    std::string tmpl = ztc_temp_home() + "/" + tag + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    return tmpl;
}

void ztc_remove_tree(const std::string &path)
{
    // Errors are dropped, and a path that does not exist is not one, so a test without children
    // needs no check.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

unsigned long long ztc_resident_bytes()
{
    unsigned long long size = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%llu %llu", &size, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (unsigned long long)sysconf(_SC_PAGESIZE);
}

std::string ztc_hex(const void *data, size_t n)
{
    static const char d[] = "0123456789abcdef";
    const unsigned char *p = (const unsigned char *)data;
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string ztc_be_hex(unsigned long long v, int n)
{
    std::string s(2 * n, '0');
    static const char d[] = "0123456789abcdef";
    // Fills from the last digit back: 0x1234 in 3 bytes gives "001234", and in 1 byte only the low
    // "34".
    for (int i = 2 * n - 1; i >= 0; i--, v >>= 4)
        s[i] = d[v & 15];
    return s;
}
