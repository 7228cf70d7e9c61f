// The POP3 server's side of the process starter: its pools name their
// programs by one configured command line, split here at blanks, and the
// starter's line helpers log through the POP-side logger.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib.h"
#include "log.h"
#include "spawn.h"

int lib_spawn(const char *command, char *const envp[], int *to_child, int *from_child, char *error)
{
    char work[1000];
    ncpy(work, command ? command : "", sizeof work - 1);
    char *argv[100];
    if (token_split(work, argv, " \t\r\n", 99) < 1) {
        if (error) snprintf(error, 200, "%s", strerror(ENOENT));
        return 0;
    }
    return spawn_pipes(argv, envp, to_child, from_child, error);
}

void pop_spawn_log(int level, const char *line)
{
    if (level >= 2) log_error("%s", line);
    else if (level == 1) log_info("%s", line);
    else log_debug("%s", line);
}
