// libFuzzer harness of the MIME inspection and the content filter: the
// input is a rules file, a NUL byte and a message; the rules are loaded,
// then every line of the message goes through the content filter check and
// the MIME or uuencode inspection as DATA hands them over, with extraction
// into the harness's own tree. Extracted files are checked against the
// sizes recorded for them and removed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz_tree.h"
#include "ov_conf/ov_conf.h"
#include "chan.h"
#include "mfilter.h"
#include "mime.h"

namespace {

std::string g_tree;
Chan *g_chan;

Chan *the_chan(int) { return g_chan; }
void no_footer(int, int) {}

void setup()
{
    g_tree = fuzz_tree("mime");
    std::string conf = g_tree + "/fuzz.conf";
    std::ofstream(conf) << "extract_mime " << g_tree << "/x\nuudecode true\n";
    ovc_emsg([](const char *) {}, [](const char *) {}, [](const char *) {});
    if (ovc_read(conf.c_str()) != 0) abort();
    mime_chan_hook = the_chan;
    mime_footer_hook = no_footer;
}

void drop_files(Chan &ch)
{
    while (datalist *d = ch.attachedfiles) {
        struct stat st;
        // A finished file holds exactly the bytes recorded for it.
        if (d->string2 && *d->string2 && stat(d->string1, &st) == 0 && st.st_size != d->num1) abort();
        unlink(d->string1);
        ch.attachedfiles = d->next;
        free(d->string1);
        free(d->string2);
        delete d;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_tree.empty()) setup();
    std::string in((const char *)data, size);
    size_t nul = in.find('\0');
    std::string rules = nul == std::string::npos ? "" : in.substr(0, nul);
    std::string msg = nul == std::string::npos ? in : in.substr(nul + 1);
    std::string rfile = g_tree + "/rules.txt";
    std::ofstream(rfile, std::ios::binary) << rules;
    int on = filter_init(rfile.c_str(), 1);

    Chan ch{};
    ch.mimebadattach = -1;
    ch.footer = "footer";
    g_chan = &ch;
    bool body = false;
    size_t pos = 0;
    while (pos < msg.size()) {
        size_t e = msg.find('\n', pos);
        std::string line = msg.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        pos = e == std::string::npos ? msg.size() : e + 1;
        if (line.size() > 4095) line.resize(4095);
        line = line.c_str(); // DATA never hands over a NUL byte
        if (!body) {
            mime_checkline(1, line.c_str(), 0);
            if (line.empty() || line == "\r") body = true;
        } else if (ch.mimeinfo)
            mime_checkline(1, line.c_str(), 1);
        else
            uu_checkline(1, line.c_str());
        if (on && line.size() > 2) {
            char text[256];
            int h = filter_checkline(line.c_str(), body, text);
            if (h == 0 && text[0]) abort();
        }
    }
    mime_checkline(1, "", 1);
    if (ch.mimefile) fclose(ch.mimefile);
    if (ch.uufile) fclose(ch.uufile);
    ch.mimefile = ch.uufile = nullptr;
    drop_files(ch);
    mime_free(ch.mimeinfo);
    cmd_clear_fp(1);
    g_chan = nullptr;
    return 0;
}
