// The POP-side log sink of the command-line programs (POP manager client,
// setup program) and of tests (pop_stdout_log): error lines go to standard
// output behind "Error: " without a date; info and debug lines are dropped.
// No log files, no channel number, no live copies, no rotation.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "popenv.h"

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

// Writes an error line (with the errno text for POP_LOG_SYSERR); drops
// info and debug lines.
void stub_write(int kind, const char *fmt, va_list ap)
{
    if (kind == LOG_ERROR) stub_print(fmt, ap, nullptr);
    else if (kind == POP_LOG_SYSERR) stub_print(fmt, ap, strerror(errno));
}

int stub_level() { return 0; }
void stub_set_level(int) {}
int stub_level_id(const char *) { return 0; }
const char *stub_level_name(int) { return "info"; }
void stub_set_flush(int x) { stub_flush = x; }
int stub_get_flush() { return stub_flush; }

const pop_log_sink stub_sink = {stub_write,     stub_level,     stub_set_level, stub_level_name,
                                stub_level_id, stub_set_flush, stub_get_flush};

} // namespace

const pop_log_sink *pop_stdout_log() { return &stub_sink; }
