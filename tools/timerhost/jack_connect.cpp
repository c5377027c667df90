/*
 * Polls the JACK server from a thread and connects the TIMER port of newly appeared library
 * clients to one chosen input. Start opens a client of its own, resolves the input, notes which
 * library clients already exist and launches Run; Stop ends the thread and then closes the client.
 * Callers follow progress through the atomic connections_. Built without JACK, Start just fails
 * with a message.
 */
#include "jack_connect.h"

#include <algorithm>
#include <chrono>

#include "device_list.h"

#if defined(TIMERHOST_HAVE_JACK)
#include <jack/jack.h>
#endif

namespace timerhost {

#if defined(TIMERHOST_HAVE_JACK)
namespace {

void Quiet(const char*) {}

std::vector<std::string> Ports(jack_client_t* client, unsigned long flags) {
    std::vector<std::string> out;
    // The array belongs to JACK and is freed here after its names are copied; null means no port
    // matched and gives an empty list.
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    for (size_t i = 0; ports && ports[i]; ++i) out.push_back(ports[i]);
    if (ports) jack_free(ports);
    return out;
}

// The short name of the library's own port, the mapper's.
constexpr const char* kMapperPort = "TIMER";

std::string ClientOf(const std::string& port) {
    // "abc:out" gives "abc"; a name without a colon comes back whole.
    return port.substr(0, port.find(':'));
}

std::vector<std::string> LibraryPorts(jack_client_t* client) {
    std::vector<std::string> out;
    for (const std::string& p : Ports(client, JackPortIsOutput))
        if (IsLibraryJackClient(p.substr(0, p.find(':')))) out.push_back(p);
    return out;
}

}  // namespace
#endif

LibraryPortConnector::~LibraryPortConnector() {
    Stop();
}

bool LibraryPortConnector::Start(const std::string& input, std::string* error) {
#if defined(TIMERHOST_HAVE_JACK)
    jack_set_error_function(Quiet);
    jack_set_info_function(Quiet);
    jack_status_t status{};
    // JackNoStartServer makes the open fail when no server runs, rather than launching one.
    auto* client = jack_client_open("timerhost-connect", JackNoStartServer, &status);
    if (!client) {
        *error = "--connect needs a running JACK server";
        return false;
    }
    client_ = client;
    std::vector<std::string> inputs;
    // The library's own inputs are left out, so a partial name cannot match one of them.
    for (const std::string& p : Ports(client, JackPortIsInput))
        if (!IsLibraryJackClient(p.substr(0, p.find(':')))) inputs.push_back(p);
    int index = 0;
    if (!FindDevice(input, inputs, "JACK MIDI input", &index, error) || index < 0 ||
        size_t(index) >= inputs.size()) {
        if (error->empty()) *error = "no JACK MIDI input '" + input + "'";
        Stop();
        return false;
    }
    input_ = inputs[size_t(index)];
    // Filled before the thread starts and only read by it afterwards, so it needs no lock.
    for (const std::string& p : LibraryPorts(client)) before_.push_back(ClientOf(p));
    running_.store(true);
    thread_ = std::thread([this] { Run(); });
    return true;
#else
    (void)input;
    *error = "--connect needs JACK, and timerhost was built without it";
    return false;
#endif
}

void LibraryPortConnector::Run() {
#if defined(TIMERHOST_HAVE_JACK)
    auto* client = static_cast<jack_client_t*>(client_);
    while (running_.load()) {
        for (const std::string& p : LibraryPorts(client)) {
            if (p.substr(p.find(':') + 1) != kMapperPort) continue;
            if (std::find(before_.begin(), before_.end(), ClientOf(p)) != before_.end()) continue;
            jack_port_t* port = jack_port_by_name(client, p.c_str());
            // The port may have vanished since it was listed, hence the null check. Skipping an
            // existing connection keeps the count to connections made here, while one that was
            // dropped is made again on a later pass.
            if (port && !jack_port_connected_to(port, input_.c_str()) &&
                jack_connect(client, p.c_str(), input_.c_str()) == 0)
                connections_.fetch_add(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
#endif
}

bool LibraryPortConnector::WaitForConnection(double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Stop also ends the wait early, through running_.
    while (connections_.load() == 0 && running_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return connections_.load() > 0;
}

void LibraryPortConnector::Stop() {
    running_.store(false);
    // The thread uses the client until it ends, so the join must come before the close. A failed
    // Start gets here with no thread to join.
    if (thread_.joinable()) thread_.join();
#if defined(TIMERHOST_HAVE_JACK)
    if (client_) jack_client_close(static_cast<jack_client_t*>(client_));
#endif
    client_ = nullptr;
}

}  // namespace timerhost
