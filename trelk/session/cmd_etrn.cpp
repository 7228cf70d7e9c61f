// ETRN and ETRNX of the SMTP session, and the ETRN relay packets: ETRN asks
// the queue to deliver a domain's mail at once and passes the request on to
// the etrn_relay hosts over small scripted SMTP connections ("EHLO", "ETRNX",
// "ETRN", "QUIT", one line per reply); ETRNX marks a relayed request so that
// it is not relayed again. Called by the dispatcher and, for reloads, by
// the session layer's cmd_init.
#include <cstring>
#include <string>
#include <vector>

#include "ov_conf/ov_conf.h"
#include "domains.h"
#include "proto.h"
#include "tcp.h"
#include "verbs.h"
#include "verbs_int.h"

int (*que_forcedom_hook)(const char *domain) = nullptr;

namespace {

enum { PACKET_IDS = 256, ETRN_ARGMAX = 250 };

// One pending relay connection.
struct cmd_packet {
    std::string packet; // script lines still to send, each with CR LF
    int chan;           // engine channel of the outgoing connection
    int id;             // packet number 0..255
};

std::vector<cmd_packet> top_packet; // newest first

// 1 while the engine channel of the packet still belongs to it.
int packet_alive(const cmd_packet &p)
{
    if (p.chan < 0 || p.chan >= tcp_tablesize) return 0;
    return chan_used[p.chan] == TCP_OUT && chan_fn[p.chan] == packet_send && chan_p1[p.chan] == p.id &&
           chan_state[p.chan] != T_CLOSED && chan_state[p.chan] != T_CLOSING;
}

// Frees the packets whose connection ended or failed, so their numbers return.
void packet_sweep()
{
    for (size_t i = 0; i < top_packet.size();) {
        if (packet_alive(top_packet[i])) {
            i++;
            continue;
        }
        XMSG(1, VERBS_MODNUM, "packet=%02d: Connection ended, command packet freed", top_packet[i].id);
        top_packet.erase(top_packet.begin() + (long)i);
    }
}

// The lowest packet number not in use, or -1.
int packet_freeid()
{
    std::vector<bool> used(PACKET_IDS, false);
    for (const cmd_packet &p : top_packet) used[p.id] = true;
    for (int i = 0; i < PACKET_IDS; i++)
        if (!used[i]) return i;
    return -1;
}

cmd_packet *packet_find(int id)
{
    for (cmd_packet &p : top_packet)
        if (p.id == id) return &p;
    return nullptr;
}

// 1 when the text holds a control byte; such a text never goes to another server.
int has_control(const std::string &s)
{
    for (unsigned char ch : s)
        if (ch < 0x20 || ch == 0x7F) return 1;
    return 0;
}

} // namespace

void cmd_etrnx(int c)
{
    Chan *ch = verb_chan(c);
    if (ch) ch->etrnrelay = 0;
    verb_reply(c, "250 OK\r\n");
}

void cmd_etrn(int c, const char *domain)
{
    std::string arg = std::string(domain ? domain : "").substr(0, ETRN_ARGMAX);
    std::string query = (!arg.empty() && arg[0] == '@') ? arg.substr(1) : arg;
    int n = que_forcedom_hook ? que_forcedom_hook(query.c_str()) : 0;
    if (n == -1) {
        verb_reply(c, "459 Command ETRN will have no effect: messages already being sent to " + arg + "\r\n");
        return;
    }
    XMSG(4, VERBS_MODNUM, "** %d messages ETRNed for domain %s", n, arg.c_str());
    if (n > 0)
        verb_reply(c, "250 Command ETRN OK. " + std::to_string(n) + " messages queued for " + arg + "\r\n");
    else
        verb_reply(c, "251 Command ETRN OK. No messages for " + arg + "\r\n");
    Chan *ch = verb_chan(c);
    if (!ch || !ch->etrnrelay) return;
    const char *v;
    for (int i = 0; (v = ovc_getn(M_ETRNRELAY, i)) != nullptr; i++) cmd_addehlo_relay(v, arg.c_str());
}

void cmd_addehlo_relay(const char *ip, const char *domain)
{
    std::string dom = domain ? domain : "";
    if (has_control(dom)) return;
    packet_sweep();
    const char *host = lib_domainname();
    std::string script = std::string("EHLO ") + (host ? host : "") + "\r\nETRNX\r\nETRN " + dom + "\r\nQUIT\r\n";
    int id = packet_freeid();
    if (id < 0) {
        XMSG(4, VERBS_MODNUM, "** Command packet queue is too full. Unable to relay EHLO %s", dom.c_str());
        return;
    }
    int ch = tcp_open(ip, packet_send, id, 25);
    if (ch < 0) {
        XMSG(4, VERBS_MODNUM, "** Couldn't open connection to relay EHLO %s", dom.c_str());
        return;
    }
    top_packet.insert(top_packet.begin(), cmd_packet{script, ch, id});
    XMSG(1, VERBS_MODNUM, "** Initialised command packet %d, EHLO %s", id, dom.c_str());
}

void packet_send(int id, const char *line)
{
    cmd_packet *p = packet_find(id);
    if (!p) {
        XMSG(4, VERBS_MODNUM, "packet=%02d: Message for non-existant command packet", id);
        return;
    }
    std::string l = line ? line : "";
    if (!packet_alive(*p)) { // the engine reports a failed connection
        packet_sweep();
        return;
    }
    XMSG(2, VERBS_MODNUM, "packet=%02d: %s", id, l.c_str());
    if (l.size() >= 4 && l[3] == '-') return;
    if (!p->packet.empty()) {
        size_t e = p->packet.find("\r\n");
        std::string first = p->packet.substr(0, e + 2);
        p->packet.erase(0, e + 2);
        tcp_write(p->chan, first.data(), (int)first.size(), 1);
        return;
    }
    tcp_close(p->chan);
    top_packet.erase(top_packet.begin() + (p - top_packet.data()));
    XMSG(1, VERBS_MODNUM, "packet=%02d: Dispatched command packet", id);
}

void packet_ini(int reload)
{
    if (reload)
        for (const cmd_packet &p : top_packet)
            if (packet_alive(p)) tcp_close(p.chan);
    top_packet.clear();
}

int packet_count() { return (int)top_packet.size(); }

void verb_etrn(int c, const char *p1, const char *, const char *, const char *) { cmd_etrn(c, p1); }
void verb_etrnx(int c, const char *, const char *, const char *, const char *) { cmd_etrnx(c); }

void packet_init_step(int reload) { packet_ini(reload); }
