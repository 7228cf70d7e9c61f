// POP-side logging entry points for SMTP programs: the shared lock,
// language-file and filter modules log through log_error/log_info/
// log_debug/filemsg; in the SMTP server these lines go to xmsg through
// msgwrap (level 1, no copy rules).
#include <cstdarg>
#include <cstdio>

#include "pelmo/log.h"
#include "trelk/log.h"

// Formats one POP-side line and hands it to msgwrap.
static void shim_wrap(const char *fmt, va_list ap)
{
    char bf[LOG_FMTBUF];
    vsnprintf(bf, sizeof bf, fmt, ap);
    msgwrap("%s", bf);
}

void log_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    shim_wrap(fmt, ap);
    va_end(ap);
}

void log_info(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    shim_wrap(fmt, ap);
    va_end(ap);
}

void log_debug(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    shim_wrap(fmt, ap);
    va_end(ap);
}

void filemsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    shim_wrap(fmt, ap);
    va_end(ap);
}
