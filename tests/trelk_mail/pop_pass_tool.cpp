// Helper program for the password-file tests: reads or writes ctlpass.dat
// with the POP-side module, so the SMTP-side module can be checked against
// it across processes. Usage: pop_pass_tool save DIR PASS | get DIR
#include <cstdio>
#include <cstring>

#include "pelmo/ctlpass.h"
#include "pelmo/popenv.h"

int main(int argc, char **argv)
{
    pop_env env;
    env.log = pop_stdout_log();
    popenv_install(env);
    if (argc == 4 && strcmp(argv[1], "save") == 0) return pop::save_pass(argv[3], argv[2]) ? 0 : 1;
    if (argc == 3 && strcmp(argv[1], "get") == 0) {
        char pass[CTLPASS_MAX + 1] = "";
        if (!pop::get_pass(pass, argv[2])) return 1;
        printf("%s", pass);
        return 0;
    }
    return 2;
}
