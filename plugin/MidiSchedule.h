#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

// The DAW's MIDI on its way to the phone, each message with the steady-clock time it is due
// to leave. The audio thread pushes, the sender takes what is due; one writer, one reader, no
// locks. Due times never go backwards, so the messages leave in the order the DAW played them.
class MidiSchedule
{
public:
    static constexpr int capacity = 1024; // holds capacity - 1 messages

    struct Event
    {
        int64_t due = 0;
        std::array<uint8_t, 3> bytes {};
    };

    //==============================================================================
    // Audio thread. False when full (the message is dropped). A due time before the previous
    // message's is taken as that one's.
    bool push (int64_t due, const std::array<uint8_t, 3>& bytes)
    {
        if (fifo.getFreeSpace() < 1)
            return false;
        lastDue = std::max (due, lastDue);
        int start1, size1, start2, size2;
        fifo.prepareToWrite (1, start1, size1, start2, size2);
        slots[static_cast<size_t> (size1 > 0 ? start1 : start2)] = { lastDue, bytes };
        fifo.finishedWrite (1);
        return true;
    }

    //==============================================================================
    // Sender thread.

    // The due time of the oldest waiting message, if any.
    std::optional<int64_t> nextDue() const
    {
        int start1, size1, start2, size2;
        fifo.prepareToRead (1, start1, size1, start2, size2);
        if (size1 + size2 == 0)
            return std::nullopt;
        return slots[static_cast<size_t> (size1 > 0 ? start1 : start2)].due;
    }

    // Hands every message due by `now` to fn, oldest first, and removes them; returns how many.
    template <typename Fn>
    int takeDue (int64_t now, Fn&& fn)
    {
        int start1, size1, start2, size2;
        fifo.prepareToRead (fifo.getNumReady(), start1, size1, start2, size2);
        int taken = 0;
        for (int part = 0; part < 2; ++part)
        {
            const int start = part == 0 ? start1 : start2;
            const int size = part == 0 ? size1 : size2;
            for (int i = 0; i < size; ++i, ++taken)
            {
                const auto& event = slots[static_cast<size_t> (start + i)];
                if (event.due > now)
                {
                    fifo.finishedRead (taken);
                    return taken;
                }
                fn (event);
            }
        }
        fifo.finishedRead (taken);
        return taken;
    }

    // Drops every message due before `time` (all of them by default) unsent.
    int discardBefore (int64_t time = std::numeric_limits<int64_t>::max())
    {
        return takeDue (time - 1, [] (const Event&) {});
    }

    int size() const { return fifo.getNumReady(); }

private:
    juce::AbstractFifo fifo { capacity };
    std::array<Event, capacity> slots {};
    int64_t lastDue = std::numeric_limits<int64_t>::min(); // audio thread
};
