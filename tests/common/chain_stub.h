// Recipient chains for the DATA and end-of-data tests: the stand-in for
// the RCPT module's chain release, which those tests do not link.
#pragma once

#include "fwd.h"

// Frees a whole chain (set as the session layer's cmd_clearfwds_hook).
inline void stub_free_chain(fwddata *f)
{
    while (f) {
        fwddata *n = f->next;
        delete f;
        f = n;
    }
}
