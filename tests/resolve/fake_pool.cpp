// Recording stand-in for the external lookup pool (see fake_pool.h).
#include "fake_pool.h"

#include "chan.h"
#include "lookup.h"
#include "resolve_fixture.h"

#include <gtest/gtest.h>

int fake_method = LOOKUP_PASSWD;
std::vector<FakeAsk> fake_asks;

namespace {

int fake_lookup_method() { return fake_method; }

int fake_lookup_que(const char *ask, void (*fn)(int, const char *), int c, const char *domain)
{
    fake_asks.push_back({ask, domain ? domain : "", fn, c});
    return 1;
}

} // namespace

// The resolution tests' pool is this recorder.
void resolve_test_pool() { trelk_lookup = {fake_lookup_method, fake_lookup_que}; }

void fake_answer(const std::string &line)
{
    ASSERT_FALSE(fake_asks.empty());
    FakeAsk a = fake_asks.front();
    fake_asks.erase(fake_asks.begin());
    chandoms[a.c] = a.domain;
    a.fn(a.c, line.c_str());
}
