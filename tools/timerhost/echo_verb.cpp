// timerhost echo: MIDI input played on output ports as it comes.
#include <cstdio>

#include "echo.h"
#include "host_window.h"
#include "verb_support.h"
#include "verbs.h"

namespace timerhost {

int RunEcho(const EchoArgs& a, const OutputOptions& o) {
    std::string error;
    // Echo ends by polling Interrupted(), so the handler is installed before anything else is set
    // up.
    InstallInterruptHandler();
    Outputs outputs;
    if (!PrepareJack(o, &outputs, &error)) return Fail(error);
    HostSession session;
    if (!session.Open(&error)) return Fail(error);
    std::vector<int> inputs;
    std::vector<std::string> names;
    if (!CheckInputs(a.inputs, &inputs, &names, &error)) return Fail(error);
    if (!SetUpOutputs(o, true, &outputs, &error) || !ChoosePorts(o, true, &outputs, &error))
        return Fail(error);
    WatchOutputs(&outputs, true);
    EchoConfig ec;
    for (int i : inputs) ec.inputs.push_back(uint32_t(i));
    ec.ports = outputs.ports;
    ec.lengthSeconds = a.length;
    // An input whose number lies beyond the list of names is shown by number, as "input 7".
    std::string from;
    for (int i : inputs)
        from += (from.empty() ? "" : ", ") +
                (size_t(i) < names.size() ? names[size_t(i)] : "input " + std::to_string(i));
    std::printf("echoing %s to port %s; Ctrl-C stops\n", from.c_str(), PortList(ec.ports).c_str());
    // Echo may run until Ctrl-C, and a redirected stdout would hold the line back that long.
    std::fflush(stdout);
    Display display(stdout, false, true);
    double seconds = 0;
    // The result is only kept here: the session is shut down and the outputs finished even when
    // Echo fails.
    const bool ok = Echo(session, ec, display, &seconds, &error);
    session.Shutdown();
    std::string finishError;
    // A separate string keeps this step from overwriting Echo's message, which is reported first.
    const bool finished = FinishOutputs(outputs, 0.5, &finishError);
    if (!ok) return Fail(error);
    if (!finished) return Fail(finishError);
    std::printf("echoed for %.1f s\n", seconds);
    return InterruptedExitCode();
}

}  // namespace timerhost
