// How late the posix periodic timer wakes, beside a bare clock_nanosleep
// loop measured in the same run, idle and with every core busy.
//
//   timer_latency [--periods N]     (default 10000 periods of 1 ms each)
//
// Lateness of one wake-up = when the callback ran minus the absolute
// deadline it served.  The timer skips deadlines that passed while it was
// late, so a stall counts once, with its full length.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/internal.h"

namespace {

constexpr int64_t kPeriodNs = 1'000'000;

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Figures {
    double median, p99, max;
    size_t n;
};

Figures Summarise(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0, 0};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.99), v.back(), v.size()};
}

void Print(const char* what, const Figures& f) {
    printf("  %-50s median %7.1f  p99 %7.1f  max %8.1f us  (%zu wake-ups)\n", what, f.median, f.p99, f.max,
           f.n);
}

// The bare loop: absolute deadlines start + n * period.  With `fifo`, the
// same scheduling the platform's timer thread asks for.
std::vector<double> BareLoop(int periods, bool fifo) {
    std::vector<double> late;
    late.reserve(size_t(periods));
    std::thread t([&] {
        if (fifo) {
            sched_param sp{};
            sp.sched_priority = 80;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        }
        int64_t deadline = NowNs() + kPeriodNs;
        for (int i = 0; i < periods; ++i) {
            timespec ts{time_t(deadline / 1'000'000'000), long(deadline % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            }
            const int64_t now = NowNs();
            late.push_back(double(now - deadline) / 1000.0);
            deadline += kPeriodNs;
            if (deadline <= now) deadline += ((now - deadline) / kPeriodNs + 1) * kPeriodNs;
        }
    });
    t.join();
    return late;
}

struct TimerRun {
    std::vector<int64_t> at;
    std::atomic<size_t> count{0};
};
TimerRun* gRun = nullptr;

void TIMERAPI OnTick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    const int64_t now = NowNs();
    const size_t i = gRun->count.load(std::memory_order_relaxed);
    if (i < gRun->at.size()) {
        gRun->at[i] = now;
        gRun->count.store(i + 1, std::memory_order_release);
    }
}

// The platform's periodic timer, as playback starts it.
std::vector<double> PlatformTimer(int periods) {
    TimerRun run;
    run.at.assign(size_t(periods), 0);
    gRun = &run;
    timer::posix::TimeBeginPeriod(1);
    const int64_t start = NowNs();
    const uint32_t id = timer::posix::TimeSetEvent(1, 0, &OnTick, 0x7fffffff);
    if (!id) {
        fprintf(stderr, "timeSetEvent failed\n");
        exit(1);
    }
    while (run.count.load(std::memory_order_acquire) < size_t(periods)) usleep(10'000);
    timer::posix::TimeKillEvent(id);
    timer::posix::TimeEndPeriod(1);
    gRun = nullptr;

    // Deadline m served by each wake-up: the one after the previous one's,
    // or, after a late wake-up, the first still ahead at its end.
    std::vector<double> late;
    int64_t m = 0, previous = start;
    for (int64_t t : run.at) {
        m = std::max(m + 1, (previous - start) / kPeriodNs + 1);
        late.push_back(double(t - (start + m * kPeriodNs)) / 1000.0);
        previous = t;
    }
    return late;
}

// Threads that keep every core busy.
class Load {
public:
    explicit Load(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i)
            workers_.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~Load() {
        stop_ = true;
        for (auto& w : workers_) w.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

void Measure(const char* load, int periods) {
    printf("%s:\n", load);
    Print("bare clock_nanosleep, SCHED_OTHER, default slack", Summarise(BareLoop(periods, false)));
    Print("bare clock_nanosleep, SCHED_FIFO 80, slack 1 ns", Summarise(BareLoop(periods, true)));
    Print("platform periodic timer (timeSetEvent, 1 ms)", Summarise(PlatformTimer(periods)));
}

}  // namespace

int main(int argc, char** argv) {
    int periods = 10000;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--periods") && i + 1 < argc) {
            periods = std::max(1, atoi(argv[++i]));
        } else {
            printf("usage: %s [--periods N]\n", argv[0]);
            return strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    printf("wake-up lateness after the absolute deadline, %d periods of 1 ms, %u cores\n", periods, cores);
    Measure("idle", periods);
    {
        Load busy(cores);
        Measure("every core busy", periods);
    }
    return 0;
}
