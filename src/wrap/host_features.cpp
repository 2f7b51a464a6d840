/*
 * Turns the feature array an LV2 host passes at instantiation into the chain's block size and the
 * way its runs reach it. readHostFeatures collects the URID map, the fixed-length flag and the
 * instance's block-length options. planBlocks then works from that result alone. Zero stands for
 * an unknown length throughout, so a rejected option counts the same as one never given.
 */
#include "wrap/host_features.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>

#include <cstring>

namespace tarvo::wrap {

namespace {

constexpr std::uint32_t smallestBlock = 16;
constexpr std::uint32_t largestBlock = 256;

// An option's value as a length, if it is a positive atom:Int.
std::uint32_t lengthOf(const LV2_Options_Option& option, LV2_URID atomInt)
{
    // All three are checked before the read, as the value is an untyped pointer that means nothing
    // until type and size agree.
    if (option.type != atomInt || option.size != sizeof(std::int32_t) || option.value == nullptr)
        return 0;
    std::int32_t value = 0;
    std::memcpy(&value, option.value, sizeof value);
    return value > 0 ? static_cast<std::uint32_t>(value) : 0;
}

}  // namespace

HostFeatures readHostFeatures(const LV2_Feature* const* features)
{
    HostFeatures host;
    const LV2_Options_Option* options = nullptr;
    // The options are only remembered here, since the map needed to read them may come later in
    // the array.
    for (const LV2_Feature* const* feature = features; feature != nullptr && *feature != nullptr; ++feature) {
        const char* uri = (*feature)->URI;
        if (uri == nullptr)
            continue;
        if (std::strcmp(uri, LV2_URID__map) == 0)
            host.map = static_cast<const LV2_URID_Map*>((*feature)->data);
        else if (std::strcmp(uri, LV2_OPTIONS__options) == 0)
            options = static_cast<const LV2_Options_Option*>((*feature)->data);
        else if (std::strcmp(uri, LV2_BUF_SIZE__fixedBlockLength) == 0)
            host.fixedLength = true;
    }
    if (options == nullptr || host.map == nullptr)
        return host;  // an option's key is a URID: nothing is read without the map
    LV2_URID_Map_Handle handle = host.map->handle;
    const LV2_URID atomInt = host.map->map(handle, LV2_ATOM__Int);
    const LV2_URID nominal = host.map->map(handle, LV2_BUF_SIZE_PREFIX "nominalBlockLength");
    const LV2_URID minimum = host.map->map(handle, LV2_BUF_SIZE__minBlockLength);
    const LV2_URID maximum = host.map->map(handle, LV2_BUF_SIZE__maxBlockLength);
    for (const LV2_Options_Option* option = options; option->key != 0; ++option) {
        // Options about a port or another subject can carry the same keys, but say nothing of this
        // instance's runs.
        if (option->context != LV2_OPTIONS_INSTANCE)
            continue;
        if (option->key == nominal)
            host.nominalLength = lengthOf(*option, atomInt);
        else if (option->key == minimum)
            host.minLength = lengthOf(*option, atomInt);
        else if (option->key == maximum)
            host.maxLength = lengthOf(*option, atomInt);
    }
    return host;
}

BlockPlan planBlocks(const HostFeatures& host)
{
    BlockPlan plan;
    const std::uint32_t length = host.nominalLength != 0 ? host.nominalLength : host.maxLength;
    if (length == 0) {
        // With nominal and maximum both 0 here, a minimum alone still rules out offline.
        plan.offline = host.nominalLength == 0 && host.minLength == 0 && host.maxLength == 0;
        return plan;
    }
    const bool everyRunTheSame = host.fixedLength || (host.minLength != 0 && host.minLength == host.maxLength);
    const std::uint32_t dividing = blockSizeDividing(length, smallestBlock);
    if (dividing != 0) {
        plan.blockSize = dividing;
        plan.direct = everyRunTheSame;
    } else {
        // Lengths from 16 to 256 divide themselves, so this branch gets shorter ones or ones
        // without a fitting divisor: 12 gives blocks of 12, and 257, a prime, gives 256, never
        // direct.
        plan.blockSize = length < largestBlock ? length : largestBlock;
        plan.direct = everyRunTheSame && length < largestBlock;
    }
    return plan;
}

}  // namespace tarvo::wrap
