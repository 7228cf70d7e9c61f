// Stub form of the POP-side logger for command-line programs and tests:
// error lines go to standard output without a date; info and debug lines
// are dropped.
#include <cstdarg>
#include <cstdio>

#include "log.h"

// Prints one error line, adding the newline when the text has none.
static void stub_print(const char *fmt, va_list ap)
{
    char bf[2000];
    vsnprintf(bf, sizeof bf, fmt, ap);
    size_t l = 0;
    while (bf[l]) l++;
    fputs(bf, stdout);
    if (l == 0 || bf[l - 1] != '\n') fputc('\n', stdout);
}

void log_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    stub_print(fmt, ap);
    va_end(ap);
}

void filemsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    stub_print(fmt, ap);
    va_end(ap);
}

void log_info(const char *, ...) {}
void log_debug(const char *, ...) {}
