/* The one option of the short benches: --seconds S; make bench hands every
 * bench the same options, so another's are skipped with their values. */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

/* -1 to run with *seconds, else the exit code (0 after the usage line). */
inline int bench_seconds_opt(int argc, char **argv, const char *prog, double *seconds)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            printf("usage: %s [--seconds S]\n", prog);
            return 0;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "%s: %s needs a value\n", prog, a.c_str());
            return 2;
        }
        if (a == "--seconds")
            *seconds = atof(argv[i + 1]);
        i++;
    }
    if (*seconds <= 0) {
        fprintf(stderr, "%s: --seconds must be above 0\n", prog);
        return 2;
    }
    return -1;
}
