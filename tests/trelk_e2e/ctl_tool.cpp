// Test helper of the remote-administration tests: "hash PASS SEED" prints the
// challenge response of the suite's hash function, "save DIR" writes the
// manager password file from the password on standard input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "trelk/ctlpass_smtp.h"

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "hash") == 0) {
        printf("%d\n", lib_hash(argv[2], atoi(argv[3])));
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "save") == 0) {
        std::string pass;
        std::getline(std::cin, pass);
        return smtp::save_pass(pass.c_str(), argv[2]);
    }
    fprintf(stderr, "usage: ctl_tool hash PASS SEED | save DIR\n");
    return 2;
}
