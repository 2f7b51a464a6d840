// The wrapper plug-in's LV2 entry: one library for every bundle tarvo_wrap
// makes. A host opens it once per bundle through lv2_lib_descriptor, which
// is given the bundle's folder: the plug-in it describes is the one that
// folder's wrap.json names. Everything else of the library is hidden from
// the host (see the build's version script), and no exception of ours
// crosses into it: an entry that meets one fails as LV2 lets it (no
// instance, a state not saved) and says so in one line.
#include "wrap/wrap_instance.h"

#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace tarvo::wrap {

namespace {

// The state's one property: the job, with every plug-in's state in it.
constexpr const char* jobStateKey = "urn:tarvo:wrap#job";
constexpr const char* atomString = "http://lv2plug.in/ns/ext/atom#String";

// One bundle's plug-in. The descriptor is the first member: the host hands
// it back to instantiate, which finds the bundle from it.
struct BundlePlugin {
    LV2_Descriptor descriptor{};
    std::unique_ptr<WrappedBundle> bundle;
};

struct Library {
    LV2_Lib_Descriptor descriptor{};
    BundlePlugin plugin;
};

struct Handle {
    std::unique_ptr<WrapInstance> instance;
    const LV2_URID_Map* map = nullptr;
};

const WrappedBundle& bundleOf(const LV2_Descriptor* descriptor)
{
    return *reinterpret_cast<const BundlePlugin*>(descriptor)->bundle;
}

WrapInstance& instanceOf(LV2_Handle handle)
{
    return *static_cast<Handle*>(handle)->instance;
}

void sayFailed(const char* what, const std::exception& error)
{
    std::fprintf(stderr, "tarvo_wrap: %s failed: %s\n", what, error.what());
    std::fflush(stderr);
}

const LV2_URID_Map* mapIn(const LV2_Feature* const* features)
{
    for (const LV2_Feature* const* feature = features; feature != nullptr && *feature != nullptr; ++feature)
        if ((*feature)->URI != nullptr && std::strcmp((*feature)->URI, LV2_URID__map) == 0)
            return static_cast<const LV2_URID_Map*>((*feature)->data);
    return nullptr;
}

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double sampleRate, const char*,
                       const LV2_Feature* const* features)
{
    try {
        std::unique_ptr<WrapInstance> instance = openInstance(bundleOf(descriptor), sampleRate, features);
        if (instance == nullptr)
            return nullptr;
        auto handle = std::make_unique<Handle>();
        handle->map = mapIn(features);
        handle->instance = std::move(instance);
        return handle.release();
    } catch (const std::exception& error) {
        sayFailed("instantiate", error);
        return nullptr;
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data)
{
    connectInstancePort(instanceOf(handle), port, data);
}

void activate(LV2_Handle handle)
{
    try {
        activateInstance(instanceOf(handle));
    } catch (const std::exception& error) {
        sayFailed("activate", error);
    }
}

void run(LV2_Handle handle, uint32_t frames)
{
    runInstance(instanceOf(handle), frames);
}

void deactivate(LV2_Handle)
{
    // The bridge keeps serving, idle: a host that deactivates to change its
    // block length activates again at once.
}

void cleanup(LV2_Handle handle)
{
    std::unique_ptr<Handle> owned(static_cast<Handle*>(handle));
    try {
        closeInstance(std::move(owned->instance));
    } catch (const std::exception& error) {
        sayFailed("cleanup", error);
    }
}

const LV2_URID_Map* stateMap(Handle& handle, const LV2_Feature* const* features)
{
    const LV2_URID_Map* map = mapIn(features);
    return map != nullptr ? map : handle.map;
}

LV2_State_Status saveState(LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t,
                           const LV2_Feature* const* features)
{
    Handle& handle = *static_cast<Handle*>(instance);
    const LV2_URID_Map* map = stateMap(handle, features);
    if (map == nullptr)
        return LV2_STATE_ERR_NO_FEATURE;
    try {
        std::string error;
        const std::string job = savedJob(*handle.instance, error);
        if (job.empty())
            return LV2_STATE_ERR_UNKNOWN;
        return store(state, map->map(map->handle, jobStateKey), job.c_str(), job.size() + 1,
                     map->map(map->handle, atomString), LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    } catch (const std::exception& error) {
        sayFailed("saving the state", error);
        return LV2_STATE_ERR_UNKNOWN;
    }
}

LV2_State_Status restoreState(LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state,
                              uint32_t, const LV2_Feature* const* features)
{
    Handle& handle = *static_cast<Handle*>(instance);
    const LV2_URID_Map* map = stateMap(handle, features);
    if (map == nullptr)
        return LV2_STATE_ERR_NO_FEATURE;
    std::size_t size = 0;
    uint32_t type = 0;
    uint32_t flags = 0;
    const void* value = retrieve(state, map->map(map->handle, jobStateKey), &size, &type, &flags);
    // A state without ours (an empty one, a host's reset) keeps what plays.
    if (value == nullptr || size == 0 || type != map->map(map->handle, atomString))
        return LV2_STATE_SUCCESS;
    const auto* text = static_cast<const char*>(value);
    try {
        const std::string job(text, std::find(text, text + size, '\0'));
        std::string error;
        if (!restoreJob(*handle.instance, job, error)) {
            std::fprintf(stderr, "tarvo_wrap: %s: the state was not restored: %s\n",
                         handle.instance->bundle->description.name.c_str(), error.c_str());
            return LV2_STATE_ERR_UNKNOWN;
        }
        return LV2_STATE_SUCCESS;
    } catch (const std::exception& error) {
        sayFailed("restoring the state", error);
        return LV2_STATE_ERR_UNKNOWN;
    }
}

const LV2_State_Interface stateInterface = {saveState, restoreState};

const void* extensionData(const char* uri)
{
    return std::strcmp(uri, LV2_STATE__interface) == 0 ? &stateInterface : nullptr;
}

void cleanupLibrary(LV2_Lib_Handle handle)
{
    delete static_cast<Library*>(handle);
}

const LV2_Descriptor* pluginOf(LV2_Lib_Handle handle, uint32_t index)
{
    return index == 0 ? &static_cast<Library*>(handle)->plugin.descriptor : nullptr;
}

const LV2_Lib_Descriptor* openLibrary(const char* bundlePath)
{
    std::string error;
    std::unique_ptr<WrappedBundle> bundle = readWrappedBundle(bundlePath, error);
    if (bundle == nullptr) {
        std::fprintf(stderr, "tarvo_wrap: %s\n", error.c_str());
        return nullptr;
    }
    auto library = std::make_unique<Library>();
    library->descriptor.handle = library.get();
    library->descriptor.size = sizeof(LV2_Lib_Descriptor);
    library->descriptor.cleanup = cleanupLibrary;
    library->descriptor.get_plugin = pluginOf;
    BundlePlugin& plugin = library->plugin;
    plugin.bundle = std::move(bundle);
    plugin.descriptor.URI = plugin.bundle->description.uri.c_str();
    plugin.descriptor.instantiate = instantiate;
    plugin.descriptor.connect_port = connectPort;
    plugin.descriptor.activate = activate;
    plugin.descriptor.run = run;
    plugin.descriptor.deactivate = deactivate;
    plugin.descriptor.cleanup = cleanup;
    plugin.descriptor.extension_data = extensionData;
    return &library.release()->descriptor;
}

}  // namespace

}  // namespace tarvo::wrap

extern "C" LV2_SYMBOL_EXPORT const LV2_Lib_Descriptor* lv2_lib_descriptor(const char* bundlePath,
                                                                         const LV2_Feature* const*)
{
    if (bundlePath == nullptr)
        return nullptr;
    try {
        return tarvo::wrap::openLibrary(bundlePath);
    } catch (const std::exception& error) {
        tarvo::wrap::sayFailed("opening the bundle", error);
        return nullptr;
    }
}

