// The JACK server goes away under open devices and another one comes up:
// handles of the old server fail with MMSYSERR_NODRIVER and still close;
// the library finds the new server and its mapper port by itself.  This
// program runs servers of its own (fresh names, stopped with SIGTERM).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "jack_peer.h"
#include "platform/posix/internal.h"

// Takes the library's MIDI calls through the life of two JACK servers, one after the other. Each
// block in main owns a Server, whose constructor starts a process and whose destructor ends it,
// and JACK_DEFAULT_SERVER is pointed at that server before any client opens. Handles opened in the
// first block are used again after the server is stopped; the mapper variable then serves for a
// new handle in the second. Failed checks are only counted, and the count decides the exit status.
extern char** environ;

namespace {

namespace pm = timer::posix;
using jackpeer::WaitUntil;

struct Server {
    std::string name;
    pid_t pid = -1;

    explicit Server(const std::string& n) : name(n) {
        const char* argv[] = {"jackd", "-R",    "-n", name.c_str(), "-d",   "dummy",
                              "-r",    "48000", "-p", "128",        nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawnp returns an error number and may leave pid undefined on failure, so pid goes
        // back to -1 and Stop() has nothing to signal.
        if (posix_spawnp(&pid, "jackd", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // grep needs -x to match the whole line: "not running" contains "running" too. The
        // pipeline's status is grep's, so 0 means the server is up.
        const std::string wait = "jack_wait -s '" + name + "' -c 2>/dev/null | grep -qx running";
        WaitUntil([&] { return std::system(wait.c_str()) == 0; }, 5000);
    }
    void Stop() {
        // kill() with 0 or -1 would signal a whole group of processes, not one server. The guard
        // also makes the destructor harmless after an explicit Stop().
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        // Reaps the child and blocks until it has really exited, so the server process is gone
        // when Stop() returns.
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Server() { Stop(); }
};

int failures = 0;
void Expect(bool ok, const char* what) {
    if (!ok) {
        printf("FAIL: %s\n", what);
        ++failures;
    }
}

int OutputNumber(const std::string& port) {
    const uint32_t n = pm::MidiOutGetNumDevs();
    for (uint32_t i = 0; i < n; ++i) {
        MIDIOUTCAPSA caps;
        // szPname holds 31 characters and a terminator, so the full port name is cut the same way
        // before comparing.
        if (pm::MidiOutGetDevCaps(i, &caps, sizeof caps) == 0 && port.substr(0, 31) == caps.szPname)
            return int(i);
    }
    return -1;
}

}  // namespace

int main() {
    const std::string base = "timer-loss-" + std::to_string(getpid());
    uintptr_t mapper = 0, device = 0, input = 0;
    {
        Server first(base + "-a");
        setenv("JACK_DEFAULT_SERVER", first.name.c_str(), 1);
        // Keeps libjack from starting a server by itself, which would spoil the checks made while
        // none should run.
        setenv("JACK_NO_START_SERVER", "1", 1);
        // Held by pointer so that it can be closed in the middle of the block. Its input port
        // appears to the library as an output device, its output port as an input device.
        auto peer = std::make_unique<jackpeer::Peer>("loss-peer");
        const std::string in = peer->AddInput("in");
        peer->AddOutput("out");
        peer->Activate();
        Expect(pm::MidiOutOpen(&mapper, MIDI_MAPPER, 0, 0, 0) == 0, "open the mapper");
        Expect(WaitUntil([&] { return OutputNumber(in) >= 0; }, 3000), "the peer's port is a device");
        Expect(pm::MidiOutOpen(&device, uint32_t(OutputNumber(in)), 0, 0, 0) == 0, "open the device");
        Expect(pm::MidiInGetNumDevs() == 1 && pm::MidiInOpen(&input, 0, nullptr, 0, 0) == 0,
               "open the input");
        Expect(pm::MidiInStart(input) == 0, "start the input");
        Expect(pm::MidiOutShortMsg(device, 0x403C90) == 0, "send while the server runs");

        first.Stop();
        // Polled, since the library may notice the loss only some time after the process has
        // ended.
        Expect(WaitUntil([&] { return pm::MidiOutShortMsg(device, 0x403C90) == MMSYSERR_NODRIVER; }, 3000),
               "sends fail with NODRIVER once the server is gone");
        Expect(pm::MidiOutShortMsg(mapper, 0x403C90) == MMSYSERR_NODRIVER, "mapper sends fail too");
        Expect(pm::MidiOutReset(device) == MMSYSERR_NODRIVER, "reset fails with NODRIVER");
        // Close the test's own client of the dead server before the library
        // probes for a new one: with libjack 1.9.21 a failed jack_client_open
        // makes closing another client of a dead server crash (seen without
        // the library too).
        peer.reset();
        Expect(pm::MidiOutGetNumDevs() == 0, "no devices without a server");
        // Starts at 1 so that the zero checked below must have been written by the failed open.
        uintptr_t h = 1;
        Expect(pm::MidiOutOpen(&h, MIDI_MAPPER, 0, 0, 0) == MMSYSERR_NODRIVER && h == 0,
               "no mapper without a server");
        Expect(pm::MidiInStop(input) == 0 && pm::MidiInClose(input) == 0, "the input still closes");
        Expect(pm::MidiOutClose(device) == 0 && pm::MidiOutClose(mapper) == 0, "the outputs still close");
        Expect(pm::MidiOutClose(device) == MMSYSERR_INVALHANDLE, "and are gone");
    }
    {
        Server second(base + "-b");
        setenv("JACK_DEFAULT_SERVER", second.name.c_str(), 1);
        Expect(WaitUntil([&] { return pm::MidiOutOpen(&mapper, MIDI_MAPPER, 0, 0, 0) == 0; }, 4000),
               "the mapper opens on the new server");
        // Declared after the server, so it is destroyed first and closes its client while the
        // server still runs.
        jackpeer::Peer synth("loss-synth");
        const std::string in = synth.AddInput("in");
        synth.Activate();
        Expect(jack_connect(synth.client(), "TIMER:TIMER", in.c_str()) == 0,
               "TIMER:TIMER is on the new server");
        Expect(pm::MidiOutShortMsg(mapper, 0x403C90) == 0, "send on the new server");
        Expect(WaitUntil([&] { return synth.ReceivedCount() == 1; }, 2000), "and it arrives");
        Expect(pm::MidiOutClose(mapper) == 0, "close");
    }
    if (failures) return 1;
    printf("ok\n");
    return 0;
}
