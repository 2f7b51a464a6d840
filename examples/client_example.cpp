// Drives tarvo_bridge the way an engine does, through the client library:
//   client_example <tarvo_bridge> <job.json> [blocks]
// streams a 440 Hz tone through the job's chain and prints what came back.
#include "client/tarvo_client.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: client_example <tarvo_bridge> <job.json> [blocks]\n");
        return 2;
    }
    using namespace tarvo::client;

    SessionOptions options;
    options.bridgePath = argv[1];
    options.jobPath = argv[2];
    options.block.sampleRate = 48000;
    options.block.blockSize = 256;
    options.onLine = [](const std::string& line) { std::fprintf(stderr, "bridge: %s\n", line.c_str()); };

    Session session;
    if (!openSession(session, options)) {
        std::fprintf(stderr, "the bridge did not get ready\n");
        return 1;
    }

    const int blocks = argc > 3 ? std::atoi(argv[3]) : 200;
    std::vector<float> left(256), right(256);
    double peak = 0.0;
    int sent = 0, received = 0;
    while (received < blocks) {
        if (sent < blocks && inputRoom(session.block) > 0) {
            for (int i = 0; i < 256; ++i)
                left[i] = right[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(sent * 256 + i) / 48000.0f);
            pushBlock(session.block, left.data(), right.data(), 256);
            ++sent;
        } else if (popBlock(session.block, left.data(), right.data(), 256)) {
            for (float sample : left)
                peak = std::fmax(peak, std::fabs(sample));
            ++received;
        } else {
            waitForOutput(session.block, 5);  // woken by the bridge as soon as a block is out
        }
    }

    const tarvo::ChildExit exit = closeSession(session);
    std::printf("blocks=%d latencyEntries=%zu latency=%lld peak=%.3f exit=%d\n", received, session.latencies.slots.size(),
                static_cast<long long>(session.latencies.total), peak, exit.exited ? exit.exitCode : -1);
    return exit.exited && exit.exitCode == 0 ? 0 : 1;
}
