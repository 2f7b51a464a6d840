/*
 * Gives Python a long-lived bridge process that audio is pushed through call by call. Construction
 * only checks arguments and gathers options; entering the with block starts a session, and
 * process, the parameter calls and save_job then work on it until close or a failed stream drops
 * it. The session pointer is guarded by one mutex, and null means closed. Failures met while the
 * GIL is released are stored in plain C++ values and raised after it has been taken back. Latency
 * changes arrive on another thread, wait in a list with its own mutex, and are merged after a
 * successful process call.
 */
#include "bridge_binding.h"

#include "binding_support.h"
#include "client/bridge_lines.h"
#include "client/job_state.h"
#include "client/detail/session.h"
#include "client/stream_blocks.h"
#include "job/job_settings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::python {

using namespace pybind11::literals;

namespace {

// A bridge serving one stream: blocks in, the same number of blocks out, in
// order. The latency is the chain's (not compensated: the caller sees it).
// One lock serialises its work: close() from another thread waits for a
// running process(), and two threads never interleave on one ring. The GIL
// is always released before the lock is taken, never the other way round.
class Bridge {
public:
    // Starts no process. The job file is made first because findBridge may read it; if a later
    // check throws, the finished job_ member is still destroyed and removes a file it owns.
    Bridge(const py::object& chain, std::uint32_t sampleRate, std::uint32_t blockSize, bool allowMissing,
           const std::optional<std::string>& bridge, double hangTimeout, double loadTimeout)
        : job_(chain), blockSize_(blockSize)
    {
        // Must pass before any method runs: process and sendMidi divide by blockSize_.
        checkFormat(sampleRate, blockSize);
        hangTimeoutMs_ = timeoutMs(hangTimeout, "hang_timeout");
        options_.readyTimeoutMs = timeoutMs(loadTimeout, "load_timeout");
        options_.bridgePath = findBridge(bridge, job_.path);
        options_.jobPath = job_.path;
        options_.blockPrefix = "tarvo_py";
        options_.block.sampleRate = sampleRate;
        options_.block.blockSize = blockSize;
        options_.control = true;  // set_parameter, parameter and save_job
        // Runs on the bridge's reader thread, so it only queues the change, under shiftsMutex_.
        // Taking mutex_ here would block the reader for as long as a process call holds it,
        // including while that call waits for these very lines.
        options_.onLine = [this](const std::string& line) {
            if (const std::optional<client::LatencyShift> shift = lines::readLatencyShift(line)) {
                const std::lock_guard<std::mutex> lock(shiftsMutex_);
                shifts_.push_back(*shift);
            }
        };
        allowMissing_ = allowMissing;
    }

    // Entering an open bridge again changes nothing. A new session is built in a local and moved
    // into session_ only when it is fully usable, so the other methods see either no session or a
    // complete one.
    Bridge& enter()
    {
        Failure failure;
        {
            // Declared before the lock, so it is destroyed after it: the mutex is given up before
            // this thread waits for the GIL. The other order could deadlock with a thread that
            // holds the GIL and wants the mutex.
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(mutex_);
            if (session_)
                return *this;
            // A fresh session each time: nothing of an earlier bridge (its
            // lines, its crash) is seen as this one's.
            auto session = std::make_unique<client::Session>();
            {
                // Emptied before the bridge starts, not after, so that a change the new bridge
                // reports while opening is kept.
                const std::lock_guard<std::mutex> shiftsLock(shiftsMutex_);
                shifts_.clear();
            }
            SignalCheck interrupted;
            // A copy, because the stop callback refers to a local of this call; options_ must not
            // keep it for the next enter.
            client::SessionOptions options = options_;
            options.stopRequested = [&interrupted] { return interrupted(); };
            const client::SessionOpened opened = client::openSession(*session, options);
            if (!opened) {
                // Everything the exception needs is copied out now, since the local session is
                // gone by the time the GIL is back.
                failure = Failure{opened.end, opened.error, client::crashLineOf(client::bridgeErrorLines(session->bridge)),
                                  session->bridge.exit, {}};
            } else if (!session->chainProblems.empty() && !allowMissing_) {
                // The bridge itself came up, but the chain is incomplete and the caller did not
                // allow that, so it is stopped again and session_ stays null.
                failure = Failure{client::RenderEnd::chainFailed, "", "", {}, session->chainProblems};
                client::closeSession(*session);
            } else {
                session_ = std::move(session);
            }
        }
        if (failure.end != client::RenderEnd::done)
            raiseFor(failure.end, failure.error, failure.crashLine, failure.exit, failure.problems);
        return *this;
    }

    // Does nothing when already closed, so calling it inside the with block and again on leaving
    // is fine. It waits for the mutex, so a process call in another thread finishes first.
    void close()
    {
        py::gil_scoped_release released;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (session_)
            client::closeSession(*session_);
        session_.reset();
    }

    py::array_t<float> process(const py::array& block)
    {
        // Copies the samples into C++ vectors while the GIL is held; the callbacks below then
        // touch no Python object.
        const PlanarAudio input = planarAudio(block);
        const std::size_t frames = input.left.size();
        // With blocks of 256, 1024 frames make 4 blocks, while 1000 leave 232 over and are
        // refused. planarAudio has already refused empty audio, so there is at least one block.
        if (frames % blockSize_ != 0)
            raise(PyExc_ValueError, "process takes whole blocks: a multiple of " + std::to_string(blockSize_) + " frames");
        std::vector<float> left(frames), right(frames);
        Failure failure;
        // Noted here and raised further down, because raising needs the GIL.
        bool open = true;
        {
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!session_) {
                open = false;
            } else {
                client::StreamWatch watch;
                watch.hangTimeoutMs = hangTimeoutMs_;
                SignalCheck interrupted;
                watch.stopRequested = [&interrupted] { return interrupted(); };
                std::string error;
                const client::RenderEnd end = client::streamBlocks(
                    session_->block, session_->bridge, blockSize_, frames / blockSize_,
                    [&](std::uint64_t index, float* l, float* r) {
                        // Block `index` starts at index * blockSize_: with blocks of 256, block 2
                        // is read from sample 512, and its output goes back to the same place.
                        std::copy_n(input.left.data() + index * blockSize_, blockSize_, l);
                        std::copy_n(input.right.data() + index * blockSize_, blockSize_, r);
                    },
                    [&](std::uint64_t index, const float* l, const float* r) {
                        std::copy_n(l, blockSize_, left.data() + index * blockSize_);
                        std::copy_n(r, blockSize_, right.data() + index * blockSize_);
                    },
                    watch, error);
                if (end != client::RenderEnd::done) {
                    // Blocks may be left half way through the rings: this
                    // bridge is done with, whatever ended the stream.
                    client::closeSession(*session_, end == client::RenderEnd::interrupted ? client::interruptedStopMs
                                                                                           : 10000);
                    // Taken before the reset below, which destroys the bridge these details live
                    // in. After that the object counts as closed, and a new enter starts a fresh
                    // process.
                    failure = Failure{end, error, client::crashLineOf(client::bridgeErrorLines(session_->bridge)),
                                      session_->bridge.exit, {}};
                    session_.reset();
                } else {
                    // Still under mutex_, so no other caller can read latencies between the end of
                    // the stream and this update.
                    followLatencyChanges();
                }
            }
        }
        if (!open)
            raise(bridgeError, "the bridge is not open: use it in a with block");
        if (failure.end != client::RenderEnd::done)
            raiseFor(failure.end, failure.error, failure.crashLine, failure.exit, failure.problems);
        // Makes a NumPy array, hence after the scope that released the GIL.
        return shapedLike(input, left, right);
    }

    // Returns a copy made under the lock, and an empty list while closed. It waits for a running
    // process call.
    std::vector<std::optional<std::int32_t>> latencies()
    {
        py::gil_scoped_release released;
        const std::lock_guard<std::mutex> lock(mutex_);
        return session_ ? session_->latencies.slots : std::vector<std::optional<std::int32_t>>{};
    }

    // Also 0 while closed, so 0 alone does not tell whether the bridge is open.
    std::int64_t latency()
    {
        py::gil_scoped_release released;
        const std::lock_guard<std::mutex> lock(mutex_);
        return session_ ? session_->latencies.total : 0;
    }

    // The value in the plug-in's units, from the frame given of the next
    // block that process() hands over.
    void setParameter(std::uint32_t slot, const std::string& name, const py::object& value, std::uint32_t frame)
    {
        if (frame >= blockSize_)
            raise(PyExc_ValueError, "frame must be within a block: 0.." + std::to_string(blockSize_ - 1));
        // Converted before the GIL is released, as it looks at a Python object and may raise.
        const std::string text = unitsText(value);
        std::string error;
        {
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!session_) {
                error = "the bridge is not open: use it in a with block";
            } else if (const std::optional<client::ControlReply> found = askOpen(ControlRequest::findParameter, slot, 0, name, error)) {
                // Two questions to the bridge come before the change: the name gives the
                // parameter's index, then the text in the plug-in's units gives the normalised
                // value that a record carries. If either fails, nothing is sent and `error` says
                // why.
                if (const std::optional<client::ControlReply> normalised =
                        askOpen(ControlRequest::valueForText, slot, found->index, text, error)) {
                    ParameterRecord change;
                    change.slot = slot;
                    change.index = found->index;
                    change.value = normalised->value;
                    // inWrite counts the blocks posted so far, which is also the number of the
                    // next one: after 4 blocks it is 4, and the change is meant for block 4. The
                    // held mutex keeps process from posting a block between this read and the
                    // send.
                    change.block = loadWord(session_->block.mapping.view, HeaderWord::inWrite);
                    change.frame = frame;
                    // The change only waits in the ring here. A false result means it was not
                    // queued.
                    if (!client::sendChange(session_->control, change))
                        error = "too many changes waiting for the next block";
                }
            }
        }
        if (!error.empty())
            raise(bridgeError, "set_parameter(" + std::to_string(slot) + ", " + name + "): " + error);
    }

    // A MIDI channel message for the chain's instruments, at `frame` of the
    // audio the next process() hands over (frames beyond its first block go
    // to the block they fall in).
    void sendMidi(const py::object& data, std::uint32_t frame)
    {
        // Refuses a malformed message before the session is looked at, so bad data gives a
        // ValueError even on a closed bridge.
        const MidiBytes midi = midiBytesOf(data);
        std::string error;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!session_) {
                error = "the bridge is not open: use it in a with block";
            } else {
                ParameterRecord event;
                event.slot = midiEventSlot;
                event.index = packMidi(midi);
                // Splits the frame into a block and a place within it: with blocks of 256, frame
                // 600 goes to 2 blocks after the next one, at frame 88. Unlike setParameter, this
                // takes frames beyond one block.
                event.block = loadWord(session_->block.mapping.view, HeaderWord::inWrite) + frame / blockSize_;
                event.frame = frame % blockSize_;
                if (!client::sendChange(session_->control, event))
                    error = "too many events and changes waiting for the next blocks";
            }
        }
        if (!error.empty())
            raise(bridgeError, "send_midi: " + error);
    }

    // The value now, in the plug-in's units: a number when it reads as one.
    py::object parameter(std::uint32_t slot, const std::string& name)
    {
        std::string error;
        std::string text;
        {
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!session_)
                error = "the bridge is not open: use it in a with block";
            else if (const std::optional<client::ControlReply> found = askOpen(ControlRequest::findParameter, slot, 0, name, error))
                text = found->text;
        }
        if (!error.empty())
            raise(bridgeError, "parameter(" + std::to_string(slot) + ", " + name + "): " + error);
        try {
            // Python's own float() decides: "-6.0" becomes a number, while "-6.0 dB" raises and
            // comes back as the text it was.
            return py::float_(py::module_::import("builtins").attr("float")(text));
        } catch (const py::error_already_set&) {
            return py::str(text);
        }
    }

    // The job with every loaded plug-in's state as it plays now.
    py::object saveJob()
    {
        // The bridge hands its state over as a file, and the folder for it is made while the GIL
        // is still held because it goes through Python's tempfile.
        const std::string folder =
            py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = "tarvo_state_").cast<std::string>();
        const std::string statePath = (std::filesystem::path(folder) / "state.json").string();
        std::string error;
        std::string saved;
        {
            py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!session_)
                error = "the bridge is not open: use it in a with block";
            else if (askOpen(ControlRequest::saveState, 0, 0, statePath, error))
                saved = client::jobWithChainState(readJobText(job_.path), readJobText(statePath), error);
        }
        // Cleared away before the check below, so a refused save leaves no folder either; a failed
        // removal is ignored and does not hide the result.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        // An empty text stands for failure throughout: it stays empty when the bridge is closed or
        // the request fails.
        if (saved.empty())
            raise(bridgeError, "save_job: " + error);
        return py::module_::import("json").attr("loads")(saved);
    }

    // Python destroys the object with the GIL held, so it is released while the bridge is stopped.
    // The job file outlasts the session, as job_ is destroyed only after this body.
    ~Bridge()
    {
        py::gil_scoped_release released;
        const std::lock_guard<std::mutex> lock(mutex_);
        session_.reset();  // the session stops its bridge and removes its block
    }

private:
    // Plain C++ values only, so it can be filled without the GIL. `end` left at done means there
    // is nothing to raise.
    struct Failure {
        client::RenderEnd end = client::RenderEnd::done;
        std::string error;
        std::string crashLine;
        ChildExit exit;
        std::vector<std::string> problems;
    };

    // Kept for the life of the object and not just of a session, so that a closed bridge can be
    // entered again and saveJob can read the job.
    JobFile job_;
    std::uint32_t blockSize_;
    bool allowMissing_ = false;
    int hangTimeoutMs_ = 10000;
    client::SessionOptions options_;
    std::mutex mutex_;
    // Latency changes the bridge said (on its reader thread), not yet taken
    // into the session's latencies; before the session, which they outlive.
    std::mutex shiftsMutex_;
    std::vector<client::LatencyShift> shifts_;
    std::unique_ptr<client::Session> session_;  // null while closed

    // One request of the open session (with mutex_ held); nothing, with
    // `error`, when it was not answered or the bridge said no.
    std::optional<client::ControlReply> askOpen(ControlRequest kind, std::uint32_t slot, std::uint32_t index,
                                                const std::string& text, std::string& error)
    {
        // session_ must not be null; callers test it under the lock. The wait is bounded by the
        // hang timeout for each request, so setParameter, which asks twice, can wait for two.
        const client::ControlReply reply =
            client::askBridge(session_->control, session_->block, kind, slot, index, text, hangTimeoutMs_);
        // Both tests are needed: a reply may be missing, or be there and say no. `error` is
        // written only on failure.
        if (reply.answered && reply.status == ControlAnswer::done)
            return reply;
        error = client::describeReply(reply);
        return std::nullopt;
    }

    static std::string unitsText(const py::object& value)
    {
        // Tested before int because Python's bool is a kind of int: True would otherwise become
        // the text "True" and not "1".
        if (py::isinstance<py::bool_>(value))
            return value.cast<bool>() ? "1" : "0";
        if (py::isinstance<py::str>(value))
            return value.cast<std::string>();
        if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value))
            return py::str(value).cast<std::string>();
        raise(PyExc_TypeError, "a parameter's value is a number, a text, True or False");
    }

    // After a stream: every change said before the blocks it gave back.
    void followLatencyChanges()
    {
        // Comes before the lock below: the reader thread needs shiftsMutex_ to queue the lines
        // waited for here, so holding it would stall them.
        client::syncBridgeLines(session_->bridge, hangTimeoutMs_);
        const std::lock_guard<std::mutex> lock(shiftsMutex_);
        // Applied in the order they were reported, so the last one wins: slot 1 going to 64 and
        // then 128, with chain totals 164 and 228, ends at 128 and 228.
        for (const client::LatencyShift& shift : shifts_) {
            client::ChainLatencies& latencies = session_->latencies;
            // A slot outside the list has no entry to update and is skipped, but the total it came
            // with is still taken.
            if (shift.slot < latencies.slots.size())
                latencies.slots[shift.slot] = shift.to;
            latencies.total = shift.chainLatency;
        }
        shifts_.clear();
    }
};

}  // namespace

void addBridgeClass(py::module_& module)
{
    // Bridge cannot be copied, so __enter__ returns a reference and `with` yields the same object.
    // __exit__ ignores the exception details and returns None, so an exception from the with block
    // goes on to the caller.
    py::class_<Bridge>(module, "Bridge", "A bridge serving one stream; use it in a with block.")
        .def(py::init<const py::object&, std::uint32_t, std::uint32_t, bool, const std::optional<std::string>&, double,
                      double>(),
             py::arg("chain"), py::arg("sample_rate"), py::arg("block_size") = 256, py::arg("allow_missing") = false,
             py::arg("bridge") = py::none(), py::arg("hang_timeout") = 10.0, py::arg("load_timeout") = 30.0)
        .def("__enter__", &Bridge::enter, py::return_value_policy::reference)
        .def("__exit__", [](Bridge& bridge, const py::args&) { bridge.close(); })
        .def("close", &Bridge::close)
        .def("process", &Bridge::process, py::arg("block"),
             "Runs whole blocks through the chain and returns them processed, in order.")
        .def_property_readonly("latencies", &Bridge::latencies,
                               "The latency of each chain slot, in samples; None for a slot whose report was lost "
                               "(a chain of more than 8 slots). A plug-in that changes its latency while serving "
                               "is followed after the process() call in which its bridge said so.")
        .def("set_parameter", &Bridge::setParameter, py::arg("slot"), py::arg("name"), py::arg("value"),
             py::arg("frame") = 0,
             "Sets a parameter, named as the plug-in names it, to a value in its units (a number, a text, "
             "True or False), from `frame` of the next block given to process(): sample-accurate.")
        .def("send_midi", &Bridge::sendMidi, py::arg("data"), py::arg("frame") = 0,
             "Sends a MIDI channel message (bytes, or a list of ints: 2 or 3 bytes, no SysEx) to every slot with "
             "a MIDI input (an instrument), heard from `frame` of the audio the next process() hands over.")
        .def("parameter", &Bridge::parameter, py::arg("slot"), py::arg("name"),
             "The parameter's value now, in the plug-in's units: a float when it reads as a number, else its text.")
        .def("save_job", &Bridge::saveJob,
             "The job as a dict, with each loaded plug-in's state as it plays now in its preset_b64 (and its "
             "parameters dropped, the state holding them): rendered, it sounds as this bridge does now.")
        .def_property_readonly("latency", &Bridge::latency,
                               "The chain's total latency, in samples (as it stands after the last process()).");
    // Makes the class present itself as tarvo.Bridge, whatever the extension module it was defined
    // in is called.
    module.attr("Bridge").attr("__module__") = "tarvo";
}

}  // namespace tarvo::python
