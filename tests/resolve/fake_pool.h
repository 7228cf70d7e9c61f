// A recording stand-in for the external lookup pool: the method is chosen
// by the test, asks are kept and answered by the test through their callback.
#pragma once

#include <string>
#include <vector>

struct FakeAsk {
    std::string ask, domain;
    void (*fn)(int, const char *);
    int c;
};
extern int fake_method;              // what lookup_method returns
extern std::vector<FakeAsk> fake_asks; // queued asks, oldest first

// Answers the oldest queued ask as the pool would (chandoms set first).
void fake_answer(const std::string &line);
