/*
 * Runs the engine and the devices on a simulated clock that is moved here only while the host
 * waits for a message. Begin comes first, then Attach routes the session's waits into Next. Next
 * hands out logged messages and, with none left, steps the clock and lets the synthesizer catch
 * up.
 */
#include "render.h"

#include "timer_sim.h"

namespace timerhost {

namespace {

// Tick: yes.
uint64_t SimulatedNs() noexcept {
    return uint64_t{TimerSimNow()} * 1000000u;
}

}  // namespace

void OfflineRender::Begin() {
    if (begun_) return;
    TimerSimInstall();
    SetDeviceClock(SimulatedNs);
    begun_ = true;
    read_ = 0;
}

void OfflineRender::Attach(HostSession& session, FluidOutput* synth) {
    synth_ = synth;
    session.SetSource([this](HostMessage* msg, int timeoutMs) { return Next(msg, timeoutMs); });
}

void OfflineRender::End() {
    if (!begun_) return;
    begun_ = false;
    synth_ = nullptr;
    SetDeviceClock(nullptr);
    TimerSimUninstall();
}

double OfflineRender::Seconds() const {
    return begun_ ? TimerSimNow() / 1000.0 : 0;
}

bool OfflineRender::Next(HostMessage* msg, int timeoutMs) {
    for (int waited = 0;; ++waited) {
        TimerSimMessage m;
        if (TimerSimMessageAt(read_, &m)) {
            ++read_;
            *msg = HostMessage{m.message, m.wParam, m.lParam, m.time};
            return true;
        }
        // All taken: the log starts afresh, so that it does not grow with
        // the length of the piece.
        if (read_ > 0) {
            TimerSimClearMessages();
            read_ = 0;
        }
        // The timeout counts simulated milliseconds, not real ones; 0 returns without moving the
        // clock.
        if (Interrupted() || waited >= timeoutMs) return false;
        TimerSimAdvance(1);
        if (synth_) synth_->RenderToNow();
    }
}

}  // namespace timerhost
