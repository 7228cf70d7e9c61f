// Reader of the shared configuration file: keys and values, #include files
// nested up to ten deep, domain blocks and one-line vdomain entries, then
// the fallback keys, the path substitutions and the required settings.
// Every program that links the configuration library loads it this way.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "ovc_internal.h"

enum { LINE_MAX_CHARS = 1996, FAST_LINES = 2000, MAX_LEVEL = 9, FID_DEPTH = 10 };

// Reader state for one ovc_read.
static bool have_host;
static int host_copied_did = -1; // domain id whose pelmo_host came from host_domain
static int count_vd;
static int max_vd;
static bool nocheck;
static bool printall;
static FILE *print_to; // where printall lines go; standard output unless set
static bool read_aborted; // too many virtual domains: stop everything

// Path substitution rows: the value of key `t` replaces its name in key `tid`.
struct TRAN {
    const char *t;
    int tid;
};
typedef TRAN tran_rec;
static const TRAN tran[] = {
    {"pelmo_path", C_SLV_PROCESS}, {"drop_path", M_WORK},       {"drop_path", C_BIN_PATH},
    {"work_path", C_USERS_FILE},   {"work_path", C_BIN_PATH},   {"work_path", C_BULL_PATH},
    {"log_path", C_STATS_PATH},
};

void ov_set_nocheck(int x) { nocheck = x != 0; }

int check_vdomain_number(int count, int max)
{
    if (count <= max) return 1;
    char bf[1024];
    int l = snprintf(bf, sizeof bf,
                     "Too many virtual domains.  Try increasing the max_vdomain setting.  The current "
                     "setting is %d, but more virtual domains than that are specified in the conf file.",
                     max);
    if (max == atoi(ini[M_MAX_VDOMAINS].dflt) && l > 0 && l < (int)sizeof bf)
        snprintf(bf + l, sizeof bf - l, "%s",
                 "  Note that if you have specified a max_vdomain line, this needs to appear in your "
                 "conf file before your vdomain lines, not below them.");
    ov_smsg("%s", bf);
    return 0;
}

// Makes the next domain id current; false when the arrays cannot grow.
static bool new_domain()
{
    if (!ovc_grow_for(ovs.nvdid)) return false;
    ovs.did = ovs.nvdid++;
    return true;
}

int vdomain_add(const char *line)
{
    if (!line || !*line) {
        ov_smsg("vdomain line blank or null");
        return 0;
    }
    std::string copy(line);
    const char *sep = " \t\n";
    char *save = nullptr;
    char *tok[4] = {nullptr, nullptr, nullptr, nullptr};
    tok[0] = strtok_r(copy.data(), sep, &save);
    for (int i = 1; i < 4 && tok[i - 1]; i++) tok[i] = strtok_r(nullptr, sep, &save);
    if (!tok[0]) { ov_smsg("vdomain line blank or null"); return 0; }
    if (!tok[1]) { ov_smsg("vdomain line (no suffix or to_ip) ignored = %s", line); return 0; }
    if (!tok[2]) { ov_smsg("vdomain line (no domain) ignored = %s", line); return 0; }
    int old = ovs.did;
    if (!new_domain()) return 0;
    ovc_put(D_PREFIX, tok[0]);
    ovc_put(D_TO_IP, tok[1]);
    ovc_put(D_SUFFIX, tok[1]);
    ovc_put(D_DOMAIN, tok[2]);
    ovc_put(M_DROPDIR, tok[3] ? tok[3] : "");
    ovs.did = old;
    return 1;
}

// Stores one comma list: pieces appended, one blank either side of a comma dropped.
static void store_comma_list(int k, const std::string &value)
{
    std::string v = value + ",";
    size_t start = 0;
    while (start < v.size()) {
        size_t comma = v.find(',', start);
        std::string piece = v.substr(start, comma - start);
        if (!piece.empty() && piece[0] == ' ' && start > 0) piece.erase(0, 1);
        if (!piece.empty() && piece.back() == ' ') piece.pop_back();
        ovc_putn(k, piece.c_str());
        start = comma + 1;
    }
}

// Stores a key's value in the current domain by the key's flags.
static void store_value(int k, const char *token, std::string value)
{
    if (ini[k].flags & F_NEWLINE) value += "\n";
    if (ini[k].flags & F_COMMA_SEP) {
        store_comma_list(k, value);
    } else if (ini[k].flags & F_MULTI) {
        ovc_putn(k, value.c_str());
    } else if (ovc_head(k, ovs.did)) {
        ov_smsg("Duplicate lines for non  multi setting %d {%s=%s} ignored", ovs.did, token, value.c_str());
    } else {
        ovc_put(k, value.c_str());
    }
}

// Keys that the programs read as numbers although their rows carry neither
// a numeric flag nor a numeric default.
static const int plain_numbers[] = {M_MAXRCPT,       M_MAXRCPTSSN, M_TARPIT,     M_BADCOMS,    M_TCPTIMEOUTIN,
                                    M_TCPTIMEOUTOUT, M_FILEUID,    C_DTABLESIZE, M_EXPIRE_MINS};

// Keys with a numeric default whose values hold more than a number: a
// limit followed by an IP pattern, a user or group name.
static const int not_plain[] = {M_FROMIP_MAX, M_FROMIPREM_MAX, M_ROBOTDEFUID, M_ROBOTDEFGID};

// 1 when s is a number: an optional sign and digits, with a fraction only
// when one is allowed. The programs read these values as plain numbers, so
// a unit or any trailing text would be misread.
static bool is_number(const char *s, bool fraction)
{
    if (*s == '+' || *s == '-') s++;
    int digits = 0;
    for (; *s >= '0' && *s <= '9'; s++) digits++;
    if (fraction && *s == '.')
        for (s++; *s >= '0' && *s <= '9'; s++) digits++;
    return digits > 0 && *s == 0;
}

// 1 for a single-valued key whose value the programs read as a number:
// one with a numeric default (keys whose default is a word, such as
// user_quota "false", are not), a numeric flag, or one of plain_numbers.
static bool numeric_key(int k)
{
    if (ini[k].flags & (F_MULTI | F_COMMA_SEP)) return false;
    for (int p : not_plain)
        if (p == k) return false;
    if (ini[k].dflt) return is_number(ini[k].dflt, true);
    if (ini[k].flags & (F_KILO | F_MEGA | F_INT)) return true;
    for (int p : plain_numbers)
        if (p == k) return true;
    return false;
}

// False, with a warning, when a numeric key is given something else; the
// key then keeps no value of its own, so its default (or, in a domain
// block, the global value) applies.
static bool number_ok(int k, const std::string &value)
{
    if (!numeric_key(k)) return true;
    const char *d = ini[k].dflt;
    if (is_number(value.c_str(), d && strchr(d, '.'))) return true;
    if (ovs.did == 0 && d)
        ov_smsg("Numeric setting %s {%s} is not a number, default %s used", ini[k].name, value.c_str(), d);
    else
        ov_smsg("Numeric setting %s {%s} is not a number, ignored", ini[k].name, value.c_str());
    return false;
}

// Handles the keys with a role in the reader; false when the line is done.
static bool special_key(int k, const char *token, const std::string &value)
{
    switch (k) {
    case C_PELMO_HOST:
        have_host = true;
        if (host_copied_did == ovs.did) {
            // An explicit pelmo_host replaces the copy taken from an
            // earlier host_domain line; it is no duplicate.
            host_copied_did = -1;
            ovc_put(C_PELMO_HOST, value.c_str());
            return false;
        }
        return true;
    case M_DOMAIN:
        if (!have_host) {
            ovc_put(C_PELMO_HOST, value.c_str());
            have_host = true;
            host_copied_did = ovs.did;
        }
        return true;
    case M_MAX_VDOMAINS:
        max_vd = atoi(value.c_str());
        return true;
    case D_DOMAIN:
        if (!check_vdomain_number(++count_vd, max_vd)) { read_aborted = true; return false; }
        return new_domain();
    case M_VDOMAIN:
        if (!check_vdomain_number(++count_vd, max_vd)) { read_aborted = true; return false; }
        vdomain_add(value.c_str());
        return false;
    case M_FORWARDIP:
        if (value.find('*') != std::string::npos && value.find('-') != std::string::npos) {
            ov_smsg("Invalid forward_from_ip line %s", token);
            return false;
        }
        return true;
    default:
        return true;
    }
}

// Handles an unknown first token.
static void unknown_token(const char *token)
{
    if (strncasecmp(token, "end_domain", 10) == 0 || strncasecmp(token, "domain_end", 10) == 0)
        ovs.did = 0;
    else if (strncasecmp(token, "corvel_", 7) == 0 || strncasecmp(token, "imapd_", 6) == 0)
        return;
    else
        ov_smsg("Unknown ini file setting {%s} ignored", token);
}

// Splits a trimmed line into its first token and the value after it.
static bool split_line(char *line, std::string &token, std::string &value)
{
    size_t l = strlen(line);
    while (l > 0 && (unsigned char)line[l - 1] < '!') line[--l] = 0;
    char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) return false;
    char *e = p;
    while (*e && *e != ' ' && *e != '\t' && *e != '\n') e++;
    token.assign(p, e - p);
    while (*e == ' ' || *e == '\t') e++;
    value = e;
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    return true;
}

// Reads one line of at most LINE_MAX_CHARS characters; false at the end of the file.
static bool read_line(FILE *f, char *bf, int size)
{
    if (!fgets(bf, size, f)) return false;
    size_t l = strlen(bf);
    if (l > 0 && bf[l - 1] == '\n') return true;
    if ((int)l >= size - 1) {
        bf[l - 1] = '\n';
        ov_smsg("ovc_read: ini line truncated {%s}", bf);
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {} // the rest of the physical line is dropped
    } else {
        ov_dmsg("ovc_read: missing \\n added to ini line {%s}", bf);
        bf[l] = '\n';
        bf[l + 1] = 0;
    }
    return true;
}

// Handles one "#" line: an include or a comment.
static int hash_line(const std::string &token, const std::string &value, int lvl)
{
    if (strncasecmp(token.c_str(), "#include", 8) != 0) return 0;
    std::string name = value.substr(0, value.find_first_of(" \t"));
    if (lvl > MAX_LEVEL) {
        ov_smsg("Include level too deep %d ignoring include file %s", lvl, name.c_str());
        return 0;
    }
    ov_imsg("Opening lvl %d include file %s", lvl + 1, name.c_str());
    return ov_readn(name.c_str(), lvl + 1);
}

// Handles one configuration line; returns what it adds to the file's result.
static int one_line(char *bf, const char *inifile, int lvl)
{
    if (strncmp(bf, "printall", 8) == 0) {
        printall = true;
        return 0;
    }
    if (printall) fprintf(print_to ? print_to : stdout, "%d %s : %s", lvl, inifile, bf);
    std::string token, value;
    if (!split_line(bf, token, value)) return 0;
    if (token[0] == '#') return hash_line(token, value, lvl);
    int k = ovc_find(token.c_str());
    if (k < 0) {
        unknown_token(token.c_str());
        return 0;
    }
    if (value.empty() || !number_ok(k, value)) return 0;
    if (!special_key(k, token.c_str(), value)) return 0;
    store_value(k, token.c_str(), value);
    return 0;
}

// Fills keys without values from their fallback chains, per domain id.
static void fallback_pass()
{
    for (int d = 0; d < ovs.nvdid; d++) {
        ovs.did = d;
        for (int j = 0; j < C_LAST; j++) {
            if (ovc_head(j, d) || ovc_head(j, 0) || !ini[j].fid) continue;
            int k = j, steps = 0;
            while (!ovc_head(k, d) && ini[k].fid && steps <= FID_DEPTH) {
                k = ini[k].fid;
                steps++;
            }
            if (steps > FID_DEPTH) {
                ov_smsg("ini_read: fid recursion for %s too deep", ini[j].name);
                continue;
            }
            if (ovc_head(k, d)) ovc_put(j, ovc_get(k));
            else if (ini[k].dflt) ovc_put(j, ini[k].dflt);
        }
    }
    ovs.did = 0;
}

// Replaces key names inside path values by the keys' values.
static void path_substitution()
{
    ovs.did = 0;
    for (const TRAN &t : tran) {
        std::string v = ovc_get(t.tid);
        size_t at = v.find(t.t);
        if (at == std::string::npos) continue;
        std::string ins = ovc_get(ovc_find(t.t));
        std::string after = v.substr(at + strlen(t.t));
        bool ins_sep = !ins.empty() && (ins.back() == '/' || ins.back() == '\\');
        if (ins_sep && !after.empty() && (after[0] == '/' || after[0] == '\\')) after.erase(0, 1);
        ovc_put(t.tid, (v.substr(0, at) + ins + after).c_str());
    }
}

// The steps after the main file: fallbacks, substitutions, the drop-dir rule.
static void after_main_file()
{
    fallback_pass();
    path_substitution();
    // Both texts are copied: ini_get returns one shared buffer for paths.
    std::string bin = ini_get(C_BIN_PATH), drop = ini_get(M_DROPDIR);
    if (!ovc_true(C_USE_DROP_DIR) && bin == drop) ovc_put(C_USE_DROP_DIR, "true");
    ovs.did = 0;
}

int ov_readn(const char *inifile, int lvl)
{
    ovc_changed();
    int fd = open(inifile, O_RDONLY | O_CLOEXEC);
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        if (lvl == 0) {
            ov_emsg("ovc_readn: Can't open config file %s", inifile);
            return 1;
        }
        ov_smsg("ovc_readn: Can't open orvane.conf include file %s", inifile);
        return 0;
    }
    int result = 0, count = 0;
    char bf[LINE_MAX_CHARS + 2];
    while (!read_aborted && read_line(f, bf, LINE_MAX_CHARS + 1)) {
        if (++count > FAST_LINES && nocheck) {
            ov_imsg("-fast so not reading rest of config file to check for errors\n");
            printf("-fast so not reading rest of config file to check for errors\n");
            break;
        }
        result |= one_line(bf, inifile, lvl);
    }
    fclose(f);
    if (read_aborted) return -1;
    if (lvl > 0) {
        ov_imsg("Include file lvl %d finished", lvl);
        return result;
    }
    after_main_file();
    return result;
}

// Checks that every domain block gives its required parts.
static int check_domains()
{
    int result = 0;
    for (int d = 1; d < ovs.nvdid; d++) {
        ovs.did = d;
        const char *name = ovc_head(D_DOMAIN, d) ? ovc_head(D_DOMAIN, d)->v : "";
        if (!ovc_head(M_DROPDIR, d)) {
            ov_smsg("ovc_read: No value for required setting %s in domain %s", ini[M_DROPDIR].name, name);
            result = 1;
        }
        if (!ovc_head(D_PREFIX, d)) {
            ov_smsg("ovc_read: Prefix not supplied for domain %s", name);
            result = 1;
        }
        if (ovc_head(D_DOMAIN, d) && !ovc_head(D_SUFFIX, d) && !ovc_head(D_TO_IP, d)) {
            ov_smsg("Malformed VDOMAIN block within orvane.conf");
            result = 1;
        }
    }
    ovs.did = 0;
    return result;
}

void ovc_set_print(FILE *to) { print_to = to; }

int ovc_read(const char *inifile)
{
    have_host = false;
    host_copied_did = -1;
    count_vd = 0;
    read_aborted = false;
    max_vd = atoi(ini[M_MAX_VDOMAINS].dflt);
    ov_clear_errors();
    if (!ovc_init_store()) return 1;
    int result = ov_readn(inifile, 0);
    if (result < 0 || read_aborted) {
        ovs.did = 0;
        return -1;
    }
    for (int k = 0; k < C_LAST; k++) {
        if (!(ini[k].flags & F_REQUIRED)) continue;
        VN *g = ovc_head(k, 0);
        if (!g || !g->v[0]) {
            ov_smsg("ovc_readn: No value for required setting %s", ini[k].name);
            result = 1;
        }
    }
    if (check_domains()) result = 1;
    ovs.did = 0;
    return result;
}
