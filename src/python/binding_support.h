// What the module's bindings share: its exception types and the raising
// of them, where the bridge program is, a job given as a dict or a path,
// audio in and out in the caller's shape, Ctrl-C while a bridge works, and
// the bounds of the arguments every call checks alike.
#pragma once

#include "client/offline_render.h"

#include "protocol/midi_record.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>  // every binding converts the same standard types alike

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::python {

namespace py = pybind11;

// The exception types, created when the module is imported.
extern PyObject* bridgeError;
extern PyObject* bridgeCrashed;
extern PyObject* bridgeTimeout;
extern PyObject* pluginLoadError;

// Raises `type` with `message`, and these attributes on the exception.
[[noreturn]] void raise(PyObject* type, const std::string& message, const py::dict& attributes = {});

// The bridge program: the `bridge` argument ("wine": the Windows bridge),
// else the Windows bridge for a chain that only it can load, else
// $TARVO_BRIDGE, else the package's, its install's or its build tree's.
std::string findBridge(const std::optional<std::string>& given, const std::string& jobPath);

// A job given as a dict lives in a file of its own for the life of this
// object; one given as a path is used as it stands.
struct JobFile {
    std::string path;
    bool owned = false;

    explicit JobFile(const py::object& chain);
    ~JobFile();
    JobFile(const JobFile&) = delete;
    JobFile& operator=(const JobFile&) = delete;
};

// Audio as the module takes it: (frames,) or (channels, frames), one or two
// channels, float32 or float64, not empty.
struct PlanarAudio {
    bool mono = false;               // (frames,)
    py::ssize_t channels = 2;        // of the array given
    std::vector<float> left, right;  // mono duplicated
};
PlanarAudio planarAudio(const py::array& audio);

// Back to the shape the caller gave: a mono input gets the mean of the two
// channels (its own samples again where the chain left them alone).
py::array_t<float> shapedLike(const PlanarAudio& input, const std::vector<float>& left, const std::vector<float>& right);

// Ctrl-C while a bridge works with the GIL released. Python runs signal
// handlers only when asked: this is polled by the waiting code and, at most
// every 20 ms, takes the GIL and lets the handlers run. One that raised
// (KeyboardInterrupt) ends the wait; its exception is raised once the bridge
// has been stopped and reaped and the block removed.
struct SignalCheck {
    std::int64_t lastNanos = 0;
    bool raised = false;

    bool operator()();
};

// The exception for a render or a stream that did not end well.
[[noreturn]] void raiseFor(client::RenderEnd end, const std::string& error, const std::string& crashLine,
                           const ChildExit& exit, const std::vector<std::string>& problems);

// The same bounds as tarvo_render's --tail, --hang-timeout and --load-timeout.
std::uint64_t tailFrames(double tailSeconds, std::uint32_t sampleRate);
int timeoutMs(double seconds, const char* name);
void checkFormat(std::uint32_t sampleRate, std::uint32_t blockSize);

// A MIDI channel message given as bytes, a bytearray or a sequence of ints;
// ValueError for anything else (SysEx, a wrong length, a value beyond a byte).
MidiBytes midiBytesOf(const py::handle& given);

}  // namespace tarvo::python
