// libFuzzer harness of the message filter's regular-expression engine: the
// input is a pattern, a NUL byte and a subject; the pattern is compiled
// case-sensitive and case-insensitive and searched in the subject, by the
// linear search and by the backtracking matcher. The backtracking search
// must end inside its work budget; wherever it answers, the linear search
// must give the same answer at the same position; a match must start
// inside the subject at a byte other than 255.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trelk/filters/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in((const char *)data, size);
    size_t nul = in.find('\0');
    std::string pattern = in.substr(0, nul);
    std::string subject = nul == std::string::npos ? "" : in.substr(nul + 1);
    subject = subject.c_str(); // subjects are texts
    for (int flags : {0, (int)orvre::RX_ICASE}) {
        orvre::regex_t re{};
        int bad = orvre::regcomp(&re, pattern.c_str(), flags);
        char msg[401];
        orvre::regerror(bad, &re, msg, sizeof msg);
        if (strlen(msg) > 399) abort();
        size_t where = SIZE_MAX, where_bt = SIZE_MAX;
        int r = orvre::regexec(&re, subject.c_str(), &where);
        if (r == 0 && (where >= subject.size() || (unsigned char)subject[where] == 255)) abort();
        if (r != 0 && r != orvre::RX_NOMATCH && r != orvre::RX_BUDGET) abort();
        int r_bt = orvre::regexec_backtrack(&re, subject.c_str(), &where_bt);
        if (orvre::reg_steps() > orvre::RX_MAXSTEPS + 1) abort();
        if (r_bt != orvre::RX_BUDGET && (r != r_bt || (r == 0 && where != where_bt))) abort();
        if (orvre::regfree(&re) != 1 || re.list) abort();
    }
    return 0;
}
