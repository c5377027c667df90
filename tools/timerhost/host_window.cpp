/*
 * Turns SIGINT, SIGTERM and SIGHUP into one process-wide flag plus a byte in a pipe, and ties the
 * host window to the engine library's start and stop. Next polls the window's descriptor together
 * with the pipe, so a signal that lands just before the wait still ends it. That needs
 * InstallInterruptHandler to have run; without the pipe, the window alone is polled.
 */
#include "host_window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace timerhost {

namespace {

constexpr sig_atomic_t kFault = -1;  // no signal's number
volatile sig_atomic_t gInterrupted = 0;
int gWakePipe[2] = {-1, -1};

void OnInterrupt(int signal) {
    gInterrupted = signal;
    if (gWakePipe[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] ssize_t n = write(gWakePipe[1], &c, 1);
    }
}

}  // namespace

void InstallInterruptHandler() {
    if (gWakePipe[0] < 0 && pipe(gWakePipe) == 0) {
        // The byte is not read back, so repeated signals pile up; a full pipe must fail the write
        // rather than block inside the handler.
        for (int fd : gWakePipe) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a waiting poll returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);  // the terminal closed: stop as cleanly
}

bool Interrupted() {
    return gInterrupted != 0;
}

void StopForFault() {
    // A signal already recorded keeps its exit code; a later fault does not replace it.
    if (!gInterrupted) OnInterrupt(kFault);
}

int InterruptedExitCode() {
    if (gInterrupted == kFault) return 1;
    return gInterrupted ? 128 + gInterrupted : 0;
}

double NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

HostSession::~HostSession() {
    Shutdown();
    if (window_) DestroyHostWindow(window_);
}

bool HostSession::Open(std::string* error) {
    window_ = CreateHostWindow();
    if (!window_) {
        *error = "cannot create the host window";
        return false;
    }
    InitializeDll(static_cast<HWND>(window_));
    open_ = true;
    return true;
}

bool HostSession::Next(HostMessage* msg, int timeoutMs) {
    if (Interrupted()) return false;
    if (source_) return source_(msg, timeoutMs);
    // Messages already queued are returned without polling, even with a timeout of 0.
    if (GetHostMessage(window_, msg, 0) == 1) return true;
    pollfd fds[2] = {{HostWindowFd(window_), POLLIN, 0}, {gWakePipe[0], POLLIN, 0}};
    const int n = poll(fds, gWakePipe[0] >= 0 ? 2 : 1, timeoutMs);
    if (n < 0 && errno != EINTR) return false;
    if (Interrupted()) return false;
    return GetHostMessage(window_, msg, 0) == 1;
}

void HostSession::Shutdown() {
    if (!open_) return;
    // Cleared first, so the destructor's call after an explicit Shutdown does nothing.
    open_ = false;
    BeforeFreeDll();
}

}  // namespace timerhost
