// POP-side manager password module: reads and writes the manager password
// file "ctlpass.dat" (scrambled with the local host name) and logs its
// failures. Linked by the POP3 server, the slave process, the POP manager
// client and the setup program; the challenge hash is in lib_hash.h.
#pragma once

#include "lib_hash.h"

enum { CTLPASS_MAX = 62 }; // longest password the file keeps intact

// The SMTP-side module (common/mgrpass/ctlpass_smtp.h, namespace smtp) keeps the same
// file with other result codes and no logging.
namespace pop {
int get_pass(char *pass, const char *path);       // pass: CTLPASS_MAX + 1 bytes; 1 read, 0 not
int save_pass(const char *pass, const char *path); // 1 written, 0 not
} // namespace pop
