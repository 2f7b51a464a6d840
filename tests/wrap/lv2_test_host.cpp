/*
 * Drives one LV2 plug-in through lilv, from finding it by URI to rendering sound and saving its
 * state. openHost builds the feature list, instantiates the plug-in and connects its control and
 * atom ports; activateHost has to follow before renderThrough runs it, and closeHost takes
 * everything down in reverse. Control values, the port index of a symbol and the event sequence
 * live in Lv2TestHost, and the plug-in reads and writes those buffers directly through the
 * connected pointers. The URI table serves the plug-in, lilv's state functions and the host's own
 * event writing, so an id means the same to all three.
 */
#include "lv2_test_host.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace tarvo::testing_support {

// The URIs the host maps, both ways, and the features it hands over.
struct UridMap {
    // A plug-in may map URIs from a thread of its own while the host does so too, hence a lock
    // around reading and growing the table.
    std::mutex lock;
    std::vector<std::string> uris;  // URID n is uris[n - 1]
    LV2_URID_Map map{};
    LV2_URID_Unmap unmap{};
    // The options hand the plug-in pointers to these numbers, not copies, so they live here beside
    // the option list and last as long as the host.
    std::int32_t lengths[3] = {0, 0, 0};  // nominal, min, max
    std::vector<LV2_Options_Option> options;
    LV2_Feature mapFeature{}, unmapFeature{}, optionsFeature{}, fixedFeature{};
    // Pointers to the feature members above, ended by a null as LV2 requires; openHost fills it in
    // one go before instantiating.
    std::vector<const LV2_Feature*> features;

    // Looks the URI up and appends it if it is new, so the same URI keeps its id for the host's
    // whole life. Ids start at 1 because LV2 keeps 0 for "no URID": the first URI mapped gets 1,
    // the second 2, and asking for the first again gives 1.
    LV2_URID idOf(const char* uri)
    {
        const std::lock_guard<std::mutex> guard(lock);
        for (std::size_t i = 0; i < uris.size(); ++i)
            if (uris[i] == uri)
                return static_cast<LV2_URID>(i + 1);
        uris.emplace_back(uri);
        return static_cast<LV2_URID>(uris.size());
    }
};

namespace {

LV2_URID mapUri(LV2_URID_Map_Handle handle, const char* uri)
{
    return static_cast<UridMap*>(handle)->idOf(uri);
}

const char* unmapUri(LV2_URID_Unmap_Handle handle, LV2_URID urid)
{
    auto* urids = static_cast<UridMap*>(handle);
    const std::lock_guard<std::mutex> guard(urids->lock);
    // With three URIs mapped, ids 1 to 3 give a string; 0 and 4 give null instead of an index
    // outside the vector.
    return urid >= 1 && urid <= urids->uris.size() ? urids->uris[urid - 1].c_str() : nullptr;
}

constexpr std::size_t sequenceBytes = 65536;

// The control ports at their defaults and the MIDI input's sequence, all
// connected (audio ports are connected for each run).
void connectPorts(Lv2TestHost& host)
{
    const std::uint32_t count = lilv_plugin_get_num_ports(host.plugin);
    std::vector<float> minimum(count), maximum(count), defaults(count);
    lilv_plugin_get_port_ranges_float(host.plugin, minimum.data(), maximum.data(), defaults.data());
    // Sized once, before any port is connected: the plug-in keeps the addresses of these floats,
    // and a later resize could move them away from under it.
    host.controls.assign(count, 0.0f);
    host.sequence.assign(sequenceBytes, 0);
    LilvNode* controlClass = lilv_new_uri(host.world, LV2_CORE__ControlPort);
    LilvNode* atomClass = lilv_new_uri(host.world, LV2_ATOM__AtomPort);
    for (std::uint32_t i = 0; i < count; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(host.plugin, i);
        // Audio ports are entered too, which is how renderThrough finds in_l or out_r by symbol.
        host.ports[lilv_node_as_string(lilv_port_get_symbol(host.plugin, port))] = i;
        // Control outputs pass this test as well as inputs, so the latency port writes its value
        // into controls, where control() can read it.
        if (lilv_port_is_a(host.plugin, port, controlClass)) {
            // lilv gives NaN for a port that states no default; such a port starts at 0.
            host.controls[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
            lilv_instance_connect_port(host.instance, i, &host.controls[i]);
        } else if (lilv_port_is_a(host.plugin, port, atomClass)) {
            lilv_instance_connect_port(host.instance, i, host.sequence.data());
        }
    }
    lilv_node_free(atomClass);
    lilv_node_free(controlClass);
}

// The MIDI of frames [from, from + frames) as the run's sequence.
void fillSequence(Lv2TestHost& host, const std::vector<MidiAt>& midi, std::uint64_t from, std::uint32_t frames)
{
    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(host.sequence.data());
    sequence->atom.type = host.urids->idOf(LV2_ATOM__Sequence);
    // An atom's size leaves out its own header, so a sequence without events still counts the 8
    // bytes of its body (unit and pad).
    sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
    // Unit 0 means that the events' times are in frames.
    sequence->body.unit = 0;
    sequence->body.pad = 0;
    const LV2_URID midiEvent = host.urids->idOf(LV2_MIDI__MidiEvent);
    // Events are written in the order they are given, and LV2 wants a sequence in time order, so
    // the caller's list must be sorted by frame.
    for (const MidiAt& event : midi) {
        // The window is half open: for a run of 256 frames from 256, an event at 512 is left to
        // the next run, so none is sent twice.
        if (event.frame < from || event.frame >= from + frames)
            continue;
        const std::uint32_t size = static_cast<std::uint32_t>(sizeof(LV2_Atom_Event) + event.bytes.size());
        // LV2 events begin at multiples of 8 bytes. A 3-byte note makes an event of 16 + 3 = 19
        // bytes; put at offset 8 of an empty sequence, it brings the size to 27, and the next
        // event goes to 32.
        auto* at = reinterpret_cast<LV2_Atom_Event*>(reinterpret_cast<std::uint8_t*>(&sequence->body) +
                                                     lv2_atom_pad_size(sequence->atom.size));
        // A plug-in counts from the start of its run: an event at stream frame 300 in a run from
        // 256 is sent at 44.
        at->time.frames = static_cast<std::int64_t>(event.frame - from);
        at->body.type = midiEvent;
        at->body.size = static_cast<std::uint32_t>(event.bytes.size());
        std::memcpy(at + 1, event.bytes.data(), event.bytes.size());
        // The padding before this event is counted, but none after it, so the size ends at the
        // last event's last byte.
        sequence->atom.size = lv2_atom_pad_size(sequence->atom.size) + size;
    }
}

// lilv asks this for port values while it saves a state. The answer points into controls, so no
// copy is made here; an unknown symbol gets size 0 and null.
const void* portValue(const char* symbol, void* data, std::uint32_t* size, std::uint32_t* type)
{
    auto* host = static_cast<Lv2TestHost*>(data);
    const auto port = host->ports.find(symbol);
    if (port == host->ports.end()) {
        *size = 0;
        return nullptr;
    }
    *size = sizeof(float);
    *type = host->urids->idOf(LV2_ATOM__Float);
    return &host->controls[port->second];
}

// The counterpart of portValue when a state is restored. A value goes in only if the symbol is
// known and it is one float; anything else is passed over without an error.
void setPortValue(const char* symbol, void* data, const void* value, std::uint32_t size, std::uint32_t type)
{
    auto* host = static_cast<Lv2TestHost*>(data);
    const auto port = host->ports.find(symbol);
    if (port != host->ports.end() && size == sizeof(float) && type == host->urids->idOf(LV2_ATOM__Float))
        std::memcpy(&host->controls[port->second], value, sizeof(float));
}

}  // namespace

// Defined here and not in the header because the unique_ptr member needs the complete UridMap,
// which the header only declares.
Lv2TestHost::Lv2TestHost() = default;

// A test may have closed the host already; closeHost then finds null pointers and does nothing.
// The members go after this body, so the instance is freed before the URI table and features it
// was given.
Lv2TestHost::~Lv2TestHost()
{
    closeHost(*this);
}

// On false, host may hold a world and a plug-in but no instance; its destructor frees what is
// there.
bool openHost(Lv2TestHost& host, const std::string& uri, const HostOffer& offer, std::string& error)
{
    host.world = lilv_world_new();
    lilv_world_load_all(host.world);
    LilvNode* name = lilv_new_uri(host.world, uri.c_str());
    // The plug-in belongs to the world and is not freed on its own; the name node is ours and is.
    host.plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(host.world), name);
    lilv_node_free(name);
    if (host.plugin == nullptr) {
        error = "no plug-in " + uri + " in LV2_PATH";
        return false;
    }
    host.urids = std::make_unique<UridMap>();
    UridMap& urids = *host.urids;
    urids.map = {&urids, mapUri};
    urids.unmap = {&urids, unmapUri};
    urids.mapFeature = {LV2_URID__map, &urids.map};
    urids.unmapFeature = {LV2_URID__unmap, &urids.unmap};
    urids.fixedFeature = {LV2_BUF_SIZE__fixedBlockLength, nullptr};
    // Option keys and types are themselves URIDs, so without the map no block length is told
    // either, whatever the offer says.
    if (offer.map) {
        urids.features.push_back(&urids.mapFeature);
        urids.features.push_back(&urids.unmapFeature);
        const std::pair<const char*, std::uint32_t> lengths[3] = {
            {LV2_BUF_SIZE_PREFIX "nominalBlockLength", offer.nominalLength},
            {LV2_BUF_SIZE__minBlockLength, offer.minLength},
            {LV2_BUF_SIZE__maxBlockLength, offer.maxLength}};
        // A length of 0 is left out of the options: an offer with only maxLength set gives one
        // entry and the terminator.
        for (int k = 0; k < 3; ++k) {
            if (lengths[k].second == 0)
                continue;
            urids.lengths[k] = static_cast<std::int32_t>(lengths[k].second);
            urids.options.push_back({LV2_OPTIONS_INSTANCE, 0, urids.idOf(lengths[k].first), sizeof(std::int32_t),
                                     urids.idOf(LV2_ATOM__Int), &urids.lengths[k]});
        }
        if (!urids.options.empty()) {
            // The zeroed entry ends the list for the plug-in. It has to go in before data() is
            // taken below, since push_back may move the array.
            urids.options.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});
            urids.optionsFeature = {LV2_OPTIONS__options, urids.options.data()};
            urids.features.push_back(&urids.optionsFeature);
        }
    }
    if (offer.fixedLength)
        urids.features.push_back(&urids.fixedFeature);
    urids.features.push_back(nullptr);
    host.instance = lilv_plugin_instantiate(host.plugin, offer.sampleRate, urids.features.data());
    if (host.instance == nullptr) {
        error = "the plug-in " + uri + " did not instantiate";
        return false;
    }
    connectPorts(host);
    return true;
}

// The flag lets closeHost deactivate only an instance that was activated.
void activateHost(Lv2TestHost& host)
{
    lilv_instance_activate(host.instance);
    host.active = true;
}

// An unknown symbol throws std::out_of_range, so a misspelt port ends the test instead of reading
// another port's value.
float control(const Lv2TestHost& host, const std::string& symbol)
{
    return host.controls.at(host.ports.at(symbol));
}

// Writes the float the port is connected to; the plug-in sees it on its next run.
void setControl(Lv2TestHost& host, const std::string& symbol, float value)
{
    host.controls.at(host.ports.at(symbol)) = value;
}

// Needs an activated host, right as long as left, and runLengths with at least one length above 0,
// since the loop moves on by the lengths it takes from there.
Rendered renderThrough(Lv2TestHost& host, const std::vector<float>& left, const std::vector<float>& right,
                       const std::vector<std::uint32_t>& runLengths, const std::vector<ControlAt>& moves,
                       const std::vector<MidiAt>& midi)
{
    Rendered out;
    out.left.assign(left.size(), 0.0f);
    out.right.assign(left.size(), 0.0f);
    const auto portOf = [&](const char* symbol) {
        const auto port = host.ports.find(symbol);
        return port == host.ports.end() ? -1 : static_cast<int>(port->second);
    };
    // An instrument has no in_l and gets -1, which skips the input connections below; the two
    // outputs are taken to exist.
    const int inLeft = portOf("in_l"), inRight = portOf("in_r"), outLeft = portOf("out_l"), outRight = portOf("out_r");
    std::vector<float> inL, inR, outL, outR;
    std::uint64_t done = 0;
    std::size_t run = 0;
    while (done < left.size()) {
        // For 220 frames and runLengths {100, 50} the runs are 100, 50 and 70: the list starts
        // over, and the last run is cut to what is left.
        std::uint64_t length = std::min<std::uint64_t>(runLengths[run++ % runLengths.size()], left.size() - done);
        // A move takes effect at the start of a run, so a run that would pass over one ends there.
        // With those lengths and a move at 120, the second run shrinks from 50 to 20 frames and
        // the move is set before the third.
        for (const ControlAt& move : moves) {
            if (move.frame == done)
                setControl(host, move.symbol, move.value);
            else if (move.frame > done && move.frame < done + length)
                length = move.frame - done;  // the run is cut where a control moves
        }
        const auto frames = static_cast<std::uint32_t>(length);
        inL.assign(left.begin() + static_cast<std::ptrdiff_t>(done), left.begin() + static_cast<std::ptrdiff_t>(done + frames));
        inR.assign(right.begin() + static_cast<std::ptrdiff_t>(done), right.begin() + static_cast<std::ptrdiff_t>(done + frames));
        outL.assign(frames, 0.0f);
        outR.assign(frames, 0.0f);
        // The buffers are refilled for each run and may have moved, so the audio ports are
        // connected again before every lilv_instance_run.
        if (inLeft >= 0) {
            lilv_instance_connect_port(host.instance, static_cast<std::uint32_t>(inLeft), inL.data());
            lilv_instance_connect_port(host.instance, static_cast<std::uint32_t>(inRight), inR.data());
        }
        lilv_instance_connect_port(host.instance, static_cast<std::uint32_t>(outLeft), outL.data());
        lilv_instance_connect_port(host.instance, static_cast<std::uint32_t>(outRight), outR.data());
        fillSequence(host, midi, done, frames);
        lilv_instance_run(host.instance, frames);
        std::copy(outL.begin(), outL.end(), out.left.begin() + static_cast<std::ptrdiff_t>(done));
        std::copy(outR.begin(), outR.end(), out.right.begin() + static_cast<std::ptrdiff_t>(done));
        // Throws if the plug-in has no port with the symbol latency. Cut runs add an entry too, so
        // there can be more entries than whole run lengths.
        out.latencyAfterRuns.push_back(control(host, "latency"));
        done += frames;
    }
    return out;
}

// Gives an empty string if lilv makes no state or no text. The port values come through portValue,
// so they are those in controls now.
std::string saveHostState(Lv2TestHost& host)
{
    LilvState* state = lilv_state_new_from_instance(host.plugin, host.instance, &host.urids->map, nullptr, nullptr,
                                                    nullptr, nullptr, portValue, &host, LV2_STATE_IS_POD, nullptr);
    if (state == nullptr)
        return {};
    char* text = lilv_state_to_string(host.world, &host.urids->map, &host.urids->unmap, state, "urn:tarvo:test:state",
                                      nullptr);
    std::string saved = text != nullptr ? text : "";
    lilv_free(text);
    lilv_state_free(state);
    return saved;
}

// True says that the text could be read as a state, not that each value found its port.
bool restoreHostState(Lv2TestHost& host, const std::string& saved, bool withPorts)
{
    LilvState* state = lilv_state_new_from_string(host.world, &host.urids->map, saved.c_str());
    if (state == nullptr)
        return false;
    // Without a setter lilv leaves the ports alone and hands over just the plug-in's own state.
    lilv_state_restore(state, host.instance, withPorts ? setPortValue : nullptr, &host, 0, nullptr);
    lilv_state_free(state);
    return true;
}

// The instance goes before the world that its plug-in description belongs to. Pointers are nulled
// and the flag cleared, so a second call changes nothing.
void closeHost(Lv2TestHost& host)
{
    if (host.instance != nullptr) {
        if (host.active)
            lilv_instance_deactivate(host.instance);
        lilv_instance_free(host.instance);
        host.instance = nullptr;
    }
    host.active = false;
    if (host.world != nullptr) {
        lilv_world_free(host.world);
        host.world = nullptr;
    }
}

}  // namespace tarvo::testing_support
