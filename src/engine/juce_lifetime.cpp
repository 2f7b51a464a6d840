#include "engine/juce_lifetime.h"

#include <juce_events/juce_events.h>

namespace juce {
// The step of JUCE's own dispatch loop (juce_MessageManager.cpp), which its
// headers do not declare: one message if there is one, without waiting
// when told so. JUCE 7 and 8 both define it.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace tarvo {

void becomeMessageThread()
{
    juce::MessageManager::getInstance();
}

std::size_t dispatchWaitingMessages(std::size_t most)
{
    juce::MessageManager* manager = juce::MessageManager::getInstanceWithoutCreating();
    if (manager == nullptr || !manager->isThisTheMessageThread())
        return 0;
    std::size_t ran = 0;
    while (ran < most && juce::dispatchNextMessageOnSystemQueue(true))
        ++ran;
    return ran;
}

void shutdownJuce()
{
    juce::DeletedAtShutdown::deleteAll();
    juce::MessageManager::deleteInstance();
}

}  // namespace tarvo
