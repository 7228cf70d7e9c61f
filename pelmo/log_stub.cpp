// Stub form of the POP-side logger for the command-line programs (POP
// manager client, setup program) and for tests: error lines go to standard
// output behind "Error: " without a date; info and debug lines are dropped.
// No log files, no channel number, no live copies, no rotation.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log.h"

namespace {

enum { STUB_TEXT_MAX = 199 };

int stub_flush = 0;

// Prints "Error: ", the text cut to STUB_TEXT_MAX characters and the
// optional system error text, then a newline when the whole has none.
void stub_print(const char *fmt, va_list ap, const char *syserr)
{
    char bf[STUB_TEXT_MAX + 1];
    vsnprintf(bf, sizeof bf, fmt, ap);
    fputs("Error: ", stdout);
    fputs(bf, stdout);
    bool nl = bf[0] && bf[strlen(bf) - 1] == '\n';
    if (syserr) {
        printf("(%s)", syserr);
        nl = false;
    }
    if (!nl) fputc('\n', stdout);
}

} // namespace

void log_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    stub_print(fmt, ap, nullptr);
    va_end(ap);
}

void filemsg(const char *fmt, ...)
{
    const char *e = strerror(errno);
    va_list ap;
    va_start(ap, fmt);
    stub_print(fmt, ap, e);
    va_end(ap);
}

void log_info(const char *, ...) {}
void log_debug(const char *, ...) {}

void set_loglvl(int) {}
int get_loglvl() { return 0; }
int get_loglvl_id(const char *) { return 0; }
const char *get_loglvl_name(int) { return "info"; }
void set_log_flush(int x) { stub_flush = x; }
int log_flush() { return stub_flush; }
