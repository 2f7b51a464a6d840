#include "client/live_rack.h"

namespace tarvo::client {

LiveRack::~LiveRack()
{
    for (const std::unique_ptr<LiveChain>& chain : chains)
        chain->stopping.store(true);
}

std::unique_ptr<LiveRack> openLiveRack(const std::vector<LiveOptions>& tracks, std::string& error)
{
    auto rack = std::make_unique<LiveRack>();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        std::unique_ptr<LiveChain> chain = openLiveChain(tracks[i], error);
        if (!chain) {
            error = "track " + std::to_string(i + 1) + ": " + error;
            return nullptr;  // the chains opened so far close with the rack
        }
        rack->chains.push_back(std::move(chain));
    }
    return rack;
}

void processRack(LiveRack& rack, const RackTrack* tracks, std::uint32_t frames)
{
    const std::int64_t callStart = steadyNanos();
    for (std::size_t i = 0; i < rack.chains.size(); ++i)
        postLive(*rack.chains[i], tracks[i].inLeft, tracks[i].inRight, frames, callStart);
    for (std::size_t i = 0; i < rack.chains.size(); ++i)
        collectLive(*rack.chains[i], tracks[i].outLeft, tracks[i].outRight);
}

void requestRackFormat(LiveRack& rack, std::uint32_t sampleRate, std::uint32_t blockSize)
{
    for (const std::unique_ptr<LiveChain>& chain : rack.chains)
        requestLiveFormat(*chain, sampleRate, blockSize);
}

}  // namespace tarvo::client
