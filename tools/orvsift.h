// The envelope-rewriting robot orvsift: pattern pairs applied through
// wildrep, the reply-line reader and the SMTP dialogue that re-submits the
// message with the rewritten envelope. main() in orvsift_main.cpp.
#pragma once

#include <cstdio>
#include <string>

#include "tcplib2.h"

enum { OS_VALUEMAX = 1023 };

// Dialogue states, each named after the reply it waits for.
enum { S_WELCOME = 0, S_HELO, S_MAIL, S_RCPT, S_DATA, S_BODY, S_DOT, S_QUIT, S_DONE };

void os_log_init(const char *argv0, bool debug);
void os_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void os_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const std::string &os_log_name();

// Applies one pattern pair ("<pattern1><pattern2>") to value; true when it was rewritten.
bool process(const std::string &pair, std::string &value);
// One reply line from the server within the deadline; false on failure (logged).
bool readln(tcp_reader &r, long long deadline_ms, std::string &line);
// Runs the dialogue on a connected socket, copying the message from in; the exit status.
int os_dialogue(int fd, const std::string &from, const std::string &rcpt, FILE *in);
