// Blocking TCP helpers of the POP manager client: opening the connection
// to the POP3 server, reads with a time-out, whole writes, and the error
// reporting of the socket calls.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "pelmoctl.h"

int ctl::lport = 110;

namespace {
int last_error = 0;
}

void ctl::tcp_startup() {}

void ctl::tcp_lasterror() { last_error = errno; }

void ctl::tcp_perror(const char *text) { printf("%s: %s\n", text, strerror(last_error)); }

int strnequal(const char *a, const char *b, int n)
{
    if (!a || !b) return -1;
    return strncmp(a, b, (size_t)n);
}

// The IPv4 address of host: a dotted address when it begins with a digit,
// else looked up by name. false when there is none.
static bool host_address(const char *host, in_addr *a)
{
    if (isdigit((unsigned char)host[0])) return inet_pton(AF_INET, host, a) == 1;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    *a = ((sockaddr_in *)res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

int ctl::tcp_open(char *host)
{
    for (char *p = host; *p; p++) *p = (char)tolower((unsigned char)*p);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)ctl::lport);
    if (!host_address(host, &sa.sin_addr)) return -1;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ctl::tcp_lasterror();
    if (s < 0) {
        ctl::tcp_perror("Socket");
        log_error("Can't connect to {%s} ", host);
        return -1;
    }
    if (connect(s, (sockaddr *)&sa, sizeof sa) != 0) {
        ctl::tcp_lasterror();
        ctl::tcp_perror(host);
        close(s);
        return -1;
    }
    return s;
}

int tsocket_read(int sock, char *buf, int size, int seconds)
{
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(sock, &rd);
        timeval tv{seconds, 0};
        int r = select(sock + 1, &rd, nullptr, nullptr, seconds > 0 ? &tv : nullptr);
        if (r < 0 && errno == EINTR) continue;
        ctl::tcp_lasterror();
        if (r < 0) return -2;
        if (r == 0) return -3;
        break;
    }
    ssize_t n;
    do n = read(sock, buf, (size_t)size);
    while (n < 0 && errno == EINTR);
    ctl::tcp_lasterror();
    return n < 0 ? -1 : (int)n;
}

int ctl::sock_write(int sock, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(sock, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ctl::tcp_lasterror();
            return 0;
        }
        done += (size_t)n;
    }
    return 1;
}
