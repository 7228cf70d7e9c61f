// The verb module's entries of the dispatcher's table (HELO, EHLO, HELP,
// ETRN, ETRNX, MAIL, SOML, SAML, VRFY, STARTTLS, RSET, QUIT), given by the
// program's start-up through verbs_wire.
#include "chan.h"
#include "verbs.h"

void verbs_wire()
{
    cmd_setverb("ehlo", verb_ehlo);
    cmd_setverb("quit", verb_quit);
    cmd_setverb("helo", verb_helo);
    cmd_setverb("etrn", verb_etrn);
    cmd_setverb("help", verb_help);
    cmd_setverb("starttls", verb_starttls);
    cmd_setverb("etrnx", verb_etrnx);
    cmd_setverb("mail", verb_mail);
    cmd_setverb("rset", verb_rset);
    cmd_setverb("soml", verb_mail);
    cmd_setverb("saml", verb_mail);
    cmd_setverb("vrfy", verb_vrfy);
}
