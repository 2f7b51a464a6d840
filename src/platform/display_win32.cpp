#ifdef _WIN32

#include "platform/display.h"

namespace tarvo {

bool prepareDisplay(DisplayHold&, std::string&)
{
    return true;  // a Windows session always has its desktop
}

void releaseDisplay(DisplayHold&) {}

}  // namespace tarvo

#endif
