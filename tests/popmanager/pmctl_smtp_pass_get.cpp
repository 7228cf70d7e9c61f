// Test helper: prints the manager password of DIR/ctlpass.dat as the
// SMTP-side module reads it (status 1 when it cannot).
//   pmctl_smtp_pass_get DIR
#include <cstdio>

#include "ctlpass_smtp.h"

int main(int argc, char **argv)
{
    if (argc != 2) return 2;
    static char pass[CTLPASS_SMTP_BUF];
    if (smtp::get_pass(pass, argv[1]) != 0) return 1;
    printf("%s", pass);
    return 0;
}
