// Fails the whole run when the guarded scope does not end in time: a
// deadlocked thread cannot be recovered, so it aborts with a message.  A
// scope that calls Progress() is given the limit again each time it made
// progress: a deadlock makes none, while a loaded machine only makes the
// work slower.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace testsupport {

class Watchdog {
public:
    Watchdog(const char* what, std::chrono::seconds limit)
        : thread_([this, what, limit] {
              std::unique_lock<std::mutex> lock(m_);
              for (uint64_t seen = 0; !cv_.wait_for(lock, limit, [this] { return done_; });) {
                  const uint64_t now = progress_.load();
                  if (now == seen) {
                      std::fprintf(stderr, "\"%s\" made no progress within %lld s\n", what,
                                   static_cast<long long>(limit.count()));
                      std::abort();
                  }
                  seen = now;
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Progress() { progress_.fetch_add(1); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<uint64_t> progress_{0};
    std::thread thread_;
};

}  // namespace testsupport
