// The key table against the catalogue fixture: every row's name, constant,
// flags, default and fallback, the synonyms and the self-test.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ov_conf/ov_conf.h"

namespace {

// One catalogue line held as text, so the table built into ov_conf can be compared with a list
// kept outside the code. load_fixture turns the file into a vector of these. One test compares id,
// name, flags, default and fallback with ini and the lookup functions, and another checks that the
// row numbers run without a gap. The other tests use no fixture and pin constants, synonyms and
// out-of-range answers directly.
struct Row {
    int row;
    std::string name, constant, flags, dflt, fallback;
};

// Reads the tab-separated fixture (row, name, constant, flags, default, fallback).
std::vector<Row> load_fixture()
{
    // A file that cannot be opened gives no rows and no error here; the row count check in the
    // first test is what then fails.
    std::ifstream in(std::string(ORV_FIXTURES) + "/ovc_keytable.tsv");
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) f.push_back(cell);
        while (f.size() < 6) f.push_back("");
        // getline yields no cell after a closing tab, so an empty fallback is missing from f until
        // the padding to six cells makes f[5] valid.
        rows.push_back({std::stoi(f[0]), f[1], f[2], f[3], f[4], f[5]});
    }
    return rows;
}

TEST(KeyTable, EveryRowMatchesTheCatalogue)
{
    auto rows = load_fixture();
    ASSERT_EQ(rows.size(), 422u);
    int with_default = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE("row " + std::to_string(r.row));
        // Callers index ini with the constants, so each row's id has to equal its position.
        EXPECT_EQ(ini[r.row].id, r.row);
        if (r.name == "<null>") {
            EXPECT_EQ(ini[r.row].name, nullptr);
            continue;
        }
        EXPECT_STREQ(ini[r.row].name, r.name.c_str());
        EXPECT_EQ(ini[r.row].flags, std::stoul(r.flags, nullptr, 16));
        if (r.dflt == "<none>") {
            EXPECT_EQ(ini[r.row].dflt, nullptr);
        } else {
            with_default++;
            ASSERT_NE(ini[r.row].dflt, nullptr);
            EXPECT_STREQ(ini[r.row].dflt, r.dflt.c_str());
        }
        // The fixture gives the fallback by name, the table by row number, with 0 for none.
        int fid = r.fallback.empty() ? 0 : ovc_find(r.fallback.c_str());
        EXPECT_EQ(ovc_fallback(r.row), fid);
        // Row 0 and the closing row are not expected to be found by name.
        if (r.row > 0 && r.row < C_LAST) {
            EXPECT_EQ(ovc_find(r.name.c_str()), r.row);
        }
    }
    EXPECT_EQ(with_default, 209);
}

TEST(KeyTable, RowsAreInOrderAndSelfTestIsClean)
{
    auto rows = load_fixture();
    for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i].row, (int)i);
    EXPECT_EQ(ovc_test(), 0);
}

TEST(KeyTable, NamedConstantsHitTheirRows)
{
    EXPECT_EQ(M_SMTP_PORT, 1);
    EXPECT_EQ(M_VDOMAIN, 46);
    EXPECT_EQ(D_PREFIX, 195);
    EXPECT_EQ(M_PATH_IGNORE_AUTHENT, 402);
    EXPECT_EQ(C_QUINDLE_WORD, 403);
    EXPECT_EQ(C_MAX_PER_IP, 404);
    EXPECT_EQ(I_CORVEL_HOLD_DAYS, 407);
    EXPECT_EQ(M_AUTH_FAIL_WINDOW, 408);
    EXPECT_EQ(M_AUTH_FAIL_MAX, 409);
    EXPECT_EQ(I_CORVEL_LOG_LVL, 410);
    EXPECT_EQ(M_SENTREL_NOLISTEN, 420);
    // The closing row has index 421, which together with row 0 makes the 422 rows counted above.
    EXPECT_EQ(C_LAST, 421);
}

TEST(KeyTable, Synonyms)
{
    struct { const char *name; int key; } cases[] = {
        {"file_alias", M_FILE_ALIAS},     {"log_lvl", M_LOGLEVEL},       {"loglvl", M_LOGLEVEL},
        {"msg_seperator", C_MSG_SEPARATOR}, {"vdomain_seperator", M_VDOMSEP},
        {"retry_time", M_RETRYTIME},      {"max_rcpt_ssn", M_MAXRCPTSSN}, {"no_such_key", -1},
    };
    for (auto &c : cases) EXPECT_EQ(ovc_find(c.name), c.key) << c.name;
    EXPECT_EQ(syn[OVC_SYNS - 1].name, nullptr);
}

TEST(KeyTable, RowInformationGetters)
{
    EXPECT_STREQ(ovc_help(M_QUORBIN), "quindle-internal");
    EXPECT_STRNE(ovc_help(M_SMTP_PORT), "");
    EXPECT_STREQ(ovc_name(-1), "");
    EXPECT_STREQ(ovc_name(C_LAST), "");
    // An invalid row gives -1 here, while ovc_fallback answers 0, its value for no fallback.
    EXPECT_EQ(ovc_flags(500), -1);
    EXPECT_EQ(ovc_fallback(-3), 0);
    EXPECT_STREQ(ovc_default(M_FILE_ALIAS), "");
    EXPECT_STREQ(ovc_default(M_LOCK_ID), "");
    EXPECT_STREQ(ovc_default(M_SMTP_PORT), "25");
}

} // namespace
