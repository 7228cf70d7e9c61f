// Benchmark of the message filter's regular-expression engine, run by hand
// (not by CI): ordinary filter patterns searched in bodies of 1 MB (HTML
// with links, plain text, and hostile runs of one letter), each timed as
// the best of several rounds. Prints one line per case with the answer
// and the milliseconds.
//
//   build/bench/regex_bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "trelk/filters/regex.h"

namespace {

std::string html_body(size_t size, bool with_exe)
{
    std::string b;
    for (int i = 0; b.size() < size; i++)
        b += "<p><a href=\"http://www.example.com/catalogue/page" + std::to_string(i) +
             ".html\">a page of our catalogue</a></p>\n";
    if (with_exe) b += "<a href=\"http://files.example.com/setup.exe\">get it</a>\n";
    return b;
}

std::string text_body(size_t size)
{
    std::string b;
    for (int i = 0; b.size() < size; i++) b += "Dear customer, this is line " + std::to_string(i) + " of the invoice.\n";
    return b;
}

// Best time in milliseconds of rounds searches; the answer in *answer.
double time_search(const char *pattern, const std::string &body, int rounds, int *answer)
{
    orvre::regex_t re{};
    if (orvre::regcomp(&re, pattern, orvre::RX_ICASE) != 0) {
        fprintf(stderr, "pattern %s does not compile\n", pattern);
        exit(2);
    }
    double best = 1e18;
    for (int i = 0; i < rounds; i++) {
        auto t0 = std::chrono::steady_clock::now();
        *answer = orvre::regexec(&re, body.c_str());
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms < best) best = ms;
    }
    orvre::regfree(&re);
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (rounds < 1) rounds = 1;
    const size_t MB = 1 << 20;
    struct Case {
        const char *name;
        const char *pattern;
        std::string body;
    } cases[] = {
        {"html links, no .exe", "http.*\\.exe", html_body(MB, false)},
        {"html links, .exe at the end", "http.*\\.exe", html_body(MB, true)},
        {"text, no overdue", "invoice.*overdue", text_body(MB)},
        {"one letter, a.*b", "a.*b", std::string(MB, 'a')},
        {"one letter, (a?)+b", "(a?)+b", std::string(MB, 'a')},
        {"one letter, a*a*a*a*a*b", "a*a*a*a*a*b", std::string(MB, 'a')},
    };
    for (const Case &c : cases) {
        int answer = 0;
        double ms = time_search(c.pattern, c.body, rounds, &answer);
        printf("%-32s %-14s %-9s %8.2f ms\n", c.name, c.pattern, answer == 0 ? "match" : "no match", ms);
    }
    return 0;
}
