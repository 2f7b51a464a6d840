// --listen: while the editors are open, the job's input plays through the
// chain (the very plug-ins the editors show) to JACK: an audio file, looped,
// or the audio of two JACK ports. The plug-ins run in the JACK client's
// process callback, as in any plug-in host.
#pragma once

#include "engine/tarvo_engine.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::edit {

struct ListenOptions {
    std::string source;                 // an audio file, or "jack" for JACK ports
    std::string clientName = "tarvo_edit";
    std::vector<std::string> inPorts;   // "jack": ports to connect the inputs from (0 or 2)
    std::vector<std::string> outPorts;  // ports to connect the outputs to (0 or 2; none: the system's playback)
};

struct ListeningState;

// Owns the JACK client and the file's samples; closes the client (the
// callback then no longer runs) before it lets go of anything else.
struct Listening {
    std::unique_ptr<ListeningState> state;
    std::uint32_t sampleRate = 0;
    std::int32_t blockSize = 0;

    Listening();
    Listening(Listening&&) noexcept;
    Listening& operator=(Listening&&) noexcept;
    ~Listening();
};

// Opens the JACK client (never starting a server) and reads the file at
// JACK's rate; false with the reason when there is no server or no such
// file. The engine is then prepared for sampleRate and blockSize.
bool openListening(Listening& listening, const ListenOptions& options, std::string& why);

// Starts the callback through `engine` and connects the ports; false with
// the reason when JACK refuses. A port that does not connect is said in
// `notes` and does not stop it.
bool startListening(Listening& listening, TarvoEngine& engine, std::vector<std::string>& notes, std::string& why);

// The ports' full names, for the line that says where it plays.
std::string listeningOutputs(const Listening& listening);

void closeListening(Listening& listening);

}  // namespace tarvo::edit
