// How late the posix periodic timer wakes, beside a bare clock_nanosleep
// loop with the same scheduling (SCHED_FIFO 80 when granted) and the same
// timer slack (1 ns), measured in the same run, idle and with every core
// busy; then how late playback sends its events with a host that drains
// its window, one that peeks into it with a filter, and one that polls its
// buffer, refilling on every spin.  The draining host is a plain host of
// StartTimer with a counting custom device: its first send in a tick,
// less the tick's deadline, is its timer's wake-up lateness as the host
// sees it, beside the bare loop's.
//
//   timer_latency [--periods N] [--seconds S]
//                 (default 10000 periods of 1 ms; 5 s of playback a host)
//
// The two take turns, a tenth of the periods at a time.
// Lateness of one wake-up = when the callback ran minus the absolute
// deadline it served (the timer's own, read in the callback; the bare loop
// sets its deadlines on the same grid).  The timer skips deadlines that
// passed while it was late, so a stall counts once, with its full length.
// Send lateness = when the device got the event minus the whole
// millisecond it was due at (the tick's margin after it included).  The
// busy run keeps as many threads spinning as the process may use cores
// (taskset decides).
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

#include "engine/platform.h"
#include "engine/state.h"
#include "platform/posix/internal.h"
#include "support/quiet_device.h"
#include "timer.h"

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
    printf("  %-52s median %7.1f  p99 %7.1f  max %8.1f us  (%zu)\n", what, f.median, f.p99, f.max, f.n);
}

// The deadlines of the platform's timer: a whole millisecond plus its margin.
int64_t FirstDeadline() {
    return (NowNs() / kPeriodNs) * kPeriodNs + kPeriodNs + timer::posix::TimerMarginNs();
}

// What the scheduler gave the calling thread.
bool IsRealTime() {
    int policy = 0;
    sched_param sp{};
    return pthread_getschedparam(pthread_self(), &policy, &sp) == 0 && policy == SCHED_FIFO;
}

// The bare loop: absolute deadlines on the timer's grid, SCHED_FIFO 80 and
// 1 ns of slack, as the platform's timer thread asks for.
std::vector<double> BareLoop(int periods, bool* realTime) {
    std::vector<double> late;
    late.reserve(size_t(periods));
    std::thread t([&] {
        sched_param sp{};
        sp.sched_priority = 80;
        *realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0 && IsRealTime();
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        int64_t deadline = FirstDeadline();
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
    std::vector<double> late;
    std::atomic<size_t> count{0};
    std::atomic<bool> realTime{false};
};
TimerRun* gRun = nullptr;

void TIMERAPI OnTick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    const int64_t now = NowNs();
    const size_t i = gRun->count.load(std::memory_order_relaxed);
    if (i == 0) gRun->realTime = IsRealTime();
    if (i < gRun->late.size()) {
        gRun->late[i] = double(now - timer::posix::CurrentDeadlineNs()) / 1000.0;
        gRun->count.store(i + 1, std::memory_order_release);
    }
}

// The platform's periodic timer, as playback starts it.
std::vector<double> PlatformTimer(int periods, bool* realTime) {
    TimerRun run;
    run.late.assign(size_t(periods), 0);
    gRun = &run;
    timer::posix::TimeBeginPeriod(1);
    const uint32_t id = timer::posix::TimeSetEvent(1, 0, &OnTick, 0x7fffffff);
    if (!id) {
        fprintf(stderr, "timeSetEvent failed\n");
        exit(1);
    }
    while (run.count.load(std::memory_order_acquire) < size_t(periods)) usleep(10'000);
    timer::posix::TimeKillEvent(id);
    timer::posix::TimeEndPeriod(1);
    gRun = nullptr;
    *realTime = run.realTime;
    return run.late;
}

// ---- Playback: send lateness with two kinds of host ---------------------------

std::vector<int64_t> gSentNs;
std::atomic<size_t> gSent{0};

void OnSend(DWORD) {
    const size_t i = gSent.load(std::memory_order_relaxed);
    if (i < gSentNs.size()) gSentNs[i] = NowNs();
    gSent.store(i + 1, std::memory_order_release);
}

enum class Host { Draining, Peeking, Polling };

// One note event a millisecond for `seconds`, played on the native platform
// to a quiet custom device.  A draining host waits for its messages and
// takes every one as it comes; a peeking host looks for a WM_PERIOD with a
// filter and without removing, over and over, while the WM_TAKENEVENTs pile
// up, and takes its messages only every 200 ms; a polling host refills
// (IsBufFull, PutEvent) and takes a message on every spin, never waiting.
std::vector<double> Playback(int seconds, Host host) {
    constexpr int32_t kLead = 200;
    const uint32_t events = uint32_t(seconds) * 1000;
    gSentNs.assign(events, 0);
    gSent = 0;
    void* window = CreateHostWindow();
    InitializeDll(static_cast<HWND>(window));
    testsupport::RegisterQuietDevice(&OnSend);
    timer::g.TickRate = 1000;
    CircularBuffer* buf = AllocCircularBuffer(8192);
    uint32_t put = 0;
    auto refill = [&] {
        while (put < events && !IsBufFull(buf)) {
            const uint32_t note =
                0x01000000u | (100u << 16) | ((40 + put % 40) << 8) | ((put & 1) ? 0x80 : 0x90);
            const EventRecord e{kLead + int32_t(put), note, 0, put, 0};
            PutEvent(buf, &e);
            ++put;
        }
    };
    refill();
    StartTimer(1, 1000, 250, 0, 0, static_cast<HWND>(window), buf, 0, 0x2);
    const int32_t offset = timer::g.ClockOffsetMs;
    HostMessage m;
    auto answer = [&](const HostMessage& msg) {
        if (msg.message == WM_TAKENEVENT) SetPending_WM_TAKENEVENT(buf, 0);
        if (msg.message == WM_PERIOD) SetPending_WM_PERIOD(buf, 0);
    };
    int64_t nextTake = NowNs();
    while (gSent.load(std::memory_order_acquire) < events) {
        if (host == Host::Draining) {
            if (GetHostMessage(window, &m, 5) == 1) answer(m);
            refill();
            continue;
        }
        if (host == Host::Polling) {
            refill();
            if (GetHostMessage(window, &m, 0) == 1) answer(m);
            continue;
        }
        PeekHostMessage(window, &m, WM_PERIOD, WM_PERIOD, 0);
        if (NowNs() >= nextTake) {
            while (GetHostMessage(window, &m, 0) == 1) answer(m);
            refill();
            nextTake = NowNs() + 200 * kPeriodNs;
        }
    }
    StopTimer();
    DisableSound();
    FreeCircularBuffer(buf);
    DestroyHostWindow(window);

    std::vector<double> late;
    for (uint32_t i = 0; i < events; ++i) {
        const int64_t dueNs = int64_t(uint32_t(kLead + int32_t(i) + offset)) * kPeriodNs;
        late.push_back(double(gSentNs[i] - dueNs) / 1000.0);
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

const char* Granted(bool realTime) {
    return realTime ? "SCHED_FIFO granted" : "SCHED_FIFO refused: normal priority";
}

void Measure(const char* load, int periods, int seconds) {
    printf("%s:\n", load);
    // In turns of a tenth each, so that the machine's other work weighs on
    // both alike.
    bool bareRt = true, timerRt = true;
    std::vector<double> bareLate, timerLate;
    constexpr int kTurns = 10;
    for (int turn = 0; turn < kTurns; ++turn) {
        const int n = periods / kTurns + (turn < periods % kTurns ? 1 : 0);
        if (n == 0) continue;
        bool rt = false;
        const std::vector<double> b = BareLoop(n, &rt);
        bareRt = bareRt && rt;
        bareLate.insert(bareLate.end(), b.begin(), b.end());
        const std::vector<double> t = PlatformTimer(n, &rt);
        timerRt = timerRt && rt;
        timerLate.insert(timerLate.end(), t.begin(), t.end());
    }
    const Figures bare = Summarise(bareLate);
    const Figures timed = Summarise(timerLate);
    printf("  wake-up lateness, 1 ms periods, slack 1 ns, deadlines 0.2 ms after whole ms:\n");
    Print((std::string("bare clock_nanosleep loop (") + Granted(bareRt) + ")").c_str(), bare);
    Print((std::string("platform periodic timer (") + Granted(timerRt) + ")").c_str(), timed);
    printf("  p99 timer / bare loop: %.2f\n", bare.p99 > 0 ? timed.p99 / bare.p99 : 0.0);
    if (seconds <= 0) return;
    printf("  send lateness, one event a ms for %d s, after the whole ms it was due at:\n", seconds);
    const std::vector<double> drained = Playback(seconds, Host::Draining);
    const Figures drain = Summarise(drained);
    const Figures peek = Summarise(Playback(seconds, Host::Peeking));
    const Figures poll = Summarise(Playback(seconds, Host::Polling));
    Print("host drains its window", drain);
    Print("host peeks with a filter, takes every 200 ms", peek);
    Print("host polls its buffer, refills on every spin", poll);
    printf("  p99 peeking host / draining host: %.2f\n", drain.p99 > 0 ? peek.p99 / drain.p99 : 0.0);
    printf("  p99 polling host / draining host: %.2f\n", drain.p99 > 0 ? poll.p99 / drain.p99 : 0.0);
    // The draining host's sends against its timer's deadlines.
    std::vector<double> wake;
    for (double us : drained) wake.push_back(us - double(timer::posix::TimerMarginNs()) / 1000.0);
    const Figures host = Summarise(wake);
    printf("  wake-up lateness as a host of StartTimer sees it (its device's send less the deadline):\n");
    Print("StartTimer host, counting custom device", host);
    printf("  p50 StartTimer host / bare loop: %.2f   p99: %.2f\n",
           bare.median > 0 ? host.median / bare.median : 0.0, bare.p99 > 0 ? host.p99 / bare.p99 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    int periods = 10000, seconds = 5;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--periods") && i + 1 < argc) {
            periods = std::max(1, atoi(argv[++i]));
        } else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
            seconds = std::max(0, atoi(argv[++i]));
        } else {
            printf("usage: %s [--periods N] [--seconds S]\n", argv[0]);
            return strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                               ? std::max(1, CPU_COUNT(&allowed))
                               : std::max(1u, std::thread::hardware_concurrency());
    printf("%u cores, %u busy threads in the loaded run\n", cores, cores);
    Measure("idle", periods, seconds);
    {
        Load busy(cores);
        Measure("every core busy", periods, seconds);
    }
    return 0;
}
