// Host-name cache of the POP3 server's connection engine: 400 entries of
// address, name, time and ok flag, filled by forward lookups at start-up
// (bind_in) and by reverse lookups of connecting peers. A reverse lookup
// never blocks the loop: it runs in a short-lived child process that asks
// the system resolver and writes one answer line to a pipe the loop
// watches; the connection waits (unanswered) until its name is known.
#pragma once

#include <cstdint>
#include <poll.h>
#include <vector>

enum { DNS_ENTRIES = 400, DNS_NAMEMAX = 99, RDNS_CHILDREN = 8, RDNS_TIMEOUT = 15 };

// Cache operations. Addresses are dotted IPv4 texts.
namespace pop {
int dns_ageok(int i, int reverse);                    // 1 when entry i is fresh
int dns_add(const char *name, const char *addr, int ok); // the entry's index
int dns_find_name(const char *name);                  // index or -1
int dns_find_addr(const char *addr);                  // index or -1
} // namespace pop
int dns_count();
void dns_clear();
extern int64_t (*dns_clock)(); // seconds clock of the cache; tests may replace it

// Forward lookup through the cache; 1 with the dotted address in addr (at
// least 16 bytes). May block in the system resolver: start-up only.
namespace pop {
int tcp_getaddr(const char *name, char *addr);
} // namespace pop
using pop::tcp_getaddr; // the SMTP server's engine has its own
// Reverse lookup in the cache only: 1 with the name (100 bytes), 0 for a
// fresh failed entry, -1 when the address needs a lookup.
int tcp_getname(char *name, const char *addr);

// Reverse lookups in child processes.
// 1 running, 0 every child slot busy, -1 cannot start.
int rdns_start(const char *addr);
int rdns_running(const char *addr);
void rdns_pollfds(std::vector<pollfd> &v);    // the answer pipes, watched for reading
void rdns_poll(const std::vector<pollfd> *v); // takes answers, stops overdue children, reaps
void rdns_exit_all();              // stops every child (shutdown)
