// Message reporting of the configuration library: the three callbacks that
// a program installs (error, info, debug) and the accumulated error text
// that the programs inspect after a read.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ovc_internal.h"

static ovc_msgfn cb_err, cb_info, cb_dbg;
static std::string accumulated;

int ovc_emsg(ovc_msgfn emsg, ovc_msgfn imsg, ovc_msgfn dmsg)
{
    cb_err = emsg;
    cb_info = imsg;
    cb_dbg = dmsg;
    return 0;
}

const char *ovc_serrors() { return accumulated.c_str(); }

void ov_clear_errors() { accumulated.clear(); }

// Formats at most limit characters and adds the newline when missing.
static std::string format(size_t limit, const char *fmt, va_list ap)
{
    char bf[512];
    vsnprintf(bf, sizeof bf, fmt, ap);
    std::string s(bf);
    if (s.size() > limit) s.resize(limit);
    if (s.empty() || s.back() != '\n') s += '\n';
    return s;
}

// Formats one message and hands it to a callback, adding it to the
// accumulated error text when asked.
static void report(ovc_msgfn cb, size_t limit, bool accumulate, const char *fmt, va_list ap)
{
    std::string s = format(limit, fmt, ap);
    if (accumulate) accumulated += s;
    if (cb) cb(s.c_str());
}

#define OV_REPORTER(name, cb, limit, accumulate) \
    void name(const char *fmt, ...)              \
    {                                            \
        va_list ap;                              \
        va_start(ap, fmt);                       \
        report(cb, limit, accumulate, fmt, ap);  \
        va_end(ap);                              \
    }

OV_REPORTER(ov_smsg, cb_err, 510, true)
OV_REPORTER(ov_emsg, cb_err, 505, false)
OV_REPORTER(ov_imsg, cb_info, 505, false)
OV_REPORTER(ov_dmsg, cb_dbg, 505, false)
