// Message data access for the transaction commands: one line of a stored
// message (db_get), the size a message has on the wire (db_getlen) and the
// unique id a message is listed with (db_uidl). Serves the POP3 server's
// listing and retrieval commands and the store check of the login.
#include "store.h"

#include <cstring>

#include "log.h"
#include "ov_conf/ov_conf.h"

// One line of message m from byte off on, as fgets gives it (the line end
// kept, cut at size - 1 bytes). Read with pread of just that much: a
// listing takes one short read per message instead of refilling a whole
// stdio buffer for each.
int db_get(pop3chan *p, int m, char *buf, int off, int size)
{
    if (!p->msgs || m < 0 || m >= p->nmsgs || size < 2) return 0;
    const msgrec &r = p->msgs[m];
    buf[0] = 0;
    if (off >= r.size || off < 0) return 0;
    int n = readbin(p, r.offset + off, r.bin, buf, size - 1);
    if (n == -2) {
        log_error("db_get: openbin failed\n");
        return 0;
    }
    if (n < 0) {
        log_error("db_get; fgets failed\n");
        buf[0] = 0;
        return 0;
    }
    buf[n] = 0;
    if (char *lf = (char *)memchr(buf, '\n', (size_t)n)) lf[1] = 0;
    return (int)strlen(buf);
}

int db_getlen(pop3chan *p, int m)
{
    if (!p->msgs || m < 0 || m >= p->nmsgs) return 0;
    const msgrec &r = p->msgs[m];
    int n = r.size;
    if (!p->crlf_stored) n += r.nlines + r.hdrlines;
    if (ovc_true(M_ADD_STATUS)) n += r.read ? 12 : 11;
    return n;
}

std::string db_uidl(pop3chan *p, int m)
{
    if (!p->msgs || m < 0 || m >= p->nmsgs) return "";
    const msgrec &r = p->msgs[m];
    char bf[100];
    if (r.uidl > 0 && db_get(p, m, bf, r.uidl, sizeof bf) > 0) {
        bf[strcspn(bf, "\r\n")] = 0;
        if (bf[0]) return bf;
    }
    // No stored id: one derived from where the text lies, the same in
    // every session while the store keeps the message in place.
    char id[64];
    snprintf(id, sizeof id, "%d.%d.%d", r.bin, r.offset, r.size);
    return id;
}
