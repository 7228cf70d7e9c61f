// Entry points of the SMTP server modules that the life cycle calls but
// that are not part of this build yet (queue, outbound delivery, lookup
// pool, robots, virtual users, domain users, aliases, passwd walk and
// mail-bomb decay). They are declared weak: the life cycle calls each one
// through LATER_CALL, which skips a function that is not linked in. When a
// module arrives, its own header replaces the declaration here.
#pragma once

#include <cstdint>

struct passwd;

extern void send_init() __attribute__((weak));
extern void que_init() __attribute__((weak));
extern int que_scan(const char *domain) __attribute__((weak));
extern int que_scanspool() __attribute__((weak));
extern void lookup_cacheinit() __attribute__((weak));
extern void lookup_cacheclear() __attribute__((weak));
extern void lookup_init() __attribute__((weak));
extern void lookup_killall() __attribute__((weak));
extern void virt_init() __attribute__((weak));
extern void virt_reread() __attribute__((weak));
extern void robot_init() __attribute__((weak));
extern void robot_genocide() __attribute__((weak));
extern int domuser_reload(const char *fname, char *reason) __attribute__((weak));
extern void alias_init(int flag) __attribute__((weak));
extern void alias_reload(int64_t last, int check_removed) __attribute__((weak));
extern struct passwd *mygetpwnam(char *user, const char *domain, int *prefixlen)
    __attribute__((weak));
extern void bomb_crunch() __attribute__((weak));

// Calls fn with the arguments when it is linked in.
#define LATER_CALL(fn, ...) \
    do { if (fn) fn(__VA_ARGS__); } while (0)
