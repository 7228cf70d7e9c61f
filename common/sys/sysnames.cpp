// Names every program of the suite writes the same way: this host's name
// (the key of the manager password scrambling, so both sides must agree on
// it) and the English month and day abbreviations of mail and log dates.
#include <unistd.h>

#include "sysutil.h"

const char *const sys_month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const sys_day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::string sys_hostname()
{
    char bf[SYS_HOSTNAME_MAX + 2] = {0};
    // A second try rides over a transient failure (an interrupted call).
    if (gethostname(bf, sizeof bf - 1) != 0 && gethostname(bf, sizeof bf - 1) != 0) return "";
    bf[SYS_HOSTNAME_MAX] = 0;
    return bf;
}
