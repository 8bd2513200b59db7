#pragma once

#include "AddressField.h"
#include "CapturePanel.h"
#include "EditorLook.h"
#include "LaneHelp.h"
#include "LanePanel.h"
#include "LoopList.h"
#include "link/Phone.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <vector>

class BridgeProcessor;

namespace bridgeui
{
// The status bar's line and colour for a connection state (Idle 0 ... Failed 4).
struct StatusLine
{
    juce::String text;
    juce::Colour colour;
};

// audioRunning: whether the host is calling the processor at all; phoneInUse: the phone that
// another instance in this DAW uses, when that kept this one from connecting to it.
StatusLine statusLine (int state, bool live, bool audioRunning, bool phonesFound, const juce::String& displayName, const juce::String& statusText, const juce::String& phoneInUse);

// The transport readout: its colour and its one status line.
juce::Colour transportColour (bool following, bool playing);
juce::String transportLine (bool following, bool playing, double beat);

// The height of a status-bar meter as a fraction of its box: never below 12 %.
float meterFraction (float level);

// Two phone records name the same phone: equal USB devices, or equal names on the network.
bool samePhone (const mvxbridge::Phone& a, const mvxbridge::Phone& b);
} // namespace bridgeui

// The plug-in's window: the header (logo, transport readout, status bar with meters), panel 01
// CONNECTION with its controls, panel 02 FROM THE PHONE (refresh button and loop list), panel 03
// LANES, panel 04 CAPTURE and the routing help.
// It reads and writes the processor's members directly and polls them every 50 ms, on the
// display's refresh, which wakes the message thread anyway: the editor adds no timer of its own.
class BridgeEditor : public juce::AudioProcessorEditor,
                     public juce::TooltipClient
{
public:
    explicit BridgeEditor (BridgeProcessor& p);
    ~BridgeEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    juce::String getTooltip() override;
    void mouseEnter (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;

    // Takes in what changed in the processor and repaints what that changes.
    void tick();
    static constexpr juce::uint32 tickMs = 50;

    // Rebuilds the phone picker when the phones or the connected phone changed.
    void refreshPhones();

    // The picker's last item, after the phones: opens the address field.
    static constexpr int addressItemId = 1000;

    // On each tick: repaints the parts of the header that changed since it was painted (the
    // status bar, or only its pulsing dot or its meters; the transport box) and returns them.
    juce::RectangleList<int> refreshHeader();
    juce::Rectangle<int> statusBarArea() const;
    juce::Rectangle<int> statusDotArea() const;
    juce::Rectangle<int> headerMeterArea() const;
    juce::Rectangle<int> transportArea() const;
    juce::Rectangle<int> transportFlashArea() const;

    // Opens or closes the "Connect by address…" field in panel 01 (in place of the latency row).
    void openAddressField();
    void closeAddressField();

    // The editor's own tooltip at a point in editor coordinates.
    juce::String tooltipAt (juce::Point<int> position) const;

    //==============================================================================
    BridgeProcessor& processor;
    BridgeLook look;
    // Only while the mouse is over the window: the tooltip window and the framework's mouse
    // watch it starts look for the mouse several times a second.
    std::optional<juce::TooltipWindow> tooltipWindow;
    juce::ComboBox phoneBox;
    juce::ComboBox latencyBox;
    AddressField addressField;
    juce::Label phoneLabel;
    juce::Label latencyLabel;
    juce::ToggleButton followToggle;
    juce::Label midiNote;
    LoopList library;
    LanePanel lanes;
    CapturePanel capturePanel;
    LaneHelp help;
    juce::TextButton refreshButton;
    juce::TextButton saveButton;
    juce::TextButton loadButton;
    std::vector<mvxbridge::Phone> pickerPhones;
    juce::StringArray phoneItems;
    juce::Rectangle<int> connectionArea, libraryArea, lanesArea, captureArea;
    juce::Image backgroundCache;
    juce::Image logo;
    int frameCount = 0;

private:
    void phoneChosen();
    void addressTyped (const juce::String& typed);
    void latencyChosen();
    void followClicked();
    void refreshClicked();
    void saveClicked();
    void loadClicked();
    bool requestSent (bool sent);

    // Everything the header shows, to repaint only the parts of it that changed.
    struct HeaderShown
    {
        juce::String status;
        juce::Colour statusColour;
        bool connected = false;
        float dotAlpha = 0.0f;
        std::array<float, LanePanel::numRows> meterHeights {};
        bool meterLit = false;
        juce::String tempo, transport;
        bool playing = false, following = false;
        float flash = 0.0f;
    };
    HeaderShown headerNow() const;
    HeaderShown headerPainted;
    bool headerPaintedValid = false;

    // The glowing frames of the status bar and of the transport box change only with the state,
    // so they are drawn into the cached background, which is redrawn when they change.
    struct Frames
    {
        juce::Colour status;
        bool transport = false, following = false, playing = false;
        bool operator== (const Frames& o) const
        {
            return status == o.status && transport == o.transport && following == o.following && playing == o.playing;
        }
    };
    static Frames framesFor (const HeaderShown& h);
    Frames backgroundFrames;

    void renderBackground (float scale, const Frames& frames);
    void paintLogo (juce::Graphics& g);
    void paintFrames (juce::Graphics& g, const Frames& frames);
    void paintTransport (juce::Graphics& g, const HeaderShown& h);
    void paintStatus (juce::Graphics& g, const HeaderShown& h);

    void onVBlank();
    juce::uint32 lastTick = 0;
    juce::VBlankAttachment vblank { this, [this]
                                    { onVBlank(); } };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BridgeEditor)
};
