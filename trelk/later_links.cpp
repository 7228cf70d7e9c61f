// Link-time stand-ins for entry points that modules of this build call but
// whose owning module is not part of the build yet. Each one is weak: the
// owning module's real definition replaces it as soon as it is linked.
// None of them is reached while its caller's feature is missing (no DATA
// handling exists yet to start the virus robot).
#include "trelk/mfilter.h"
#include "trelk/proto.h"

enum { MOD_LATER = 3 };

// End-of-data chain after the virus robot (the session's DATA module).
__attribute__((weak)) void cmd_vrobot_catch(int c, const char *verdict)
{
    XMSG(4, MOD_LATER, "*** Error *** in=%02d: end-of-data chain not built, verdict %s dropped", c,
         verdict ? verdict : "(none)");
}
