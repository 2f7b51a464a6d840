// jackd with the dummy driver, named after this process, started by a test
// as a real JACK server; stopped (SIGTERM, then killed if need be) when the
// object goes. Its clients find it through the environment it sets.
#pragma once

#include "client/bridge_process.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tarvo::testing_support {

struct JackServer {
    client::BridgeProcess process;
    std::string name = "tarvo_test_" + std::to_string(currentProcessId());

    explicit JackServer(std::uint32_t periodFrames = 128, std::uint32_t sampleRate = 48000)
    {
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        if (!client::startBridge(process, "/usr/bin/jackd",
                                 {"--no-realtime", "--sync", "-n", name, "-d", "dummy", "-r", std::to_string(sampleRate),
                                  "-p", std::to_string(periodFrames)}))
            ADD_FAILURE() << "cannot start jackd";
    }
    ~JackServer()
    {
        if (client::bridgeRunning(process)) {
            kill(static_cast<pid_t>(process.child.pid), SIGTERM);
            if (!client::waitBridge(process, 10000))
                client::killBridge(process);
        }
    }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;
};

}  // namespace tarvo::testing_support
