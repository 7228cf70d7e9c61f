// libFuzzer harness of the list server's readers of outside mail: the
// first byte chooses the reader, the rest is a message (header, empty line,
// body). Even: a request mail to the list "juggle" through the intake and
// the command reader (replies go to a port where nothing listens, so
// nothing leaves the process). Odd: a delivery report through the report
// reader, the reference check and the bounce intake. Every failure named
// must be a non-empty address with its evidence, a reply stays within its
// limit, and users.lst is restored after each input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <string>

#include "corvel.h"
#include "fuzz_tree.h"
#include "l_lib.h"
#include "l_mail.h"
#include "list.h"

namespace {

std::string g_tree;
List *g_list = nullptr;
const char *kMembers = "u:m1@x.example\tf:\tp:\tt:0\nu:m2@x.example\tf:\tp:\tt:1\n";

void put(const std::string &rel, const std::string &text)
{
    std::ofstream(g_tree + "/" + rel, std::ios::binary) << text;
}

void setup()
{
    // The list server syncs every file it writes: a memory file system.
    g_tree = fuzz_tree("listmail", "/dev/shm");
    ini_free();
    ini_set(I_CORVEL_PATH, g_tree);
    ini_set(I_LOG_PATH, g_tree);
    ini_set(I_HOST_DOMAIN, "d.example");
    ini_set(I_SMTP_HOST, "127.0.0.1:1");
    log_set("warn");
    lang_init();
    put("lists.dat", "list juggle\nbounce_remove true\nmoderator boss@x.example\npassword Pw\n"
                     "archive true\n");
    if (read_lists(lists_file()) != 1 || !(g_list = list_find_name("juggle"))) abort();
    put("juggle/users.lst", kMembers);
    create_dir(g_tree + "/juggle/files/");
    put("juggle/files/faq.txt", "answers\n");
    sent_log_add(g_list, "0011223344556677", "<post@d.example>");
}

void reset_state()
{
    put("juggle/users.lst", kMembers);
    list_users_set(g_list, users_read(g_list));
    if (dup_total() > 2000) table_del();
    unlink((g_tree + "/corvel.log").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_tree.empty()) setup();
    if (size < 1) return 0;
    std::string text((const char *)data + 1, size - 1);
    std::string file = g_tree + "/in.eml";
    put("in.eml", text);
    list_member_name = "juggle-request";
    if (data[0] % 2 == 0) {
        process_file(g_list, file, M_REQUEST, 0);
        size_t bytes = 0;
        for (const std::string &line : rmsg_lines()) bytes += line.size() + 1;
        if (bytes > (1u << 20) + 200) abort();  // the reply is cut at 1 MB
    } else {
        size_t body = text.find("\n\n");
        std::string b = body == std::string::npos ? text : text.substr(body + 2);
        for (const Failure &f : report_failures(b)) {
            if (f.address.empty() || f.evidence.empty()) abort();
            report_refers(g_list, f.address, b);
        }
        process_file(g_list, file, M_BOUNCE, 0);
        list_remove_now(g_list);
    }
    unlink(file.c_str());
    reset_state();
    return 0;
}
