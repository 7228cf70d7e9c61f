// Access rules and moderation of the list server: who may post, join, see
// the members and get files (access_post, access_join, access_who,
// access_get, access_block), whether a post goes to the moderator, and the
// text of the mail that carries it there for approval. Serves the intake,
// the held posts and the commands.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "l_lib.h"
#include "l_mail.h"

namespace {

// The order must follow the values of the action constants, because rule_of uses the action as an
// index; the mask keeps that index within 0 to 3.
const int rule_opts[4] = {L_ACCESS_POST, L_ACCESS_JOIN, L_ACCESS_WHO, L_ACCESS_GET};

// Lower-cases the configured rule so that callers can compare it with lower-case words. An unset
// rule means "member" for posting and "anyone" for the other actions.
std::string rule_of(const List *l, int action)
{
    std::string r = strlwr(l_str(l, rule_opts[action & 3]));
    if (r.empty()) r = action == A_POST ? "member" : "anyone";
    return r;
}

// The subscriber record of an address: exact (any case), then rough match.
const User *find_member(List *l, const std::string &address)
{
    if (address.empty()) return nullptr;
    UserChain &chain = list_users_read(l);
    // The exact pass covers the whole chain before a rough match is tried, so a similar name
    // earlier in the chain cannot win over the sender's own record. The result points into the
    // list's chain and must not outlive it.
    for (const User &u : chain)
        if (strcmpnc(u.name, address) == 0) return &u;
    for (const User &u : chain)
        if (rough_match(u.name, address)) return &u;
    return nullptr;
}

}  // namespace

// Returns 1 to allow and 0 to refuse; the first test that applies decides. Approval comes before
// the block list, and the block list before the rule. A blocked address is refused with an empty
// reason, the other refusals fill it for the reply.
int access_test(List *l, const std::string &address, int action, std::string &reason)
{
    reason.clear();
    if (msg.isapproved) return 1;
    std::string rule = rule_of(l, action);
    std::string who = strlwr(address);
    const std::string &block = l_str(l, L_ACCESS_BLOCK);
    if (!block.empty() && match_list(block, who)) {
        imsg("Rejecting command from access_block'ed user %.200s", address.c_str());
        return 0;
    }
    dmsg("a_t: Access test,user (%.200s) (%.200s)", who.c_str(), rule.c_str());
    if (rule == "noone") {
        reason = "this action is not allowed on this group by anyone";
        return 0;
    }
    if (rule == "anyone") return 1;
    // Only the first six letters count, so "member" and "members" select the same rule.
    if (rule.compare(0, 6, "member") == 0) {
        const User *u = find_member(l, address);
        if (!u) u = find_member(l, msg.from);
        if (!u) {
            reason = address.substr(0, 200) + " is not a member of the list";
            return 0;
        }
        if (u->disabled) {
            reason = address.substr(0, 200) +
                     " is currently disabled so cannot post, possibly you have not responded to "
                     "the cookie yet";
            return 0;
        }
        return 1;
    }
    if (rule.compare(0, 9, "moderator") == 0) {
        if (list_ismod(l, address)) return 1;
        reason = address.substr(0, 200) + " is not a list moderator";
        return 0;
    }
    // A rule that is none of the words above is taken as a list of address patterns and matched
    // against the lower-cased address.
    if (match_list(rule, who)) {
        dmsg("user(%.200s) matched (%.200s)", who.c_str(), rule.c_str());
        return 1;
    }
    reason = address.substr(0, 200) + " does not match the access rules for this action";
    imsg("a_t: Not permitting action from (%.200s) didn't match (%.200s)", who.c_str(),
         rule.c_str());
    return 0;
}

// Returns 1 when the message must go to the moderator: the rule begins with "password" or
// "moderator", the message is not yet approved and the sender is no moderator. c_subscribe asks
// this before access_test, which would simply refuse such a sender.
int access_forward(List *l, const std::string &address, int action)
{
    imsg("ac: Check if we should forward msg from %.200s to moderator", address.c_str());
    if (msg.isapproved) {
        imsg("ac: No, it's already password approved");
        return 0;
    }
    std::string rule = rule_of(l, action);
    if (rule.compare(0, 8, "password") != 0 && rule.compare(0, 9, "moderator") != 0) {
        imsg("ac: No, this is not a moderated list");
        return 0;
    }
    imsg("ac: Yes, this is moderated ");
    if (!list_ismod(l, address)) {
        imsg("ac: and Yes, this is NOT the moderator %.200s", address.c_str());
        return 1;
    }
    imsg("ac: but No, the message has come from the moderator %.200s", address.c_str());
    return 0;
}

void forward_text(List *l, const std::string &sender, FILE *f, long now, std::string &out,
                  const std::string &held)
{
    std::string req = list_request(l);
    std::string from = l_true(l, L_FORWARD_FROM_USER) ? sender : req;
    const std::string &pw = l_str(l, L_PASSWORD);
    // The separator lines put two more dashes before this value and the closing line two more
    // after it. With now = 1700000000 a part starts with "----CORVEL-BOUNDARY-1700000000--".
    std::string b = "--CORVEL-BOUNDARY-" + std::to_string(now) + "--";
    out = "From: " + from + "\nReply-To: " + req + "\nSubject: Post requiring approval\nTo: " +
          l_str(l, L_MODERATOR) + "\nMIME-Version: 1.0\nContent-Type: multipart/mixed;\n\tboundary=\"" +
          b + "\"\n\nThis is a multi-part message in MIME format.\n"
          "The attached message needs your approval to be sent to this list\n\n\n--" + b +
          "\nContent-Type: text/plain; name=\"Moderating Instructions\"\n"
          "Content-Transfer-Encoding: 7bit\n\n"
          "The attached message was sent to this moderated mailing list\n"
          "to post the message forward it to " + list_email(l) + "\n";
    if (!pw.empty())
        out += "\nYou may need to add this line to the top of the forwarded message\n\n"
               "This will only be needed if your emailer strips the special header and \n"
               "your reply address doesn't match the moderator address stored in the list\n"
               "  approved " + pw + "\n";
    // The lines shown must stay in the form read_commands accepts: "approve ID" from a moderator,
    // or "approve PASSWORD ID" when the list has a password.
    if (!held.empty())
        out += "\nThe post is held as " + held + " until it is approved or rejected.\n"
               "To approve it without forwarding it, send this line to " + req + ":\n"
               "  approve " + (pw.empty() ? "" : pw + " ") + held + "\n"
               "To reject it:\n"
               "  " + (pw.empty() ? "" : "approve " + pw + " ") + "reject " + held + "\n";
    out += "\n--" + b + "\nContent-Type: message/rfc822; name=\"Users Post\"\n"
           "Content-Transfer-Encoding: 7bit\n\n";
    // Written directly before the copied post, so it becomes the first header line of the attached
    // message.
    if (!pw.empty()) out += "X-CORVEL-Approved: " + pw + "\n";
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // The closing boundary must start on its own line, also when the post ends without a newline.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "--" + b + "--\n";
}
