// Test helper of the end-to-end tests that speak a manager protocol (the
// SMTP server's remote administration, the watchdog's and the list server's
// admin ports): writes the manager password file with the SMTP-side module,
// and prints lib_hash values so the tests' own port of the hash can be
// checked against the real function.
//   orv_ctlpass_tool save DIR PASSWORD
//   orv_ctlpass_tool hash PASSWORD CHALLENGE
//   orv_ctlpass_tool get DIR   (prints the password read back from DIR)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ctlpass_smtp.h"

int main(int argc, char **argv)
{
    if (argc == 4 && !strcmp(argv[1], "save")) return smtp::save_pass(argv[3], argv[2]);
    if (argc == 3 && !strcmp(argv[1], "get")) {
        static char pass[CTLPASS_SMTP_BUF];
        if (smtp::get_pass(pass, argv[2]) != 0) return 1;
        printf("%s\n", pass);
        return 0;
    }
    if (argc == 4 && !strcmp(argv[1], "hash")) {
        printf("%d\n", lib_hash(argv[2], (int)strtol(argv[3], nullptr, 10)));
        return 0;
    }
    fprintf(stderr, "usage: orv_ctlpass_tool save DIR PASSWORD | hash PASSWORD CHALLENGE | get DIR\n");
    return 2;
}
