// Stand-ins of the two reports of the POP manager client until their
// modules are in the build: each says that the report is not available.
#include <cstdio>

#include "pmstats.h"

int pelmo_stats(const char *)
{
    printf("report not available\n");
    return 1;
}

int trelk_statistics(const char *)
{
    printf("report not available\n");
    return 1;
}
