// The host's side of the engine: its window (the message queue the engine
// posts to), the library's start-up and shut-down, and Ctrl-C.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "timer.h"

namespace timerhost {

// Ctrl-C (and SIGTERM, SIGHUP) only set a flag and wake the waiting loop;
// the loop then stops the engine itself.
void InstallInterruptHandler();
bool Interrupted();
// Stops the run as an interrupt does, for a fault found on another thread
// (the JACK server went away); the exit code is then 1.  Safe in a signal
// handler or a JACK callback.
void StopForFault();
// 128 + the signal that interrupted (130 for SIGINT, 143 for SIGTERM, 129
// for SIGHUP), 1 after a fault, or 0.
int InterruptedExitCode();

class HostSession {
public:
    HostSession() = default;
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Creates the window and starts the library with it.
    bool Open(std::string* error);
    void* Window() const { return window_; }

    // The next message, waiting at most `timeoutMs`; false when none came
    // in time or Ctrl-C was pressed.
    bool Next(HostMessage* msg, int timeoutMs);
    // Takes the place of the window's queue for Next (an offline render
    // reads the simulated platform's log).
    using Source = std::function<bool(HostMessage*, int)>;
    void SetSource(Source source) { source_ = std::move(source); }

    // Closes every port and device and stops the clock and recording
    // (BeforeFreeDll); once.
    void Shutdown();

private:
    void* window_ = nullptr;
    bool open_ = false;
    Source source_;
};

// Milliseconds on a monotonic clock.
double NowMs();

}  // namespace timerhost
