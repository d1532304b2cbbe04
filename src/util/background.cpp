/*
 * Runs functions on detached threads and counts them in their group and in one process-wide group,
 * so shutdown can wait, with a time bound, until a count drops to zero. Start raises both counts
 * before the thread exists, and the thread lowers them after fn returns. Done wakes waiters once a
 * count reaches zero. A shared stop flag is what long-polling workers check.
 */
#include "util/background.h"

#include <atomic>
#include <thread>

namespace dkl {
namespace {

// The process-wide count; the default group of StartDetached.
BackgroundGroup& AllThreads() {
    static BackgroundGroup* all = new BackgroundGroup;  // outlives every thread
    return *all;
}
BackgroundGroup& Ungrouped() {
    static BackgroundGroup* none = new BackgroundGroup;
    return *none;
}

std::atomic<bool> g_stopping{false};

}  // namespace

void BackgroundGroup::Start(std::function<void()> fn) {
    BackgroundGroup* all = &AllThreads();
    {
        std::lock_guard lk(mu_);
        ++running_;
    }
    // When this is the process-wide group itself, it is counted only once, so its threads are not
    // counted twice.
    if (this != all) {
        std::lock_guard lk(all->mu_);
        ++all->running_;
    }
    try {
        std::thread([this, all, fn = std::move(fn)] {
            fn();
            // Counted down last: a waiter may destroy what fn used as soon
            // as the count reaches zero.
            if (this != all) Done();
            all->Done();
        }).detach();
    } catch (...) {
        if (this != all) Done();
        all->Done();
        throw;
    }
}

void BackgroundGroup::Done() {
    std::lock_guard lk(mu_);
    if (--running_ == 0) cv_.notify_all();
}

bool BackgroundGroup::Wait(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [this] { return running_ == 0; });
}

int BackgroundGroup::Running() {
    std::lock_guard lk(mu_);
    return running_;
}

void StartDetached(std::function<void()> fn) {
    Ungrouped().Start(std::move(fn));
}

bool WaitAllDetached(std::chrono::milliseconds bound) {
    return AllThreads().Wait(bound);
}

int DetachedRunning() {
    return AllThreads().Running();
}

bool BackgroundStopping() {
    return g_stopping.load();
}
void SetBackgroundStopping(bool stopping) {
    g_stopping = stopping;
}

}  // namespace dkl
