// Test driver of the POP manager client's statistics reports: loads a
// configuration and runs one report, so that end-to-end tests can check
// its standard output and files (under faketime too).
//   pmstats_driver -i CONF stats [pattern]
//   pmstats_driver -i CONF statistics [word...]
#include <cstdio>
#include <cstring>
#include <string>

#include "pelmo/inip.h"
#include "pelmo/popenv.h"
#include "popmanager/pmstats.h"

int main(int argc, char **argv)
{
    pop_env env;
    env.log = pop_stdout_log();
    popenv_install(env);
    if (argc < 4 || strcmp(argv[1], "-i") != 0) {
        fprintf(stderr, "usage: %s -i conf stats [pattern] | statistics [words]\n", argv[0]);
        return 64;
    }
    int r = ini_readp(argv[2]);
    if (r != 0 && r != 2) return 65;
    if (strcmp(argv[3], "stats") == 0) return pelmo_stats(argc > 4 ? argv[4] : "");
    if (strcmp(argv[3], "statistics") != 0) return 64;
    std::string text;
    for (int i = 4; i < argc; i++) text += std::string(argv[i]) + " ";
    return trelk_statistics(text.c_str());
}
