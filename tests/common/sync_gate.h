// Shared by the tests of the sync helper's users (queue, local delivery):
// a task that holds the helper until the test releases it, so that requests
// handed over meanwhile wait in the pipe without being started.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "syncer.h"

struct Gate {
    std::atomic<bool> entered{false}, open{false};
    int result = -100;
    static int hold(void *warg)
    {
        Gate *g = (Gate *)warg;
        g->entered = true;
        while (!g->open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    static void done(void *arg, int err) { ((Gate *)arg)->result = err; }
    // Hands the gate to the helper and waits until a helper thread holds it.
    bool close()
    {
        syncer_run(hold, this, done, this);
        return wait_for([this] { return entered.load(); });
    }
    // Waits up to 10 s for f() to hold; its last value.
    template <class F> static bool wait_for(F f)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!f() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return f();
    }
};
