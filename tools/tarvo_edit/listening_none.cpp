// Windows: no JACK in this build, so --listen says so and the editors open
// without sound.
#include "listening.h"

namespace tarvo::edit {

struct ListeningState {};

Listening::Listening() = default;
Listening::Listening(Listening&&) noexcept = default;
Listening& Listening::operator=(Listening&&) noexcept = default;
Listening::~Listening() = default;

bool openListening(Listening&, const ListenOptions&, std::string& why)
{
    why = "this build has no JACK";
    return false;
}

bool startListening(Listening&, TarvoEngine&, std::vector<std::string>&, std::string& why)
{
    why = "this build has no JACK";
    return false;
}

std::string listeningOutputs(const Listening&)
{
    return "no ports";
}

void closeListening(Listening&) {}

}  // namespace tarvo::edit
