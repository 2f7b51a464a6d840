/*
 * Deletes JUCE's registered shutdown objects first, then the message manager.
 */
#include "engine/juce_lifetime.h"

#include <juce_events/juce_events.h>

namespace tarvo {

void shutdownJuce()
{
    juce::DeletedAtShutdown::deleteAll();
    juce::MessageManager::deleteInstance();
}

}  // namespace tarvo
