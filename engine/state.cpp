/*
 * Defines the engine's global state, which a reset rebuilds in place because its atomics cannot be
 * assigned.
 */
#include "engine/state.h"

#include <memory>

namespace timer {

constinit EngineState g;

void ResetEngineState() noexcept {
    std::destroy_at(&g);
    std::construct_at(&g);
}

void DeriveFlagsFromPlayFlags(bool alsoThru) noexcept {
    // Read once, so all flags derive from one value.
    const uint16_t f = g.PlayFlags;
    g.ExternalSync = (f & kFlagExternalSync) ? 1u : 0u;
    g.MetronomeOn = (f & (kFlagAccent | kFlagBeatClicks)) ? 1u : 0u;
    if (alsoThru) g.ThruEnabled = (f & kFlagThru) ? 1u : 0u;
}

}  // namespace timer
