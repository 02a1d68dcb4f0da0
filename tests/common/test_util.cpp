#include "test_util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

std::string ztc_build_dir()
{
    return ZTC_BUILD_DIR;
}

std::string ztc_make_temp_dir(const std::string &tag)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / ("ztc-" + tag + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    return tmpl;
}

void ztc_remove_tree(const std::string &path)
{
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
    for (int i = 2 * n - 1; i >= 0; i--, v >>= 4)
        s[i] = d[v & 15];
    return s;
}
