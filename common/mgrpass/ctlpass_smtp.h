// SMTP-side manager password module: reads and writes "ctlpass.dat" in the
// same format as the POP-side module (scrambled with the local host name)
// and shares its challenge hash lib_hash, but reports only through result
// codes and never logs, so the SMTP server, the list server, the watchdog
// and the SMTP manager client can all link it.
#pragma once

#include "lib_hash.h"

enum {
    CTLPASS_SMTP_BUF = 4096,   // the caller's password buffer
    CTLPASS_SMTP_MAXPASS = 62  // longest password the file keeps intact
};

// The POP-side module (pelmo/ctlpass.h, namespace pop) keeps the same file
// with other result codes and logs its failures.
namespace smtp {
// 0 read into pass, 1 the file cannot be opened, 2 it holds no readable line.
int get_pass(char *pass, const char *path);
// 0 written, 1 the file cannot be created, 2 the write failed or the
// password is empty or longer than CTLPASS_SMTP_MAXPASS.
int save_pass(const char *pass, const char *path);
} // namespace smtp
