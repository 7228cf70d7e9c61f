// Domain-user table: maps addresses of hosted domains (wildcards in the
// local part) onto real users whose mail for that address goes into a drop
// of its own ("local__domain"). Read from the file of `domusers` and read
// again when its modification time changes; asked by RCPT.
#pragma once

#include <string>

enum { DOMUSER_BUCKETS = 10000, DOMUSER_REASON = 1024 };

struct DOMUSER {
    std::string wild; // address pattern, lower case
    std::string user; // real address, lower case
};
typedef DOMUSER Domuser;

// Re-reads the table when the file changed; 1 current or read, 0 when the
// file could not be opened (reason, DOMUSER_REASON bytes, says why).
int domuser_reload(const char *fname, char *reason);
// 1 with the real address and the drop name when an entry matches.
int domuser_find(const char *address, std::string &real, std::string &drop);
// Drop name of a real address: "local__domain", or the address without "@".
std::string domuser_dropuser(const std::string &real);
// Puts the drop name into a lookup answer: the drop word (third) becomes
// "config" and the drop name, whatever lookup method answered. Answers
// beginning "-" and answers of fewer than four words stay as they are.
std::string domuser_answer(const std::string &answer, const std::string &drop);
// Bucket of a pattern or address (its part from "@" on).
int domuser_hash(const char *s);
// Empties the table and forgets the file time.
void domuser_clear();
