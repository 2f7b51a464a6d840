// An engine project that found the installed client with find_package.
#include <client/tarvo_client.h>
// Every header an engine may reach for compiles from the install alone.
#include <client/job_state.h>
#include <client/live_rack.h>
#include <client/offline_render.h>
#include <protocol/control_access.h>

#include <cstdio>

int main()
{
    using namespace tarvo::client;
    EngineBlock block;
    if (!createBlock(block, uniqueBlockName("tarvo_consumer"), {}))
        return 1;
    const bool initialised = loadWord(block.mapping.view, tarvo::HeaderWord::magic) == tarvo::blockMagic;
    removeBlock(block);
    std::printf("consumer ok: block of %zu bytes, initialised=%d\n", tarvo::sharedBlockBytes, initialised ? 1 : 0);
    return initialised ? 0 : 1;
}
