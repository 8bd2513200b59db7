#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

// The editor's own visual language, shared by its window and panels only: a near-black night
// sky, dark cards, thin lines and neon accents. Nothing outside editor/ includes this.
namespace bridgeui
{
//==============================================================================
// Palette.
inline const juce::Colour night { 0xff030304 };
inline const juce::Colour panel { 0xff0d0b1a };
inline const juce::Colour card { 0xff120f22 };
inline const juce::Colour well { 0xff07060f };
inline const juce::Colour line { 0xff241d3d };
inline const juce::Colour text { 0xffeafff8 };
inline const juce::Colour body { 0xffc8c8dc };
inline const juce::Colour dim { 0xffa3abc0 };
inline const juce::Colour faint { 0xff8f9ab0 };
inline const juce::Colour violet { 0xffb77cff };
inline const juce::Colour teal { 0xff3dffd0 };
inline const juce::Colour gold { 0xffffcf6b };
inline const juce::Colour orange { 0xffffb347 };
inline const juce::Colour blue { 0xff9fb8ff };
inline const juce::Colour red { 0xffff4f7b };

// Main, Drums, Loops A, Loops B, One Shots, FX.
inline const std::array<juce::Colour, 6> laneColours { text, orange, teal, violet, gold, blue };

//==============================================================================
// Fonts, from the typefaces built into the plug-in (never the system's).

// Orbitron Black (heavy) or Bold, letters spread by 12 % of the height.
juce::Font orbitron (float size, bool heavy);

// Share Tech Mono.
juce::Font monoFont (float size);

// The tooltip text: monoFont (13.5) in `text`, balanced lines at most 330 wide.
juce::TextLayout tooltipLayout (const juce::String& tip);

//==============================================================================
// Drawing helpers. The glows are plain strokes and repeated text, no blur.

// Four rounded outlines around r, the outer three fading with `strength`.
void glowOutline (juce::Graphics& g, juce::Rectangle<float> r, float cornerSize, juce::Colour colour, float strength);

// Text over two rings of eight faint copies; the caller sets the font.
void glowText (juce::Graphics& g,
               const juce::String& s,
               juce::Rectangle<float> r,
               juce::Justification justification,
               juce::Colour colour,
               juce::Colour glow,
               float radius,
               float strength);

// The frame of one numbered panel: card gradient, hairline, accent bar and header glow,
// glowing number and title. Null texts draw as empty.
void drawPanel (juce::Graphics& g, juce::Rectangle<int> r, juce::Colour accent, const char* number, const char* title);

// A small rounded push-button face with centred text.
void neonChip (juce::Graphics& g,
               juce::Rectangle<int> r,
               juce::Colour colour,
               const juce::String& s,
               bool on,
               bool enabled,
               float fontSize);
} // namespace bridgeui

//==============================================================================
// Draws the framework's stock widgets (text buttons, the switch, combo boxes, popup menus,
// tooltips) in the editor's style. A text button's accent is its text colour for the off state.
class BridgeLook : public juce::LookAndFeel_V4
{
public:
    BridgeLook();
    ~BridgeLook() override;

    void drawButtonBackground (juce::Graphics& g,
                               juce::Button& button,
                               const juce::Colour& backgroundColour,
                               bool highlighted,
                               bool down) override;
    juce::Font getTextButtonFont (juce::TextButton& button, int buttonHeight) override;
    void drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool down) override;
    void drawPopupMenuBackground (juce::Graphics& g, int width, int height) override;
    void drawPopupMenuItem (juce::Graphics& g,
                            const juce::Rectangle<int>& area,
                            bool isSeparator,
                            bool isActive,
                            bool isHighlighted,
                            bool isTicked,
                            bool hasSubMenu,
                            const juce::String& itemText,
                            const juce::String& shortcutKeyText,
                            const juce::Drawable* icon,
                            const juce::Colour* textColour) override;
    juce::Font getPopupMenuFont() override;
    void drawComboBox (juce::Graphics& g,
                       int width,
                       int height,
                       bool isButtonDown,
                       int buttonX,
                       int buttonY,
                       int buttonW,
                       int buttonH,
                       juce::ComboBox& box) override;
    juce::Font getComboBoxFont (juce::ComboBox& box) override;
    void fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
    void drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
    void positionComboBoxText (juce::ComboBox& box, juce::Label& label) override;
    juce::Rectangle<int> getTooltipBounds (const juce::String& tipText,
                                           juce::Point<int> screenPos,
                                           juce::Rectangle<int> parentArea) override;
    void drawTooltip (juce::Graphics& g, const juce::String& tipText, int width, int height) override;
};
