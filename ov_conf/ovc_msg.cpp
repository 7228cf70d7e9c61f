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

void ov_smsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = format(510, fmt, ap);
    va_end(ap);
    accumulated += s;
    if (cb_err) cb_err(s.c_str());
}

void ov_emsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = format(505, fmt, ap);
    va_end(ap);
    if (cb_err) cb_err(s.c_str());
}

void ov_imsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = format(505, fmt, ap);
    va_end(ap);
    if (cb_info) cb_info(s.c_str());
}

void ov_dmsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = format(505, fmt, ap);
    va_end(ap);
    if (cb_dbg) cb_dbg(s.c_str());
}
