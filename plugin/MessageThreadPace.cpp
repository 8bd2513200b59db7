#include "plugin/MessageThreadPace.h"

#include <juce_core/juce_core.h>

#if JUCE_LINUX
#include <sys/prctl.h>
#endif

namespace mvxbridge
{
namespace
{
    constexpr const char* wrapperThreadName = "JUCE Plugin Message Thread";
    constexpr const char* pacedThreadName = "Moravex message";
    constexpr int slackNs = 10'000'000;
} // namespace

void paceWrapperMessageThread()
{
#if JUCE_LINUX
    auto* thread = juce::Thread::getCurrentThread();
    if (thread == nullptr || thread->getThreadName() != wrapperThreadName)
        return;

    // The wrapper starts a new thread each time an editor closes: pace each one once.
    if (::prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0) == slackNs)
        return;

    ::prctl (PR_SET_TIMERSLACK, static_cast<unsigned long> (slackNs), 0, 0, 0);
    juce::Thread::setCurrentThreadName (pacedThreadName);
#endif
}
} // namespace mvxbridge
