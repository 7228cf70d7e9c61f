// Host-name cache and non-blocking reverse lookups of the POP3 server's
// connection engine (see dnscache.h). Successful entries stay fresh for
// less than 7 days, failed reverse lookups for less than 3 days, failed
// forward lookups for less than an hour. A reverse lookup's child answers
// "1 name", "0" (the address has no name) or "2" (the resolver could not
// tell, for example a name server that does not answer); only the first
// two are cached, so a passing resolver fault is not remembered for days.
#include "dnscache.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "spawn.h"
#include "sysutil.h"

namespace {

struct dns_entry {
    std::string name, addr;
    int64_t time = 0;
    int ok = 0;
};

dns_entry cache[DNS_ENTRIES];
int ndns = 0, dns_next = 0;

struct rdns_child {
    pid_t pid = -1;
    int fd = -1;
    std::string addr, answer;
    int64_t started = 0;
};

rdns_child kids[RDNS_CHILDREN];

// A name as the cache keeps it: host-name characters only, at most 99.
bool name_ok(const std::string &n)
{
    if (n.empty() || n.size() > DNS_NAMEMAX) return false;
    for (char ch : n)
        if (!isalnum((unsigned char)ch) && ch != '.' && ch != '-' && ch != '_') return false;
    return true;
}

// The child's side: asks the system resolver, writes one line, ends.
[[noreturn]] void child_lookup(const char *addr)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    char host[NI_MAXHOST];
    std::string line = "2\n";
    if (inet_pton(AF_INET, addr, &sin.sin_addr) == 1) {
        int r = getnameinfo((const sockaddr *)&sin, sizeof sin, host, sizeof host, nullptr, 0, NI_NAMEREQD);
        if (r == 0) line = std::string("1 ") + host + "\n";
        else if (r == EAI_NONAME) line = "0\n";
    }
    ssize_t w = write(1, line.data(), line.size());
    (void)w;
    _exit(0);
}

// Ends a child's slot: the pipe is closed, the child reaped later.
void finish(rdns_child &k)
{
    if (k.fd >= 0) close(k.fd);
    spawn_reap_later(k.pid);
    k = rdns_child{};
    spawn_reap();
}

// Stores what a child answered.
void take_answer(rdns_child &k)
{
    const std::string &a = k.answer;
    if (a.compare(0, 2, "1 ") == 0) {
        std::string n = a.substr(2, a.find('\n') - 2);
        if (name_ok(n)) {
            pop::dns_add(n.c_str(), k.addr.c_str(), 1);
        } else {
            log_info("Reverse name of %s refused: not a host name", k.addr.c_str());
            pop::dns_add("", k.addr.c_str(), 0);
        }
    } else if (a.compare(0, 1, "0") == 0) {
        pop::dns_add("", k.addr.c_str(), 0);
    }
    log_debug("tcp: Reverse DNS completed\n");
}

int64_t real_clock() { return lib_timesec(); }

} // namespace

int64_t (*dns_clock)() = real_clock;

int pop::dns_ageok(int i, int reverse)
{
    if (i < 0 || i >= ndns) return 0;
    int64_t age = dns_clock() - cache[i].time;
    if (cache[i].ok) return age <= 604799;
    return reverse ? age <= 259199 : age < 3600;
}

int pop::dns_find_name(const char *name)
{
    if (!name || !*name) return -1;
    for (int i = 0; i < ndns; i++)
        if (!cache[i].name.empty() && strcasecmp(cache[i].name.c_str(), name) == 0) return i;
    return -1;
}

int pop::dns_find_addr(const char *addr)
{
    for (int i = 0; i < ndns; i++)
        if (cache[i].addr == addr) return i;
    return -1;
}

// By name when one is given (else by address); a named answer also takes
// over the failed (nameless) entry of its address.
int pop::dns_add(const char *name, const char *addr, int ok)
{
    int i = -1;
    if (name && *name) {
        i = pop::dns_find_name(name);
        for (int j = 0; i < 0 && j < ndns; j++)
            if (cache[j].name.empty() && cache[j].addr == addr) i = j;
    } else {
        i = pop::dns_find_addr(addr);
    }
    if (i < 0) {
        if (ndns < DNS_ENTRIES) {
            i = ndns++;
        } else {
            i = dns_next;
            dns_next = (dns_next + 1) % DNS_ENTRIES;
        }
    }
    cache[i].name.assign(name ? name : "", 0, DNS_NAMEMAX);
    cache[i].addr = addr;
    cache[i].ok = ok;
    cache[i].time = dns_clock();
    return i;
}

int dns_count() { return ndns; }

void dns_clear()
{
    for (dns_entry &e : cache) e = dns_entry{};
    ndns = dns_next = 0;
}

int pop::tcp_getaddr(const char *name, char *addr)
{
    if (!name) {
        log_error("tcp_getaddr: Can't lookup NULL string\n");
        return 0;
    }
    if (!*name) {
        log_error("tcp_getaddr: Can't lookup empty string\n");
        return 0;
    }
    for (int round = 0; round < 100; round++) {
        int i = pop::dns_find_name(name);
        if (i >= 0 && pop::dns_ageok(i, 0)) {
            if (!cache[i].ok) return 0;
            ncpy(addr, cache[i].addr.c_str(), 15);
            return 1;
        }
        in_addr a{};
        int ok = 0;
        if (isdigit((unsigned char)name[0])) {
            ok = inet_pton(AF_INET, name, &a) == 1;
        } else {
            log_debug("tcp: Doing forward DNS lookup\n");
            addrinfo hints{}, *res = nullptr;
            hints.ai_family = AF_INET;
            if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
                a = ((sockaddr_in *)res->ai_addr)->sin_addr;
                ok = 1;
            }
            if (res) freeaddrinfo(res);
            log_debug("tcp: forward DNS completed\n");
        }
        char dotted[INET_ADDRSTRLEN] = "";
        if (ok) inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        pop::dns_add(name, dotted, ok);
    }
    log_error("tcp_getaddr() failed for name {%s} \n", name);
    return 0;
}

int tcp_getname(char *name, const char *addr)
{
    int i = pop::dns_find_addr(addr);
    if (i < 0 || !pop::dns_ageok(i, 1)) return -1;
    ncpy(name, cache[i].name.c_str(), DNS_NAMEMAX);
    return cache[i].ok && !cache[i].name.empty() ? 1 : 0;
}

int rdns_running(const char *addr)
{
    for (const rdns_child &k : kids)
        if (k.pid > 0 && k.addr == addr) return 1;
    return 0;
}

int rdns_start(const char *addr)
{
    if (rdns_running(addr)) return 1;
    rdns_child *slot = nullptr;
    for (rdns_child &k : kids)
        if (k.pid <= 0) {
            slot = &k;
            break;
        }
    if (!slot) return 0;
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        log_error("Reverse lookup of %s: pipe failed: %s", addr, strerror(errno));
        return -1;
    }
    log_debug("tcp: Doing reverse DNS lookup\n");
    spawn_fds fds;
    fds.out = p[1];
    int err = 0;
    pid_t pid = spawn_fork(fds, &err);
    if (pid == 0) child_lookup(addr);
    close(p[1]);
    if (pid < 0) {
        log_error("Reverse lookup of %s: fork failed: %s", addr, strerror(err));
        close(p[0]);
        return -1;
    }
    slot->pid = pid;
    slot->fd = p[0];
    slot->addr = addr;
    slot->answer.clear();
    slot->started = dns_clock();
    return 1;
}

void rdns_pollfds(std::vector<pollfd> &v)
{
    for (const rdns_child &k : kids)
        if (k.fd >= 0) v.push_back(pollfd{k.fd, POLLIN, 0});
}

// True when the poll set reports the descriptor readable (or hung up).
static bool ready(const std::vector<pollfd> *v, int fd)
{
    if (!v || fd < 0) return false;
    for (const pollfd &p : *v)
        if (p.fd == fd) return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return false;
}

void rdns_poll(const std::vector<pollfd> *v)
{
    int64_t now = dns_clock();
    for (rdns_child &k : kids) {
        if (k.pid <= 0) continue;
        if (ready(v, k.fd)) {
            char bf[256];
            ssize_t n = read(k.fd, bf, sizeof bf);
            if (n > 0 && k.answer.size() < 512) k.answer.append(bf, (size_t)n);
            if (n > 0 && k.answer.find('\n') == std::string::npos) continue;
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            take_answer(k);
            finish(k);
            continue;
        }
        if (now - k.started > RDNS_TIMEOUT) {
            log_info("Reverse lookup of %s did not finish in %d seconds, stopped", k.addr.c_str(), RDNS_TIMEOUT);
            kill(k.pid, SIGKILL);
            finish(k);
        }
    }
    spawn_reap();
}

void rdns_exit_all()
{
    for (rdns_child &k : kids)
        if (k.pid > 0) {
            kill(k.pid, SIGKILL);
            finish(k);
        }
    spawn_reap();
}
