// Scrambling of the manager password file "ctlpass.dat": the password is
// combined with a key stream derived from the local host name and written as
// lower-case hexadecimal with a terminating "00". Shared by the POP-side and
// the SMTP-side password modules (library orv_hashfn, no logger needed).
#pragma once

enum { CTL_HIDE_MAX = 4095 }; // longest text x_hide accepts

const char *x_hide(const char *key, const char *pass);   // null when too long
const char *x_unhide(const char *key, const char *hex);  // null when malformed
const char *bintostrx(const unsigned char *s, int len);  // len <= CTL_HIDE_MAX + 1
const unsigned char *strtobinx(const char *s, int *xlen); // null when not hex
int hextobinx(const char *s); // 0..255, -1 for a non-digit

// Replaces the password file `name` with one line: written to a temporary
// file of mode 0600, synced, then renamed into place. 0 written, 1 the file
// cannot be created, 2 writing failed.
int ctl_write_file(const char *name, const char *line);
