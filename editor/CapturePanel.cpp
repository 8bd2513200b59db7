#include "CapturePanel.h"

#include "EditorLook.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>

using namespace bridgeui;

namespace
{
constexpr int buttonTop = 40;
constexpr float fadeMs = 900.0f;
} // namespace

CapturePanel::CapturePanel (BridgeProcessor& p)
    : processor (p)
{
}

CapturePanel::~CapturePanel() = default;

//==============================================================================
int CapturePanel::buttonWidth() const
{
    return (getWidth() - 16) / 3;
}

int CapturePanel::buttonHeight() const
{
    return std::min (std::max (getHeight() - 40, 0), 36);
}

juce::Rectangle<int> CapturePanel::buttonArea (int i) const
{
    const int b = buttonWidth();
    return { i * (b + 8), buttonTop, std::max (b, 0), buttonHeight() };
}

juce::Rectangle<int> CapturePanel::textArea() const
{
    const int top = buttonHeight() + 48;
    return { 0, top, getWidth(), std::max (getHeight() - top, 0) };
}

int CapturePanel::buttonAt (juce::Point<int> p) const
{
    for (int i = 0; i < static_cast<int> (barChoices.size()); ++i)
        if (buttonArea (i).contains (p))
            return i;
    return -1;
}

bool CapturePanel::isConnected() const
{
    return processor.connection.state.load() == mvxbridge::Connection::Connected;
}

bool CapturePanel::isSaving() const
{
    return processor.recorder.busy.load() || pendingVersion >= 0;
}

//==============================================================================
void CapturePanel::mouseMove (const juce::MouseEvent& e)
{
    const int i = buttonAt (e.getPosition());
    setMouseCursor (i >= 0 ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    if (i != hovered)
    {
        hovered = i;
        repaint();
    }
}

void CapturePanel::mouseExit (const juce::MouseEvent&)
{
    hovered = -1;
    repaint();
}

void CapturePanel::mouseDown (const juce::MouseEvent& e)
{
    const int i = buttonAt (e.getPosition());
    if (i < 0 || ! isConnected() || isSaving())
        return;

    auto& recorder = processor.recorder;
    const int version = recorder.listVersion.load();
    juce::String result;
    const bool started = recorder.capture (barChoices[static_cast<size_t> (i)], result);
    if (started)
        pendingVersion = version;
    isError = ! started;
    message = result;
    messageTime = juce::Time::getMillisecondCounter();
    repaint();
}

void CapturePanel::pollCaptureResult()
{
    auto& recorder = processor.recorder;
    const int version = recorder.listVersion.load();
    if (recorder.busy.load() || version == seenVersion)
        return;

    // The first poll after the editor opened only takes note of where the list stands: a
    // result from before is not news.
    const bool firstLook = seenVersion < 0 && pendingVersion < 0;
    seenVersion = version;
    juce::String result;
    {
        const std::lock_guard lock (recorder.listLock);
        result = recorder.lastResult;
    }

    if (firstLook || result.isEmpty() || (pendingVersion < 0 && result == lastShown))
        return;

    pendingVersion = -1;
    lastShown = message = result;
    isError = ! result.startsWith ("Captured");
    messageTime = juce::Time::getMillisecondCounter();
    if (! isError && onCaptured)
        onCaptured();
}

//==============================================================================
juce::String CapturePanel::shownText() const
{
    if (isSaving())
        return juce::String::fromUTF8 ("Saving…");
    if (message.isNotEmpty())
        return message;
    if (isConnected())
        return "Grabs the last bars of every lane, bar line to bar line, as WAVs and a MIDI file. Find them under CAPTURES.";
    return "Connect your phone to capture what it plays.";
}

juce::Colour CapturePanel::shownColour (juce::uint32 nowMs) const
{
    if (isSaving())
        return gold;
    if (message.isEmpty())
        return faint;
    if (isError)
        return gold;
    const float elapsed = static_cast<float> (nowMs - messageTime);
    return teal.interpolatedWith (text, std::clamp (elapsed / fadeMs, 0.0f, 1.0f));
}

CapturePanel::Shown CapturePanel::current() const
{
    return { isConnected() && ! isSaving(), hovered, shownText(), shownColour (juce::Time::getMillisecondCounter()) };
}

bool CapturePanel::refresh()
{
    const auto now = current();
    const bool changed = ! paintedValid || ! (now == painted);
    if (changed)
        repaint();
    painted = now;
    paintedValid = true;
    return changed;
}

void CapturePanel::paint (juce::Graphics& g)
{
    if (g.getClipBounds().contains (getLocalBounds()))
    {
        painted = current();
        paintedValid = true;
    }

    const bool active = isConnected() && ! isSaving();
    for (int i = 0; i < static_cast<int> (barChoices.size()); ++i)
    {
        const auto area = buttonArea (i);
        neonChip (g, area, gold, juce::String (barChoices[static_cast<size_t> (i)]) + " BARS", active, active, 14.0f);
        if (active && hovered == i)
            glowOutline (g,
                         { static_cast<float> (area.getX()) + 0.5f, 40.5f, static_cast<float> (std::max (area.getWidth() - 1, 0)), static_cast<float> (std::max (area.getHeight() - 1, 0)) },
                         7.0f,
                         gold,
                         1.3f);
    }

    g.setFont (monoFont (13.0f));
    g.setColour (shownColour (juce::Time::getMillisecondCounter()));
    g.drawFittedText (shownText(), textArea(), juce::Justification::topLeft, 2, 1.0f);
}

//==============================================================================
juce::String CapturePanel::getTooltip()
{
    return tooltipAt (getMouseXYRelative());
}

juce::String CapturePanel::tooltipAt (juce::Point<int> p) const
{
    const int i = buttonAt (p);
    if (i >= 0)
        return "Save the last " + juce::String (barChoices[static_cast<size_t> (i)])
               + " bars of everything the phone played, cut on the bar line: a WAV of the Mix and of each lane, and a MIDI file of the notes. Fewer bars if that's all there is.";
    return "04 CAPTURE: the Bridge always keeps the last half minute the phone played. Hit a BARS button after a take you liked (even after you've stopped) and it's saved as files, listed under CAPTURES.";
}
