// Hashed spool naming: turns a user name into a file name that is safe on
// disk and, optionally, into hashed subdirectory levels below a base
// directory. The SMTP server, the POP side and the list server all call
// these functions with the same settings (`hash_spool`, `invalid_chars`)
// so that they compute the same drop path for a user.
#pragma once

// Longest result of every function here; buffers hold HASH_MAX + 1 bytes.
enum { HASH_MAX = 498 };

// Completes `dir` (base directory on entry, at least 499 bytes) with the
// hashed levels of user `xto` for scheme `level` (0 to 3) and, when
// `append` is 1, the encoded name. `userpart` (null or 499 bytes) receives
// the encoded name. Returns 1, or 0 with `dir` emptied when an input is
// empty, the level is unknown or the result would exceed 498 characters.
int hash_new(char *dir, const char *xto, const char *invalid, int level, int append,
             char *userpart, int oldfubar);

// The name with every invalid character, every "/" and every "," written
// as "," and two lower-case hex digits. Static buffer; empty for an empty
// or null name, or when the encoded form would exceed 498 characters.
const char *encode_invalid(const char *username, const char *invalid, int oldfubar);

// Reverses encode_invalid. Static buffer; empty when the name is longer
// than 498 characters.
const char *decode_invalid(const char *username);

// Replaces in place the last element of `path` (after its last "/") by its
// encoded form; `path` holds at least 499 bytes. A path whose result would
// exceed 498 characters is emptied. Returns `path`.
char *encode_last(char *path, const char *invalid);

#include <string>

// The drop directory of the list server's drops: corvel_drop_path, else
// the last "drop_path" line of "lists.dat", else drop_path.
std::string list_dropbase(const std::string &corvel_drop, const std::string &lists_drop,
                          const std::string &drop_path);

// The drop file of a list address, the same for the SMTP server's list
// aliases and the list server: the base, the hashed levels of the list
// name (lower-cased), then the domain (empty for none, or with
// list_global) directly followed by the encoded list name and the suffix
// ("", "-request" or "-bounce"). The command drop is that of "listserv"
// without a domain. "" when the spool naming refuses the name.
std::string list_droppath(const std::string &base, const std::string &list,
                          const std::string &domain, const std::string &suffix,
                          const char *invalid, int level);
