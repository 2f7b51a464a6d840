// One wrapper plug-in as a host made it: the wrapped chain playing in a
// live chain (a supervised bridge, synchronous, with the dry fallback aligned
// by latency), the host's ports, and what a run needs. Its life follows
// LV2's calls: made by openInstance (instantiate), served by runInstance
// (run, the host's audio thread), its state saved and restored through the
// bridge, closed by closeInstance (cleanup).
#pragma once

#include "client/live_chain.h"
#include "client/private_folder.h"
#include "wrap/host_features.h"
#include "wrap/port_layout.h"
#include "wrap/reblock.h"
#include "wrap/wrap_description.h"

#include <lv2/atom/atom.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::wrap {

// A wrapped bundle as its library knows it: read once, when the host opens
// the library for that bundle.
struct WrappedBundle {
    std::string folder;  // with a trailing separator
    WrapDescription description;
};

// The wrapped bundle in `folder`: its wrap.json read; nothing, with the
// reason, when it is not one tarvo_wrap made.
std::unique_ptr<WrappedBundle> readWrappedBundle(const std::string& folder, std::string& error);

struct WrapInstance {
    const WrappedBundle* bundle = nullptr;
    PortLayout layout;
    double sampleRate = 0.0;
    HostFeatures host;
    BlockPlan plan;
    LV2_URID midiEvent = 0;  // 0: no map, no MIDI

    // The host's ports (null until connected).
    const float* inLeft = nullptr;
    const float* inRight = nullptr;
    const LV2_Atom_Sequence* midiIn = nullptr;
    float* outLeft = nullptr;
    float* outRight = nullptr;
    float* latency = nullptr;
    const float* enabled = nullptr;
    const float* freeWheeling = nullptr;
    std::vector<const float*> controls;
    std::vector<float*> shown;

    // The audio thread's own.
    std::vector<float> lastValues;  // each control as last sent (plain), or as the chain loaded
    std::vector<float> shownNormalised;  // each control's value now as last told (NaN: none yet)
    std::vector<float> shownPlain;       // the same, in the plug-in's units
    std::vector<float> silence;     // an instrument's input
    Reblocker reblocker;
    bool freewheelSent = false;
    bool bypassSent = false;
    bool threadLooked = false;      // whether the host's run thread was looked at yet
    bool offline = false;           // a host of files: no block length told, and no real-time thread
    std::uint32_t callRoom = 0;     // changes and events the chain's next call still takes
    // MIDI events a full call could not take, sent first in the next one (a
    // note-off is never lost to a crowded block).
    struct HeldEvent {
        std::uint8_t bytes[3] = {0, 0, 0};
        std::uint32_t size = 0;
    };
    std::vector<HeldEvent> held;    // made once, at most heldEventCapacity
    std::size_t heldCount = 0;

    // The chain and what it was opened with; the private folder holds a
    // restored job and the state being saved (declared first, it goes last).
    client::PrivateFolder privateFolder;
    client::LiveOptions options;
    client::LiveChainHandle chain;
    std::uint32_t restores = 0;
};

// instantiate: the chain's bridge starts in the background. Null, with one
// line on standard error, when the host's rate or features do not do, or
// the bridge cannot be found.
std::unique_ptr<WrapInstance> openInstance(const WrappedBundle& bundle, double sampleRate,
                                           const LV2_Feature* const* features);

void connectInstancePort(WrapInstance& instance, std::uint32_t port, void* data);

// activate: waits (bounded) until the bridge serves or has failed, and
// starts the run from silence.
void activateInstance(WrapInstance& instance);

// run: real-time safe (no allocation, lock, log or wait past the chain's
// deadline, unless the host free-wheels).
void runInstance(WrapInstance& instance, std::uint32_t frames);

// The state as the chain plays now: the job with every plug-in's state.
// Empty (with `error`) only when no bridge serves and the job cannot be read.
std::string savedJob(WrapInstance& instance, std::string& error);

// Plays the plug-ins' states of a saved job from now on: they are taken
// into the bundle's own job (its plug-ins and paths, never a state's: a
// session file cannot make the wrapper load something else), and a fresh
// bridge is started with it, waited for (bounded). False, with `error`,
// when the state is not one of this chain's, or no bridge serves with it:
// the chain before plays on.
bool restoreJob(WrapInstance& instance, const std::string& savedText, std::string& error);

// cleanup: the bridge is stopped (bounded) and the private folder removed.
void closeInstance(std::unique_ptr<WrapInstance> instance);

}  // namespace tarvo::wrap
