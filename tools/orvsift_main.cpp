// orvsift: the envelope-rewriting robot. The SMTP server runs it with a
// message on standard input and the envelope in MAILFROM and RCPTTO; it
// rewrites sender and recipient with the wildcard pattern pairs of its
// command line and re-submits the message to the SMTP server at
// 127.0.0.1 port 25.
#include "tools/orvsift.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

static const char *VERSION_TEXT = "orvsift 1.0";

static void usage() {
    printf("Usage: orvsift [-f<pattern1><pattern2>]  [-r<pattern1><pattern2>]\n");
    printf("NOTES:\n");
    printf("**  2 or more consequetive stars in pattern1 args will be treated as one. If they\n");
    printf("    occur in pattern2, they will NOT\n");
}

static std::string env_value(const char *name) {
    const char *v = getenv(name);
    return std::string(v ? v : "").substr(0, OS_VALUEMAX);
}

static bool has_breaks(const std::string &t) { return t.find_first_of("\r\n") != std::string::npos; }

int main(int argc, char **argv) {
    bool debug = false;
    for (int i = 1; i < argc; i++)
        debug = debug || !strcmp(argv[i], "-debug");
    os_log_init(argc > 0 ? argv[0] : "", debug);
    std::string from = env_value("MAILFROM"), rcpt = env_value("RCPTTO");
    if (argc < 2) {
        usage();
        return 1;
    }
    if (debug)
        os_debug("\n\n**New Process, %s**\nisdebug true\n", VERSION_TEXT);
    const std::string rcpt0 = rcpt;
    for (int i = 1; i < argc; i++) {
        os_error("arg %d = (%s)\n", i, argv[i]);
        if (!strncmp(argv[i], "-f", 2))
            process(argv[i] + 2, from);
        else if (!strncmp(argv[i], "-r", 2))
            process(argv[i] + 2, rcpt);
    }
    // Sent on unchanged, the message would come straight back to this
    // robot: the server keeps it and tells the sender instead.
    if (strcasecmp(rcpt.c_str(), rcpt0.c_str()) == 0) {
        os_error("No -r pair changed the recipient (%s), not sent\n", rcpt.c_str());
        return 75;
    }
    os_debug("Log file is, {%s}\n", os_log_name().c_str());
    os_error("MAIL FROM = (%s), RCPT TO = (%s)\n", from.c_str(), rcpt.c_str());
    if (has_breaks(from) || has_breaks(rcpt)) {
        os_error("Line break in the sender or recipient, not sent\n");
        return 1;
    }
    char host[] = "127.0.0.1";
    int fd = tcp_openx(host, 25, nullptr);
    if (fd < 0) {
        os_error("Could not connect to SMTP server {%s}\n", tcperror());
        return 75;
    }
    int st = os_dialogue(fd, from, rcpt, stdin);
    close(fd);
    return st;
}
