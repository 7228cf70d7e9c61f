// DNS messages of the resolver: building queries, parsing every answer
// (question, answer, authority and additional sections) with reads bounded
// by the received length and each record's RDLENGTH, and assembling MX, A,
// CNAME and PTR records into a lookup's result text or its next follow-up
// query. Serves the TCP client (dns_tcp.cpp) and the partial-result
// fall-back (dns_disk.cpp).
#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "dns.h"
#include "xmsg.h"

std::vector<MXREC> mxrecs;

static std::string bkname, bkcname, bkresult;
static char cur_question[91] = "(NONE)";
static int ismx = 0;
// Records of the answer being read: address, mail-host, alias or name
// records, and whether its authority section held an SOA (a negative
// answer of a real server carries one).
static int ans_records = 0, ans_soa = 0;

enum { T_SOA = 6 };

// A bounded reader over one received answer.
struct RD {
    const unsigned char *p;
    int len;
    int pos;
    bool bad;
};

// Case-blind name comparison.
static bool name_eq(const std::string &a, const std::string &b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

static int rd16(RD &r)
{
    if (r.pos + 2 > r.len) {
        r.bad = true;
        return 0;
    }
    int v = r.p[r.pos] << 8 | r.p[r.pos + 1];
    r.pos += 2;
    return v;
}

static uint32_t rd32(RD &r)
{
    uint32_t hi = (uint32_t)rd16(r);
    return hi << 16 | (uint32_t)rd16(r);
}

// Reads a possibly compressed name; each label is followed by ".". Labels
// of 0x40..0xBF, names over 255 wire bytes, pointers that do not point
// backwards and chains of more than 64 pointers are bad data.
static std::string rd_name(RD &r)
{
    std::string out;
    int pos = r.pos, resume = -1, hops = 0, wire = 1;
    for (;;) {
        if (pos >= r.len)
            break;
        int b = r.p[pos];
        if (b == 0) {
            if (resume < 0)
                resume = pos + 1;
            r.pos = resume;
            return out;
        }
        if (b <= 63) {
            wire += b + 1;
            if (pos + 1 + b > r.len || wire > 255)
                break;
            out.append((const char *)r.p + pos + 1, b);
            out += '.';
            pos += 1 + b;
            continue;
        }
        if (b < 0xC0 || pos + 1 >= r.len || ++hops > 64)
            break;
        int off = (b & 0x3F) << 8 | r.p[pos + 1];
        if (off >= pos)
            break;
        if (resume < 0)
            resume = pos + 2;
        pos = off;
    }
    r.bad = true;
    return out;
}

int bk_mkquery(int id, int op, const char *name, int cls, int type, unsigned char *buf, int buflen)
{
    if (!buf || buflen < 16 || !name)
        return -1;
    int n = 0;
    auto put16 = [&](int v) {
        buf[n++] = (unsigned char)(v >> 8);
        buf[n++] = (unsigned char)(v & 255);
    };
    put16(id);
    buf[n++] = (unsigned char)((op & 15) << 3 | 1);
    buf[n++] = 0;
    put16(1);
    put16(0);
    put16(0);
    put16(0);
    const char *s = name;
    while (*s) {
        const char *e = s;
        while (*e && *e != '.')
            e++;
        int l = (int)(e - s);
        if (l > 63 || n + 1 + l + 5 > buflen || n - 12 + 1 + l + 1 > 255)
            return -1; // label or name too long for a query
        if (l > 0) {
            buf[n++] = (unsigned char)l;
            for (int i = 0; i < l; i++)
                buf[n++] = (unsigned char)s[i];
        }
        s = *e ? e + 1 : e;
    }
    buf[n++] = 0;
    put16(type);
    put16(cls);
    return n;
}

// Adds a mail host, or lowers the preference of a known one; true when a
// new entry was made.
static bool mx_add_name_new(const std::string &name, int pri)
{
    XMSG(2, MX_MODNUM, "** mx_add_name(%s,%d) ", name.c_str(), pri);
    for (auto &m : mxrecs)
        if (name_eq(m.name, name)) {
            m.pri = std::min(m.pri, pri);
            return false;
        }
    if (mxrecs.size() >= 99) {
        XMSG(4, MX_MODNUM, "Too many MX entries for host %s", name.c_str());
        return false;
    }
    MXREC m{name, "", pri};
    if (!name.empty() && name.find_first_not_of("0123456789.") == std::string::npos)
        m.addr = name.substr(0, name.size() - 1); // an IP literal names itself
    mxrecs.push_back(m);
    return true;
}

void mx_add_name(const std::string &name, int pri)
{
    mx_add_name_new(name, pri);
}

void mx_add_addr(const std::string &name, const std::string &addr)
{
    for (auto &m : mxrecs)
        if (name_eq(m.name, name))
            m.addr = addr;
}

void mx_replace(const std::string &name, const std::string &newname)
{
    XMSG(2, MX_MODNUM, "** mx replace %s -> %s", name.c_str(), newname.c_str());
    for (auto &m : mxrecs)
        if (name_eq(m.name, name))
            m.name = newname;
}

void mx_free()
{
    mxrecs.clear();
}

// Loads the MX table from the channel's saved list.
void mx_load_saved(int x)
{
    mx_free();
    for (const auto &m : mxchan[x].mx) {
        if (mxrecs.size() < 97)
            mxrecs.push_back(m);
        else
            XMSG(4, MX_MODNUM, "Too many MX entries for host %.80s", m.name.c_str());
    }
}

// Sorts the table by preference; the addresses known, each with a blank.
std::string mx_sorted_addrs()
{
    std::stable_sort(mxrecs.begin(), mxrecs.end(),
                     [](const MXREC &a, const MXREC &b) { return a.pri < b.pri; });
    std::string res;
    for (const auto &m : mxrecs)
        if (!m.addr.empty())
            res += m.addr + " ";
    return res;
}

int bk_havedone(int x, const std::string &name, int mask)
{
    for (const auto &d : mxchan[x].done)
        if (d.s == name)
            return (d.mask & mask) != 0;
    return 0;
}

void bk_donedid(int x, const std::string &name, int mask)
{
    auto &done = mxchan[x].done;
    for (auto &d : done)
        if (d.s == name) {
            d.mask |= mask;
            XMSG(2, MX_MODNUM, "** donedid %d %s mask=%d (%d)", x, name.c_str(), mask, d.mask);
            return;
        }
    done.insert(done.begin(), Done{name, mask});
    XMSG(2, MX_MODNUM, "** donedid %d %s mask=%d (%d)", x, name.c_str(), mask, mask);
}

// Drops a malformed answer: the socket is closed and the lookup waits for
// its time-out.
static void bad_packet(int x, const char *text)
{
    XMSG(1, MX_MODNUM, "%s", text);
    bk_close(x);
}

// Reads one resource record; false when the answer is malformed.
static bool show_rr(int x, RD &r, bool &added)
{
    std::string owner = rd_name(r);
    int type = rd16(r), cls = rd16(r);
    int ttl = (int)rd32(r);
    int rdlen = rd16(r);
    if (r.bad || r.pos + rdlen > r.len) {
        bad_packet(x, "** Gone past end of packet\n");
        return false;
    }
    if (rdlen > 1000 || (type == T_A && rdlen != 4)) {
        bad_packet(x, "** show_rr Bad data, discarding packet\n");
        return false;
    }
    int start = r.pos, end = r.pos + rdlen;
    RD d{r.p, r.len, start, false};
    if (type == T_A || type == T_CNAME || type == T_PTR || type == T_MX)
        ans_records++;
    else if (type == T_SOA)
        ans_soa++;
    if (type == T_MX)
        mxchan[x].gotmx = 1;
    if (type == T_A) {
        char a[20];
        snprintf(a, sizeof a, "%d.%d.%d.%d", r.p[start], r.p[start + 1], r.p[start + 2],
                 r.p[start + 3]);
        XMSG(2, MX_MODNUM, "** Got T_A address %s %s", owner.c_str(), a);
        if (name_eq(owner, bkname) && mx_add_name_new(bkname, 120))
            added = true;
        mx_add_addr(owner, a);
    } else if (type == T_CNAME || type == T_PTR || type == T_MX) {
        int pref = type == T_MX ? rd16(d) : 0;
        std::string target = rd_name(d);
        if (d.bad || d.pos > end) {
            bad_packet(x, "** show_rr Bad data, discarding packet\n");
            return false;
        }
        if (type == T_CNAME) {
            XMSG(2, MX_MODNUM, "** DNS GOT CNAME (%s) ", target.c_str());
            if (name_eq(owner, bkname)) {
                bkcname = target;
                mx_replace(bkname, target);
            } else {
                XMSG(1, MX_MODNUM, "*** Warning *** Dont match (%s) (%s) ", owner.c_str(),
                     bkname.c_str());
            }
            XMSG(2, MX_MODNUM, "** DNS %s t=%x c=%d ttl=%d len=%d  CNAME %s", owner.c_str(), type,
                 cls, ttl, rdlen, target.c_str());
        } else if (type == T_PTR) {
            added |= mx_add_name_new(target, 0);
            XMSG(2, MX_MODNUM, "** DNS got PTR (%s)", target.c_str());
            bkresult = target;
        } else {
            added |= mx_add_name_new(target, pref);
        }
    }
    r.pos = end;
    return true;
}

// Reads the question section; false when the answer is malformed.
static bool show_questions(int x, RD &r, int qd)
{
    for (int i = 0; i < qd; i++) {
        std::string q = rd_name(r);
        int type = rd16(r), cls = rd16(r);
        if (r.bad) {
            bad_packet(x, "** Gone past end of packet\n");
            return false;
        }
        XMSG(2, MX_MODNUM, "** DNS Question: %s, type=%x, class=%x", q.c_str(), type, cls);
        if (type == T_MX)
            ismx = 1;
        snprintf(cur_question, sizeof cur_question, "%.90s", q.c_str());
        if (q.size() <= 2 && type == 0 && cls == 0) {
            bad_packet(x, "** show_q Bad data, discarding packet\n");
            return false;
        }
    }
    return true;
}

// Acts on a reply code other than success; true when the lookup ended.
// A name error for the domain (its MX, CNAME-target or PTR query) means the
// name does not exist; a name error for an address query or for a mail
// host's own MX query is read as an answer without records (the mail host
// has no address); every other code is a temporary failure.
static bool show_rcode(int x, int rcode)
{
    MXCHAN &c = mxchan[x];
    if (rcode == 0 || (rcode == 3 && (c.type == T_A || c.hostq)))
        return false;
    if (rcode == 3) {
        c.invalid = 1;
        c.nxdomain = 1;
        mx_failed(x, "Name does not exist");
        return true;
    }
    if (c.type_want != T_PTR && mx_gotsome(x))
        return true;
    char reason[40];
    snprintf(reason, sizeof reason, "Server failure rcode %d", rcode);
    mx_failed(x, reason);
    return true;
}

// Saves the table into the channel and starts a follow-up query; hostq
// marks the MX query of a mail host.
static void mx_next_query(int x, const std::string &name, int type, int hostq = 0)
{
    mxchan[x].mx = mxrecs;
    mxchan[x].hostq = hostq;
    bk_start(x, name.c_str(), type, 0);
}

// Nothing is left to ask: a permanent failure only when real answers
// showed the domain without MX and without address records; mail hosts
// without addresses, or an empty answer that is no real negative answer,
// may be temporary and are retried. Neither is cached as a name error.
static void mx_nothing_left(int x)
{
    MXCHAN &c = mxchan[x];
    c.invalid = !c.gotmx && !c.lame;
    if (!c.invalid)
        XMSG(1, MX_MODNUM, "** DNS no address for any mail host of (%s), %s", c.oname.c_str(),
             c.gotmx ? "mail hosts without addresses" : "answer without records and without SOA");
    mx_failed(x, "Nothing outstanding so finished");
}

// Chooses the next query of an MX lookup when the answer did not finish it.
static void mx_follow_up(int x, int id, int qd, const MXREC *marked)
{
    MXCHAN &c = mxchan[x];
    if (marked) {
        std::string nm = marked->name;
        bk_donedid(x, nm, 1);
        XMSG(1, MX_MODNUM, "** DNS Doing A query for MX host %s", nm.c_str());
        mx_next_query(x, nm, T_A);
        return;
    }
    if (!bkcname.empty() && !bk_havedone(x, bkcname, 2)) {
        mx_add_name(bkcname, 120);
        mx_add_addr(bkcname, "");
        bk_donedid(x, bkcname, 2);
        XMSG(1, MX_MODNUM, "** DNS Doing mx query with cname %s", bkcname.c_str());
        mx_next_query(x, bkcname, T_MX);
        return;
    }
    if (c.last_type == T_A) {
        if (c.nask > 0) {
            XMSG(1, MX_MODNUM, "** DNS no address found for (%s)", bkname.c_str());
            c.mx = mxrecs;
            return;
        }
        for (const auto &m : mxrecs)
            if (!bk_havedone(x, m.name, 2)) {
                std::string nm = m.name;
                bk_donedid(x, nm, 2);
                XMSG(2, MX_MODNUM, "** DNS Doing MX query for MX host %s", nm.c_str());
                mx_next_query(x, nm, T_MX, 1);
                return;
            }
        mx_nothing_left(x);
        return;
    }
    if (c.last_type == T_PTR) {
        // No name in the answer: end at once instead of holding the channel.
        XMSG(1, MX_MODNUM, "** DNS no name found for (%s)", bkname.c_str());
        mx_failed(x, "No name found");
        return;
    }
    XMSG(1, MX_MODNUM, "** DNS Doing A query with original name %s ID was %d:%d, qdcount=%d (%s)",
         bkname.c_str(), x, id, qd, cur_question);
    mx_next_query(x, bkname, T_A);
}

// Turns the table into the result, or asks for more; the answer is parsed.
static void mx_assemble(int x, int id, int qd, bool added)
{
    MXCHAN &c = mxchan[x];
    if (ismx && !added) {
        int took = (int)(mx_now() - c.at);
        XMSG(1, MX_MODNUM, "** Got no mx records back from mx lookup took %d seconds\n", took);
        if (took > 20 && !c.twice) {
            XMSG(1, MX_MODNUM, "** DNS Doing SECOND MX query for MX host %s", c.name.c_str());
            c.twice = 1;
            mx_next_query(x, c.name.substr(0, 200), T_MX, c.hostq);
            return;
        }
    }
    std::stable_sort(mxrecs.begin(), mxrecs.end(),
                     [](const MXREC &a, const MXREC &b) { return a.pri < b.pri; });
    bkresult.clear();
    const MXREC *marked = nullptr;
    for (const auto &m : mxrecs) {
        if (c.type_want == T_PTR)
            bkresult += m.name + " ";
        else if (!m.addr.empty())
            bkresult += m.addr + " ";
        else if (!marked && !bk_havedone(x, m.name, 1))
            marked = &m;
    }
    if (!marked && !bkresult.empty()) {
        XMSG(2, MX_MODNUM, "** bkresult and !domxagain (%s)", bkresult.c_str());
        mx_success(x, bkresult.c_str(), 1);
        return;
    }
    if (++c.loop >= 6) {
        if (bkresult.empty()) {
            XMSG(1, MX_MODNUM, "** DNS mx lookup loop locked (%s), and no answer", c.oname.c_str());
            mx_failed(x, "DNS loop");
        } else {
            XMSG(1, MX_MODNUM, "** DNS mx lookup loop locked (%s), but se seem to have an answer",
                 c.oname.c_str());
            mx_success(x, bkresult.c_str(), 1);
        }
        return;
    }
    mx_follow_up(x, id, qd, marked);
}

// Finds the channel an answer belongs to; -1 when it is stale.
static int show_channel(int id)
{
    int x = id / 100;
    if (x < 0 || x >= nchan || id % 100 != bk_reqid(x)) {
        XMSG(2, MX_MODNUM, "*** Warning *** Discarding old dns packet id=%d x=%d", id, x);
        return -1;
    }
    if (mxchan[x].state != BK_READ) {
        XMSG(2, MX_MODNUM, "*** Warning *** Discarding old dns packet id=%d in state %d", id,
             mxchan[x].state);
        return -1;
    }
    return x;
}

void show_query(const unsigned char *ans, int len)
{
    RD r{ans, len, 0, false};
    int id = rd16(r);
    if (r.bad) {
        XMSG(1, MX_MODNUM, "** Gone past end of packet\n");
        return;
    }
    int x = show_channel(id);
    if (x < 0)
        return;
    MXCHAN &c = mxchan[x];
    c.nask--;
    XMSG(2, MX_MODNUM, "** REQUEST ID %d:%d %s oname=%s nask=%d", x, id, c.name.c_str(),
         c.oname.c_str(), c.nask);
    bkcname.clear();
    bkname = c.name;
    snprintf(cur_question, sizeof cur_question, "(NONE)");
    int flags = rd16(r), qd = rd16(r), an = rd16(r), ns = rd16(r), ar = rd16(r);
    if (r.bad) {
        bad_packet(x, "** Gone past end of packet\n");
        return;
    }
    mx_load_saved(x);
    ismx = 0;
    if (qd > 100 || an + ns + ar > 200) {
        bad_packet(x, "** show_q Bad data qdcount, discarding packet\n");
        return;
    }
    if (!show_questions(x, r, qd) || show_rcode(x, flags & 15))
        return;
    bool added = false;
    ans_records = ans_soa = 0;
    for (int i = 0; i < an + ns + ar; i++)
        if (!show_rr(x, r, added))
            return;
    if (ans_records == 0 && ans_soa == 0 && (flags & 15) == 0)
        c.lame = 1;
    mx_assemble(x, id, qd, added);
}
