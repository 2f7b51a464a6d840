// JUCE's process-wide singletons (the message manager, plug-in modules) go
// once, at the very end of the process, after every engine is destroyed.
#pragma once

namespace tarvo {

void shutdownJuce();

}  // namespace tarvo
