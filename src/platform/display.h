// The desktop a program of ours shows windows on (tarvo_edit's editors).
#pragma once

#include <string>

namespace tarvo {

// Linux: connects to the X server that DISPLAY names, and has it make the
// window-manager atoms (WM_PROTOCOLS, WM_DELETE_WINDOW, ...) that a bare
// server such as Xvfb does not hold until a window manager or client asks
// for them: JUCE 7 asks for them only if they exist, then sets a property
// named by the missing atom, and Xlib ends the process on that error.
// The connection stays open until releaseDisplay: a server that loses its
// last client resets and forgets the atoms (Xvfb does), so it is held
// until the program's windows are gone. False, with the reason, when there
// is no display to connect to. Windows: always true.
struct DisplayHold {
    void* library = nullptr;
    void* display = nullptr;
};
bool prepareDisplay(DisplayHold& hold, std::string& why);
void releaseDisplay(DisplayHold& hold);

}  // namespace tarvo
