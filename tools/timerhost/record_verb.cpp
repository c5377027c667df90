// timerhost record: MIDI input into a Standard MIDI File.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "host_window.h"
#include "recorder.h"
#include "verb_support.h"
#include "verbs.h"

namespace timerhost {

// Turns the record verb's arguments into a RecordConfig, runs one take and reports it; when a file
// to play along with is given, RunOverdub takes over before any checks. The cheap checks on meter,
// tempo and output path come first, then the outputs, the session and the inputs are opened in
// that order. Record blocks until the take ends and writes the file itself, so what follows it is
// only closing down and choosing the exit code.
int RunRecord(const RecordArgs& a, const OutputOptions& o) {
    if (!a.play.empty()) return RunOverdub(a, o);
    std::string error;
    RecordConfig rc;
    const size_t slash = a.meter.find('/');
    try {
        if (slash == std::string::npos) throw std::invalid_argument(a.meter);
        const int num = std::stoi(a.meter.substr(0, slash));
        const int den = std::stoi(a.meter.substr(slash + 1));
        // Finds the power of two the engine and the file use for the denominator: 6/8 gives power
        // 3, while 6/12 stops at 16 and is refused. The largest denominator accepted is 64.
        int power = 0;
        while ((1 << power) < den && power < 6) ++power;
        if (num < 1 || num > 32 || (1 << power) != den) throw std::invalid_argument(a.meter);
        rc.meter = Meter{uint8_t(num), uint8_t(power)};
    } catch (const std::exception&) {
        return Fail("bad meter '" + a.meter + "' (give it like 4/4 or 6/8)");
    }
    if (a.bpm < 10 || a.bpm > 400) return Fail("the tempo must be from 10 to 400 beats per minute");
    // Microseconds per quarter note: 120 beats per minute gives 500000.
    rc.tempo = static_cast<uint32_t>(std::llround(60e6 / a.bpm));
    rc.metronome = a.metronome;
    rc.thru = a.thru;
    // -1 follows no master; "clock" locks to the received clock, and any other non-empty value
    // steps once per clock.
    rc.sync = a.sync.empty() ? -1 : a.sync == "clock" ? 1 : 0;
    rc.countInBars = a.countIn;
    rc.pickup = !a.noPickup;
    rc.lengthSeconds = a.length;
    rc.path = a.file;
    // Fail on a bad path before the take, not after it.
    if (!CanWrite(a.file)) return Fail(a.file + ": cannot be written");
    InstallInterruptHandler();
    Outputs outputs;
    if (!PrepareJack(o, &outputs, &error)) return Fail(error);
    HostSession session;
    if (!session.Open(&error)) return Fail(error);
    std::vector<int> inputs;
    std::vector<std::string> names;
    if (!CheckInputs(a.inputs, &inputs, &names, &error)) return Fail(error);
    for (int i : inputs) {
        rc.inputs.push_back(uint32_t(i));
        rc.inputNames.push_back(size_t(i) < names.size() ? names[size_t(i)] : "input " + std::to_string(i));
    }
    const bool sound = a.metronome || a.thru || a.countIn > 0;
    if (!SetUpOutputs(o, sound, &outputs, &error) || !ChoosePorts(o, sound, &outputs, &error))
        return Fail(error);
    WatchOutputs(&outputs, true);
    rc.ports = outputs.ports;
    if (!rc.ports.empty()) {
        // Clicks on the first port that was chosen.
        auto it = std::find(rc.ports.begin(), rc.ports.end(), outputs.clickPort);
        // Record sends the click commands to the front port, so the click port moves there and the
        // others keep their order: 1, 2, 3 with clicks on 3 becomes 3, 1, 2.
        if (it != rc.ports.end()) std::rotate(rc.ports.begin(), it, it + 1);
    }

    const bool terminal = isatty(STDOUT_FILENO) != 0;
    Display display(stdout, terminal, a.quiet);
    std::string from;
    for (const std::string& n : rc.inputNames) from += (from.empty() ? "" : ", ") + n;
    std::printf("recording from %s into %s%s; Ctrl-C ends the take\n", from.c_str(), a.file.c_str(),
                rc.ports.empty() ? "" : (", sound on port " + PortList(rc.ports)).c_str());
    std::fflush(stdout);
    RecordResult result;
    const bool ok = Record(session, rc, display, &result, &error);
    session.Shutdown();
    std::string finishError;
    // Outputs are finished even after a failed take, whose own error is then reported first.
    const bool finished = FinishOutputs(outputs, 0.5, &finishError);
    if (!ok) return Fail(error);
    if (!finished) return Fail(finishError);
    std::printf("recorded %zu events (%zu notes), %.1f s, into %s\n", result.events, result.notes,
                result.seconds, a.file.c_str());
    if (result.lost) std::printf("warning: the record buffer overflowed; some input was lost\n");
    // An interrupted take has still been written; only the exit code differs.
    return result.interrupted ? InterruptedExitCode() : 0;
}

}  // namespace timerhost
