// An engine project that found the installed client with find_package: it
// opens a session with the installed bridge and a job of no chain, streams
// one block through it, and closes it, with the entry header alone.
#include <client/tarvo_client.h>

#include <cstdio>
#include <fstream>
#include <vector>

int main()
{
    using namespace tarvo::client;
    const char* jobPath = "consumer_job.json";
    std::ofstream(jobPath) << R"({"sample_rate": 48000, "block_size": 64, "fx_chain": []})";

    SessionOptions options;
    options.bridgePath = TARVO_BRIDGE_PATH;
    options.jobPath = jobPath;
    SessionHandle session;
    if (const SessionOpened opened = openSession(session, options); !opened) {
        std::fprintf(stderr, "no session: %s\n", opened.error.c_str());
        return 1;
    }
    std::vector<float> left(64, 0.25f), right(64, -0.25f), outLeft(64), outRight(64);
    pushBlock(*session, left.data(), right.data(), 64);
    while (!popBlock(*session, outLeft.data(), outRight.data(), 64))
        if (!waitForOutput(*session, 5000))
            return 1;
    const tarvo::ChildExit exit = closeSession(*session);
    std::printf("consumer ok: %.2f %.2f back, the bridge exited with %d\n", outLeft[0], outRight[0], exit.exitCode);
    return outLeft == left && outRight == right && exit.exited && exit.exitCode == 0 ? 0 : 1;
}
