// --connect: the library's own JACK output port (the mapper, port slot 0)
// exists only while its client is open, and nothing connects it.  This
// keeps it connected to a named input for the whole run: started before
// the library opens its client, a thread looks for the mapper port of each
// library client that appears after the start and connects it.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace timerhost {

class LibraryPortConnector {
public:
    ~LibraryPortConnector();
    // `input` is a JACK MIDI input port, by its full name or a part of it
    // that no other has.  False with `error` set when there is none, or no
    // JACK server.
    bool Start(const std::string& input, std::string* error);
    void Stop();
    const std::string& Input() const { return input_; }
    // Waits until a connection is made, at most `seconds`.
    bool WaitForConnection(double seconds) const;
    // Connections made so far.
    size_t Connections() const { return connections_.load(); }

private:
    void Run();

    void* client_ = nullptr;  // jack_client_t
    std::string input_;
    std::vector<std::string> before_;  // the library's clients from before the start
    std::atomic<bool> running_{false};
    std::atomic<size_t> connections_{0};
    std::thread thread_;
};

}  // namespace timerhost
