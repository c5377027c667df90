// A JACK client of the tests' own, written on bare libjack and independent
// of the library: it receives on its input ports, logging every event with
// the time of its frame, and plays events out of its output ports at given
// times, each at the frame offset of its time.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace jackpeer {

struct Event {
    uint64_t timeUs;  // jack_get_time clock: when its frame was
    uint32_t frame;   // absolute frame time
    uint8_t port;     // index of the input port
    uint8_t size;     // bytes of the event (only the first 12 are kept)
    uint8_t bytes[12];
};

class Peer {
public:
    // Opens a client named `name` (JACK may add a suffix); throws
    // std::runtime_error when no server runs.
    explicit Peer(const std::string& name);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Before Activate.  Return the port's full name.
    std::string AddInput(const std::string& port);
    std::string AddOutput(const std::string& port);
    void Activate();

    // Everything received so far, in order.
    std::vector<Event> Received() const;
    size_t ReceivedCount() const { return received_.load(std::memory_order_acquire); }

    // Plays `bytes` out of output port `port` at timeUs (jack_get_time
    // clock).  Calls must come in time order.  False when the queue is full.
    bool Send(int port, uint64_t timeUs, const std::vector<uint8_t>& bytes);
    // Sends queued whose time had already passed when their cycle came.
    size_t LateSends() const { return late_.load(); }
    bool SendsDone() const { return sendHead_.load() == sendTail_.load(); }
    size_t SentCount() const { return sendHead_.load(); }

    uint64_t Now() const;
    uint32_t Rate() const;
    uint32_t Period() const;
    int Xruns() const { return xruns_.load(); }
    std::string Name() const;
    jack_client_t* client() const { return client_; }
    // Whether anything is connected to output port `port`.
    bool OutputConnected(int port) const { return jack_port_connected(outputs_.at(port)) > 0; }

private:
    struct OutItem {
        uint64_t timeUs;
        uint8_t port, size;
        uint8_t bytes[14];
    };
    static int Process(jack_nframes_t n, void* arg);
    static int Xrun(void* arg);

    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> inputs_, outputs_;
    std::unique_ptr<Event[]> log_;
    size_t logCapacity_;
    std::atomic<size_t> received_{0};
    std::unique_ptr<OutItem[]> sends_;
    size_t sendCapacity_;
    std::atomic<size_t> sendHead_{0}, sendTail_{0};
    std::atomic<size_t> late_{0};
    std::atomic<int> xruns_{0};
};

// Polls `done` every millisecond until it holds or `timeoutMs` passed.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

// Full names of the MIDI ports that `jack_lsp -t -p` lists: those that take
// MIDI (inputs) and those that give it (outputs).
struct Patchbay {
    std::vector<std::string> midiInputs, midiOutputs;
};
Patchbay ListWithJackLsp();

}  // namespace jackpeer
