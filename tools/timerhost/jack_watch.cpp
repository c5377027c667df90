/*
 * Watches a JACK server and a list of output ports for the length of a run. A thread polls the
 * ports, remembers which library ports feed them and restores those connections when a port
 * returns. Loss of the server arrives on a JACK thread through OnShutdown, which sets gone_ and
 * stops the run; the message is printed later, by Run or Stop. The atomics running_, gone_ and
 * said_ carry the state between the threads.
 */
#include "jack_watch.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "device_list.h"
#include "host_window.h"

#if defined(TIMERHOST_HAVE_JACK)
#include <jack/jack.h>
#endif

namespace timerhost {

namespace {

// Ends the position line on a terminal, so that the message has its own.
const char* Break() {
    return isatty(STDOUT_FILENO) ? "\n" : "";
}

#if defined(TIMERHOST_HAVE_JACK)
void Quiet(const char*) {}
#endif

}  // namespace

JackWatch::~JackWatch() {
    Stop();
}

void JackWatch::Start(const std::vector<std::string>& outputs, bool server) {
#if defined(TIMERHOST_HAVE_JACK)
    if (outputs.empty() && !server) return;
    // libjack's own complaints about the lost server are said once, here.
    jack_set_error_function(Quiet);
    jack_set_info_function(Quiet);
    jack_status_t status{};
    auto* client = jack_client_open("timerhost-watch", JackNoStartServer, &status);
    // With no server there is nothing to watch, so the run goes on without a message, and Stop is
    // harmless later.
    if (!client) return;
    client_ = client;
    outputs_ = outputs;
    server_ = server || !outputs.empty();
    jack_on_shutdown(client, &JackWatch::OnShutdown, this);
    if (jack_activate(client) != 0) {
        Stop();
        return;
    }
    running_.store(true);
    thread_ = std::thread([this] { Run(); });
#else
    (void)outputs;
    (void)server;
#endif
}

// On a JACK thread: only flags and the wake-up.
void JackWatch::OnShutdown(void* arg) {
    auto* self = static_cast<JackWatch*>(arg);
    // Set before the wake-up, so the loop that StopForFault wakes finds it set by the time it
    // calls Stop.
    self->gone_.store(true);
    if (self->server_) StopForFault();
}

void JackWatch::Run() {
#if defined(TIMERHOST_HAVE_JACK)
    auto* client = static_cast<jack_client_t*>(client_);
    // Ports are assumed present at the start, so one that is missing on the first pass is reported
    // as gone.
    std::vector<bool> there(outputs_.size(), true);
    std::vector<std::vector<std::string>> feeders(outputs_.size());  // the library's ports on each
    while (running_.load()) {
        if (gone_.load()) {
            SayGone();
            return;
        }
        for (size_t i = 0; i < outputs_.size(); ++i) {
            jack_port_t* port = jack_port_by_name(client, outputs_[i].c_str());
            if (port && there[i]) {
                std::vector<std::string> now;
                const char** from = jack_port_get_all_connections(client, port);
                for (size_t k = 0; from && from[k]; ++k) {
                    const std::string f = from[k];
                    if (IsLibraryJackClient(f.substr(0, f.find(':')))) now.push_back(f);
                }
                if (from) jack_free(from);
                // A port that disappears takes its connections with it, so the last non-empty list
                // is kept as the one to restore.
                if (!now.empty()) feeders[i] = now;
            } else if (!port && there[i]) {
                there[i] = false;
                std::fprintf(stderr, "%stimerhost: warning: output port %s went away\n", Break(),
                             outputs_[i].c_str());
            } else if (port && !there[i]) {
                there[i] = true;
                size_t made = 0;
                // The library may have connected it again itself first.
                for (const std::string& f : feeders[i]) {
                    const int rc = jack_connect(client, f.c_str(), outputs_[i].c_str());
                    // EEXIST means the connection is already there, which counts as success. With
                    // no feeder remembered, made stays 0 and the message says it could not be
                    // connected.
                    if (rc == 0 || rc == EEXIST) ++made;
                }
                std::fprintf(stderr, "%stimerhost: output port %s is back%s\n", Break(), outputs_[i].c_str(),
                             made ? "; connected again" : ", but could not be connected again");
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
#endif
}

void JackWatch::SayGone() {
    // The exchange lets one caller print, whichever of the thread and Stop comes first.
    if (server_ && gone_.load() && !said_.exchange(true))
        std::fprintf(stderr, "%stimerhost: the JACK server went away\n", Break());
}

void JackWatch::Stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    // Run may leave its loop on running_ before it sees gone_; this call, after the join, still
    // reports the loss.
    SayGone();
#if defined(TIMERHOST_HAVE_JACK)
    if (client_) jack_client_close(static_cast<jack_client_t*>(client_));
#endif
    client_ = nullptr;
}

}  // namespace timerhost
