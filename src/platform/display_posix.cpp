#ifndef _WIN32

#include "platform/display.h"

#include <dlfcn.h>

#include <cstdlib>

namespace tarvo {

namespace {

// Xlib's own names, loaded at run time as JUCE loads them: nothing of ours
// links X11.
using OpenDisplay = void* (*)(const char*);
using InternAtom = unsigned long (*)(void*, const char*, int);
using CloseDisplay = int (*)(void*);

}  // namespace

bool prepareDisplay(DisplayHold& hold, std::string& why)
{
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        why = "DISPLAY is not set";
        return false;
    }
    // Never unloaded (JUCE holds it too): a leak checker then still names
    // what Xlib keeps for the life of the process.
    void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
        why = "libX11.so.6 cannot be loaded";
        return false;
    }
    const auto open = reinterpret_cast<OpenDisplay>(dlsym(library, "XOpenDisplay"));
    const auto intern = reinterpret_cast<InternAtom>(dlsym(library, "XInternAtom"));
    const auto close = reinterpret_cast<CloseDisplay>(dlsym(library, "XCloseDisplay"));
    void* display = open != nullptr ? open(name) : nullptr;
    if (display == nullptr || intern == nullptr || close == nullptr) {
        why = std::string("cannot open the display \"") + name + "\"";
        if (display != nullptr && close != nullptr)
            close(display);
        dlclose(library);
        return false;
    }
    for (const char* atom : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                             "WM_STATE"})
        intern(display, atom, 0);  // made when missing
    hold.library = library;
    hold.display = display;
    return true;
}

void releaseDisplay(DisplayHold& hold)
{
    if (hold.display != nullptr) {
        if (const auto close = reinterpret_cast<CloseDisplay>(dlsym(hold.library, "XCloseDisplay")))
            close(hold.display);
        hold.display = nullptr;
    }
    if (hold.library != nullptr)
        dlclose(hold.library);
    hold.library = nullptr;
}

}  // namespace tarvo

#endif
