// drop-target: a plain window at a given place on the screen that accepts any files dropped
// on it, as a DAW's track does, and appends one line per drop to a file: the paths in the
// order received, separated by tabs. Used under Xvfb to check what a drag out of the plug-in
// hands another program. Ends on SIGTERM or SIGINT.

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace
{
std::atomic<bool> stopRequested { false };

class Target : public juce::Component,
               public juce::FileDragAndDropTarget
{
public:
    explicit Target (juce::File record)
        : out (std::move (record))
    {
    }

    bool isInterestedInFileDrag (const juce::StringArray&) override { return true; }

    void fileDragEnter (const juce::StringArray&, int, int) override
    {
        hovering = true;
        repaint();
    }

    void fileDragExit (const juce::StringArray&) override
    {
        hovering = false;
        repaint();
    }

    void filesDropped (const juce::StringArray& files, int, int) override
    {
        hovering = false;
        out.appendText (files.joinIntoString ("\t") + "\n");
        repaint();
    }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (hovering ? juce::Colours::darkgreen : juce::Colours::darkgrey);
        g.setColour (juce::Colours::white);
        g.drawText ("DAW TRACK", getLocalBounds(), juce::Justification::centred);
    }

private:
    juce::File out;
    bool hovering = false;
};
} // namespace

int main (int argc, char** argv)
{
    juce::Rectangle<int> area (0, 0, 300, 200);
    juce::File record;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const juce::String arg (argv[i]), value (argv[i + 1]);
        if (arg == "--area")
        {
            const auto n = juce::StringArray::fromTokens (value, ",", {});
            if (n.size() == 4)
                area = { n[0].getIntValue(), n[1].getIntValue(), n[2].getIntValue(), n[3].getIntValue() };
        }
        else if (arg == "--out")
        {
            record = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        }
    }
    if (record == juce::File())
    {
        std::fputs ("usage: drop-target --out FILE [--area X,Y,W,H]\n", stderr);
        return 2;
    }

    std::signal (SIGTERM, [] (int)
                 { stopRequested = true; });
    std::signal (SIGINT, [] (int)
                 { stopRequested = true; });

    const juce::ScopedJuceInitialiser_GUI juceSystem;
    Target target (record);
    target.setBounds (area);
    target.addToDesktop (0);
    target.setVisible (true);
    record.getSiblingFile (record.getFileName() + ".ready").replaceWithText ("ready\n");

    while (! stopRequested)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    return 0;
}
