// The lookup pool as the RCPT tests need it: the method named by
// authent_method and no lookup processes, so that an external ask fails at
// once as a dead pool (the RCPT is answered and resumed).
#include <strings.h>

#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "lookup.h"

namespace {

int config_method()
{
    const char *m = ovc_get(M_LOOKUP);
    if (m && strcasecmp(m, "quindle") == 0) return LOOKUP_BUILTIN;
    if (m && strcasecmp(m, "external") == 0) return LOOKUP_EXTERNAL;
    return LOOKUP_PASSWD;
}

int dead_que(const char *, void (*fn)(int, const char *), int c, const char *domain)
{
    chandoms[c] = domain ? domain : "";
    fn(c, LOOKUP_ANS_DEAD);
    return 1;
}

} // namespace

void config_pool_install() { trelk_lookup = {config_method, dead_que}; }
