// Watches the JACK server while a verb runs: when the server goes away the
// run stops (exit 1, said on stderr) instead of playing on into nothing;
// when an output port played on goes away a warning says so, and when a
// port of that name comes back the library's port is connected to it again.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace timerhost {

class JackWatch {
public:
    ~JackWatch();
    // `outputs` are the full JACK names of the devices played on; with
    // `server` set, the loss of the server stops the run even when no
    // output is on JACK.  Watches nothing when no JACK server runs.
    void Start(const std::vector<std::string>& outputs, bool server);
    void Stop();

private:
    void Run();
    static void OnShutdown(void* arg);
    void SayGone();

    void* client_ = nullptr;  // jack_client_t
    std::vector<std::string> outputs_;
    bool server_ = false;
    std::atomic<bool> running_{false};
    std::atomic<bool> gone_{false};
    std::atomic<bool> said_{false};
    std::thread thread_;
};

}  // namespace timerhost
