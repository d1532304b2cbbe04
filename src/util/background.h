// Detached background threads, counted so that shutdown and tests can wait
// until none is left. Every thread the launcher detaches goes through here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace dkl {

// A set of detached threads with a count of those still running. A thread
// started in a group is counted in the group and in the whole process.
class BackgroundGroup {
  public:
    // Starts fn on a detached thread; counted until fn returns.
    void Start(std::function<void()> fn);
    // Waits until the group's threads have returned, at most `bound`. True
    // when none is left.
    bool Wait(std::chrono::milliseconds bound = std::chrono::hours(1));
    int Running();

  private:
    void Done();

    std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0;
};

// Starts fn on a detached thread counted in the process-wide count only.
void StartDetached(std::function<void()> fn);
// Waits until every counted thread of the process has returned, at most
// `bound`. True when none is left.
bool WaitAllDetached(std::chrono::milliseconds bound);
int DetachedRunning();

// Set while the application shuts down: workers that poll for a long time
// give up early.
bool BackgroundStopping();
void SetBackgroundStopping(bool stopping);

}  // namespace dkl
