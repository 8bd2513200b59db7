#pragma once

namespace mvxbridge
{
// JUCE's Linux plug-in wrappers run a message thread of their own while no editor is open; it
// looks for messages every millisecond, about 900 wake-ups a second with nothing to do. Called
// on that thread, this lets each of its 1 ms sleeps end up to 10 ms later (the kernel's timer
// slack for this one thread), so it wakes about 90 times a second and a message waits at most
// about 11 ms, and gives it a name Linux keeps (JUCE's own is too long to be set) so that
// `top -H` shows whose it is. Any other thread is left alone: a host's thread that drives the
// event loop while the editor is open, or the Standalone's main thread.
void paceWrapperMessageThread();
} // namespace mvxbridge
