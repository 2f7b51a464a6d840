/*
 * Turns MIDI events and parameter envelopes into one list of records, each at a frame. Both adders
 * append to the caller's list, envelope after envelope, so it is in frame order only once
 * orderChanges has run. MIDI is packed locally, while envelopes need a bridge that answers control
 * requests: one to find the parameter, then one for each new value.
 */
#include "client/render_changes.h"

#include "client/control_block.h"
#include "client/detail/session.h"
#include "protocol/midi_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace tarvo::client {

namespace {

std::string envelopeName(const ParameterEnvelope& envelope)
{
    return "the envelope of slot " + std::to_string(envelope.slot) + "'s \"" + envelope.name + "\"";
}

// The shortest text that reads back as the same double, with a point
// whatever the process's locale.
std::string unitsText(double value)
{
    // Ample room: the shortest form of a double takes at most 24 characters.
    char text[64];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

}  // namespace

void addMidiChanges(const std::vector<MidiAtFrame>& midi, std::vector<ChangeAtFrame>& changes)
{
    for (const MidiAtFrame& event : midi) {
        ChangeAtFrame change;
        change.frame = event.frame;
        change.record.slot = midiEventSlot;
        // The whole message travels in the index; the record's value keeps its default.
        change.record.index = packMidi(MidiBytes{{event.bytes[0], event.bytes[1], event.bytes[2]}, event.size});
        changes.push_back(change);
    }
}

// On false, the changes appended before the failure stay in the list.
bool addEnvelopeChanges(Session& session, const std::vector<ParameterEnvelope>& envelopes, std::uint32_t step,
                        std::uint64_t frames, int timeoutMs, std::vector<ChangeAtFrame>& changes, std::string& error)
{
    // A step of 0 would never advance the frame loop below.
    step = std::max<std::uint32_t>(step, 1);
    for (const ParameterEnvelope& envelope : envelopes) {
        if (envelope.values.empty())
            continue;
        const ControlReply found = askBridge(session.control, session.block, ControlRequest::findParameter,
                                             envelope.slot, 0, envelope.name, timeoutMs);
        if (!found.answered || found.status != ControlAnswer::done) {
            error = envelopeName(envelope) + ": " + describeReply(found);
            return false;
        }
        // A plug-in's mapping from its units may be anything (a frequency's
        // is seldom linear): each distinct value is read by the plug-in once.
        std::map<double, float> normalised;
        bool sentAny = false;
        double last = 0.0;
        for (std::uint64_t frame = 0; frame < frames; frame += step) {
            // Past its end an envelope holds its last value. With 3 values, 6 frames and a step of
            // 2, frames 0, 2 and 4 read values 0, 2 and 2, so frame 4 adds no change.
            const double value = envelope.values[std::min<std::uint64_t>(frame, envelope.values.size() - 1)];
            // Without sentAny, an envelope starting at 0.0 would match the initial `last` and lose
            // its first change.
            if (sentAny && value == last)
                continue;
            // Checked before the map lookup, since a NaN key would break the map's ordering. A NaN
            // gets past the comparison above because it equals nothing.
            if (!std::isfinite(value)) {
                error = envelopeName(envelope) + ": a value that is not a number, at frame " + std::to_string(frame);
                return false;
            }
            auto known = normalised.find(value);
            if (known == normalised.end()) {
                const ControlReply read = askBridge(session.control, session.block, ControlRequest::valueForText,
                                                    envelope.slot, found.index, unitsText(value), timeoutMs);
                if (!read.answered || read.status != ControlAnswer::done) {
                    error = envelopeName(envelope) + ": " + unitsText(value) + " at frame " + std::to_string(frame)
                        + ": " + describeReply(read);
                    return false;
                }
                known = normalised.emplace(value, read.value).first;
            }
            ChangeAtFrame change;
            change.frame = frame;
            change.record.slot = envelope.slot;
            change.record.index = found.index;
            change.record.value = known->second;
            changes.push_back(change);
            sentAny = true;
            last = value;
        }
    }
    return true;
}

void orderChanges(std::vector<ChangeAtFrame>& changes)
{
    // Stable, so that records of one frame, such as a note on and its note off, are not swapped.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const ChangeAtFrame& a, const ChangeAtFrame& b) { return a.frame < b.frame; });
}

}  // namespace tarvo::client
