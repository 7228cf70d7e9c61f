// Shared fixture piece for the alias-format tests: a recipient tree with
// the list server's "lists.dat" and a lookup that checks the return value
// against the result it gives.
#pragma once

#include <sys/stat.h>

#include "rcpt_fixture.h"
#include "alias.h"

struct AliasTree : RcptTree {
    // Writes corvel/lists.dat below the tree and returns its path.
    std::string put_lists(const std::string &text)
    {
        mkdir((root + "/corvel").c_str(), 0700);
        return put("corvel/lists.dat", text);
    }
    // The alias of user in dom; the count returned must match the result.
    std::string get(const char *user, const char *dom)
    {
        std::string r = "junk";
        int n = get_alias(user, r, dom);
        EXPECT_EQ(n, r.empty() ? 0 : 1) << user;
        return r;
    }
};
