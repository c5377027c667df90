/*
 * Shows the playing position either as one line redrawn in place or, without a terminal, as a
 * printed line per bar. The in-place line has no newline, so a flag remembers that it is open, and
 * ordinary text closes it before printing. Quiet mode silences the position but not ordinary
 * lines.
 */
#include "display.h"

#include <algorithm>
#include <cmath>

#include "host_window.h"

namespace timerhost {

Display::Display(FILE* out, bool terminal, bool quiet) : out_(out), terminal_(terminal), quiet_(quiet) {}

std::string Display::Clock(double seconds) {
    if (seconds < 0) seconds = 0;
    // Rounding to tenths before splitting carries into the minutes: 59.96 s becomes 600 tenths,
    // "1:00.0" and not "0:60.0".
    const int tenths = int(std::floor(seconds * 10 + 0.5));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d:%02d.%d", tenths / 600, (tenths / 10) % 60, tenths % 10);
    return buf;
}

void Display::Position(const SongPosition& p, double totalSeconds, double progress, bool force) {
    if (quiet_) return;
    // Keeps `filled` within 0 to 30; beyond that the size_t cast of the remaining width would
    // wrap.
    progress = std::clamp(progress, 0.0, 1.0);
    char where[48];
    if (p.countInBar > 0) {
        std::snprintf(where, sizeof where, "count-in %lld", static_cast<long long>(p.countInBar));
    } else {
        std::snprintf(where, sizeof where, "bar %4lld:%lld", static_cast<long long>(p.bar.bar),
                      static_cast<long long>(p.bar.beat));
    }
    if (terminal_) {
        const double now = NowMs();
        if (now - lastDrawMs_ < 40 && !force) return;
        lastDrawMs_ = now;
        constexpr int kWidth = 30;
        const int filled = int(progress * kWidth + 0.5);
        std::string bar(size_t(filled), '#');
        bar.append(size_t(kWidth - filled), '-');
        if (totalSeconds > 0) {
            // The carriage return goes back to the line's start, and the escape sequence erases
            // what a longer earlier text left behind.
            std::fprintf(out_, "\r  %-14s %s / %s  [%s] %3d%%\x1b[K", where, Clock(p.fileSeconds).c_str(),
                         Clock(totalSeconds).c_str(), bar.c_str(), int(progress * 100 + 0.5));
        } else {
            std::fprintf(out_, "\r  %-14s %s\x1b[K", where, Clock(p.fileSeconds).c_str());
        }
        std::fflush(out_);
        dirty_ = true;
        return;
    }
    // A plain line when a new bar (or count-in bar) begins.
    if (p.countInBar > 0 ? p.countInBar == lastCountIn_ : p.bar.bar == lastBar_) return;
    lastCountIn_ = p.countInBar;
    // The count-in clears the remembered bar, so the first real bar prints even if it has the
    // number printed last.
    lastBar_ = p.countInBar > 0 ? INT64_MIN : p.bar.bar;
    if (totalSeconds > 0) {
        std::fprintf(out_, "  %-14s %s / %s  %3d%%\n", where, Clock(p.fileSeconds).c_str(),
                     Clock(totalSeconds).c_str(), int(progress * 100 + 0.5));
    } else {
        std::fprintf(out_, "  %-14s %s\n", where, Clock(p.fileSeconds).c_str());
    }
    std::fflush(out_);
}

void Display::Line(const std::string& text) {
    Finish();
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

void Display::Finish() {
    if (dirty_) {
        std::fprintf(out_, "\n");
        std::fflush(out_);
        dirty_ = false;
    }
}

}  // namespace timerhost
