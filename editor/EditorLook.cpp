#include "EditorLook.h"

#include "BinaryData.h"

#include <algorithm>
#include <cmath>

namespace bridgeui
{
namespace
{
    // Six symbols the texts use that none of the three fonts has (the arrow and the dashed
    // arrow of the chips, the check mark, the Mac's command and option keys, the refresh arrow). They are added to each face as
    // glyphs stroked in the face's own weight, so they render from the built-in fonts too.
    void addSymbolGlyphs (juce::Typeface& face)
    {
        auto* custom = dynamic_cast<juce::CustomTypeface*> (&face);
        if (custom == nullptr)
            return;

        juce::Path probe;
        face.getOutlineForGlyph ('H', probe);
        const float cap = probe.getBounds().getHeight();
        face.getOutlineForGlyph ('|', probe);
        const float stem = std::max (0.04f, probe.getBounds().getWidth());
        const float width = std::max (face.getStringWidth ("M"), cap * 1.2f);
        const float mid = -cap / 2.0f;

        const auto add = [&] (juce::juce_wchar c, const juce::Path& strokes)
        {
            juce::Path outline;
            juce::PathStrokeType (stem, juce::PathStrokeType::curved, juce::PathStrokeType::rounded).createStrokedPath (outline, strokes);
            custom->addGlyph (c, outline, width);
        };

        juce::Path arrow; // U+2192 rightwards arrow
        arrow.startNewSubPath (width * 0.1f, mid);
        arrow.lineTo (width * 0.9f, mid);
        arrow.startNewSubPath (width * 0.9f - cap * 0.3f, mid - cap * 0.3f);
        arrow.lineTo (width * 0.9f, mid);
        arrow.lineTo (width * 0.9f - cap * 0.3f, mid + cap * 0.3f);
        add (0x2192, arrow);

        juce::Path dashedArrow; // U+21E2 rightwards dashed arrow
        for (const float from : { 0.1f, 0.38f, 0.66f })
        {
            dashedArrow.startNewSubPath (width * from, mid);
            dashedArrow.lineTo (width * std::min (from + 0.16f, 0.9f), mid);
        }
        dashedArrow.startNewSubPath (width * 0.9f - cap * 0.3f, mid - cap * 0.3f);
        dashedArrow.lineTo (width * 0.9f, mid);
        dashedArrow.lineTo (width * 0.9f - cap * 0.3f, mid + cap * 0.3f);
        add (0x21e2, dashedArrow);

        juce::Path check; // U+2713 check mark
        check.startNewSubPath (width * 0.14f, -cap * 0.45f);
        check.lineTo (width * 0.4f, -cap * 0.08f);
        check.lineTo (width * 0.88f, -cap * 0.95f);
        add (0x2713, check);

        juce::Path option; // U+2325 option key
        option.startNewSubPath (width * 0.08f, -cap);
        option.lineTo (width * 0.36f, -cap);
        option.lineTo (width * 0.64f, 0.0f);
        option.lineTo (width * 0.92f, 0.0f);
        option.startNewSubPath (width * 0.6f, -cap);
        option.lineTo (width * 0.92f, -cap);
        add (0x2325, option);

        juce::Path command; // U+2318 place of interest (command key)
        const float cx = width / 2.0f, q = cap * 0.17f, r = cap * 0.16f;
        for (const float sx : { -1.0f, 1.0f })
        {
            command.startNewSubPath (cx - q - r, mid + sx * q);
            command.lineTo (cx + q + r, mid + sx * q);
            command.startNewSubPath (cx + sx * q, mid - q - r);
            command.lineTo (cx + sx * q, mid + q + r);
            for (const float sy : { -1.0f, 1.0f })
                command.addEllipse (cx + sx * (q + r) - r, mid + sy * (q + r) - r, 2.0f * r, 2.0f * r);
        }
        add (0x2318, command);

        juce::Path refresh; // U+21BB clockwise open circle arrow
        const float radius = cap * 0.45f;
        const float end = juce::MathConstants<float>::twoPi * 0.93f;
        refresh.addCentredArc (cx, mid, radius, radius, 0.0f, juce::MathConstants<float>::pi * 0.3f, end, true);
        const juce::Point<float> tip (cx + radius * std::sin (end), mid - radius * std::cos (end));
        refresh.startNewSubPath (tip.x - cap * 0.26f, tip.y - cap * 0.2f);
        refresh.lineTo (tip);
        refresh.lineTo (tip.x - cap * 0.22f, tip.y + cap * 0.24f);
        add (0x21bb, refresh);
    }

    juce::Typeface::Ptr typefaceFrom (const char* data, int size)
    {
        auto face = juce::Typeface::createSystemTypefaceFor (data, static_cast<size_t> (size));
        if (face != nullptr)
            addSymbolGlyphs (*face);
        return face;
    }

    struct OrbitronFaces
    {
        juce::Typeface::Ptr heavy = typefaceFrom (BinaryData::OrbitronBlack_ttf, BinaryData::OrbitronBlack_ttfSize);
        juce::Typeface::Ptr bold = typefaceFrom (BinaryData::OrbitronBold_ttf, BinaryData::OrbitronBold_ttfSize);
    };

    juce::Typeface::Ptr monoTypeface()
    {
        // Parsed once per process and shared by every editor of every instance.
        static const juce::Typeface::Ptr mono = typefaceFrom (BinaryData::ShareTechMonoRegular_ttf, BinaryData::ShareTechMonoRegular_ttfSize);
        return mono;
    }
} // namespace

juce::Font orbitron (float size, bool heavy)
{
    static const OrbitronFaces faces;
    juce::Font font (heavy ? faces.heavy : faces.bold);
    font.setHeight (size);
    font.setExtraKerningFactor (0.12f);
    return font;
}

juce::Font monoFont (float size)
{
    juce::Font font (monoTypeface());
    font.setHeight (size);
    return font;
}

juce::TextLayout tooltipLayout (const juce::String& tip)
{
    juce::AttributedString s;
    s.setJustification (juce::Justification::topLeft);
    s.setWordWrap (juce::AttributedString::byWord);
    s.setLineSpacing (0.0f);
    s.append (tip, monoFont (13.5f), text);

    juce::TextLayout layout;
    layout.createLayoutWithBalancedLineLengths (s, 330.0f, 1.0e7f);
    return layout;
}

void glowOutline (juce::Graphics& g, juce::Rectangle<float> r, float cornerSize, juce::Colour colour, float strength)
{
    static constexpr float spread[] = { 3.6f, 2.4f, 1.2f };
    static constexpr float alpha[] = { 0.07f, 0.14f, 0.21f };
    for (int i = 0; i < 3; ++i)
    {
        g.setColour (colour.withAlpha (alpha[i] * strength));
        g.drawRoundedRectangle (r.expanded (spread[i]), cornerSize + spread[i], 1.6f);
    }
    g.setColour (colour.withAlpha (0.9f * std::min (1.0f, strength + 0.4f)));
    g.drawRoundedRectangle (r, cornerSize, 1.2f);
}

void glowText (juce::Graphics& g,
               const juce::String& s,
               juce::Rectangle<float> r,
               juce::Justification justification,
               juce::Colour colour,
               juce::Colour glow,
               float radius,
               float strength)
{
    const auto ring = [&] (float distance, float alpha)
    {
        g.setColour (glow.withAlpha (alpha));
        for (int k = 0; k < 8; ++k)
        {
            const auto angle = juce::MathConstants<float>::pi * 0.25f * static_cast<float> (k);
            g.drawText (s, r.translated (distance * std::cos (angle), distance * std::sin (angle)), justification, false);
        }
    };

    ring (2.0f * radius, 0.08f * strength);
    ring (radius, 0.16f * strength);
    g.setColour (colour);
    g.drawText (s, r, justification, false);
}

void drawPanel (juce::Graphics& g, juce::Rectangle<int> r, juce::Colour accent, const char* number, const char* title)
{
    const auto rf = r.toFloat();
    const auto x = rf.getX(), y = rf.getY(), w = rf.getWidth();

    g.setGradientFill (juce::ColourGradient (card, 0.0f, y, panel, 0.0f, rf.getBottom(), false));
    g.fillRoundedRectangle (rf, 14.0f);
    g.setColour (line);
    g.drawRoundedRectangle (rf.reduced (0.5f), 14.0f, 1.0f);

    {
        // The header glow and the accent bar follow the panel's rounded corners.
        const juce::Graphics::ScopedSaveState saved (g);
        juce::Path outline;
        outline.addRoundedRectangle (rf, 14.0f);
        g.reduceClipRegion (outline);
        g.setGradientFill (juce::ColourGradient (accent.withAlpha (static_cast<juce::uint8> (0x38)), 0.0f, y, accent.withAlpha (static_cast<juce::uint8> (0)), 0.0f, y + 46.0f, false));
        g.fillRect (juce::Rectangle<float> (x, y, w, 46.0f));
        g.setColour (accent);
        g.fillRoundedRectangle (juce::Rectangle<float> (x, y, w, 3.0f), 1.5f);
    }

    const int tw = std::max (0, r.getWidth() - 36);
    const int nw = std::min (38, tw);
    g.setFont (orbitron (15.0f, false));
    glowText (g, juce::String::fromUTF8 (number != nullptr ? number : ""), juce::Rectangle<int> (r.getX() + 18, r.getY() + 12, nw, 24).toFloat(), juce::Justification::centredLeft, accent, accent, 1.2f, 0.35f);

    g.setFont (orbitron (14.0f, false));
    g.setColour (text);
    g.drawText (juce::String::fromUTF8 (title != nullptr ? title : ""), juce::Rectangle<int> (r.getX() + 18 + nw, r.getY() + 12, tw - nw, 24).toFloat(), juce::Justification::centredLeft, true);
}

void neonChip (juce::Graphics& g,
               juce::Rectangle<int> r,
               juce::Colour colour,
               const juce::String& s,
               bool on,
               bool enabled,
               float fontSize)
{
    const auto rf = r.toFloat();
    g.setColour (on ? colour.withAlpha (static_cast<juce::uint8> (0x29)) : well);
    g.fillRoundedRectangle (rf, 7.0f);

    const juce::Rectangle<float> edge (rf.getX() + 0.5f, rf.getY() + 0.5f, rf.getWidth() - 1.0f, rf.getHeight() - 1.0f);
    if (on && enabled)
    {
        glowOutline (g, edge, 7.0f, colour, 0.8f);
    }
    else
    {
        g.setColour (enabled ? line.brighter (0.5f) : line);
        g.drawRoundedRectangle (edge, 7.0f, 1.0f);
    }

    g.setColour (! enabled ? faint.withAlpha (static_cast<juce::uint8> (0x80)) : (on ? colour : dim));
    g.setFont (monoFont (fontSize));
    g.drawText (s, r, juce::Justification::centred, true);
}
} // namespace bridgeui

//==============================================================================
using namespace bridgeui;

BridgeLook::BridgeLook()
{
    setColour (juce::PopupMenu::backgroundColourId, panel);
    setColour (juce::PopupMenu::textColourId, body);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, teal.withAlpha (static_cast<juce::uint8> (0x29)));
    setColour (juce::PopupMenu::highlightedTextColourId, teal);
    setColour (juce::ComboBox::textColourId, text);
    setColour (juce::Label::textColourId, dim);

    // Any text drawn with the framework's default font still uses a built-in typeface:
    // the plug-in never depends on the fonts installed on the user's system.
    setDefaultSansSerifTypeface (monoFont (15.0f).getTypefacePtr());
}

BridgeLook::~BridgeLook() = default;

void BridgeLook::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&, bool highlighted, bool down)
{
    const auto accent = button.findColour (juce::TextButton::textColourOffId);
    const auto r = button.getLocalBounds().toFloat().reduced (2.5f);

    if (! button.isEnabled())
    {
        g.setColour (well);
        g.fillRoundedRectangle (r, 9.0f);
        g.setColour (line);
        g.drawRoundedRectangle (r, 9.0f, 1.0f);
    }
    else
    {
        g.setColour (accent.withAlpha (static_cast<juce::uint8> (down ? 0x47 : (highlighted ? 0x2e : 0x17))));
        g.fillRoundedRectangle (r, 9.0f);
        glowOutline (g, r, 9.0f, accent, highlighted ? 1.0f : 0.55f);
    }

    // The label keeps the accent whatever the toggle state.
    button.setColour (juce::TextButton::textColourOnId, accent);
}

juce::Font BridgeLook::getTextButtonFont (juce::TextButton&, int)
{
    return orbitron (10.5f, false);
}

void BridgeLook::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool)
{
    const bool on = button.getToggleState();
    const int w = button.getWidth(), h = button.getHeight();
    const int sw = std::min (w, 46);
    const int x0 = (sw - 42) / 2, y0 = (h - 22) / 2;
    const juce::Rectangle<float> track (static_cast<float> (x0), static_cast<float> (y0), 42.0f, 22.0f);

    g.setColour (on ? teal.withAlpha (static_cast<juce::uint8> (0x38)) : well);
    g.fillRoundedRectangle (track, 11.0f);

    const auto disc = [&] (float cx, float diameter, juce::Colour c)
    {
        g.setColour (c);
        g.fillEllipse (static_cast<float> (x0) + cx - diameter / 2.0f, static_cast<float> (y0) + 11.0f - diameter / 2.0f, diameter, diameter);
    };

    if (on)
    {
        glowOutline (g, track, 11.0f, teal, highlighted ? 1.0f : 0.7f);
        disc (31.0f, 22.0f, teal.withAlpha (static_cast<juce::uint8> (0x59)));
        disc (31.0f, 16.0f, teal);
    }
    else
    {
        g.setColour (highlighted ? dim : line.brighter (0.5f));
        g.drawRoundedRectangle (track, 11.0f, 1.2f);
        disc (11.0f, 16.0f, faint);
    }

    const int gap = std::min (w - sw, 10);
    g.setFont (monoFont (15.0f));
    g.setColour (on ? text : dim);
    g.drawText (button.getButtonText(), juce::Rectangle<int> (sw + gap, 0, w - sw - gap, h), juce::Justification::centredLeft, true);
}

void BridgeLook::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.fillAll (panel);
    g.setColour (teal.withAlpha (static_cast<juce::uint8> (0x80)));
    g.drawRect (0, 0, width, height, 1);
}

void BridgeLook::drawPopupMenuItem (juce::Graphics& g,
                                    const juce::Rectangle<int>& area,
                                    bool isSeparator,
                                    bool isActive,
                                    bool isHighlighted,
                                    bool isTicked,
                                    bool,
                                    const juce::String& itemText,
                                    const juce::String&,
                                    const juce::Drawable*,
                                    const juce::Colour*)
{
    if (isSeparator)
    {
        g.setColour (line);
        g.fillRect (area.getX() + 8, area.getY() + (area.getHeight() - 1) / 2, area.getWidth() - 16, 1);
        return;
    }

    const auto r = area.reduced (4, 1);
    if (isActive && isHighlighted)
    {
        g.setColour (teal.withAlpha (static_cast<juce::uint8> (0x24)));
        g.fillRoundedRectangle (r.toFloat(), 6.0f);
    }

    const int s = std::min (r.getWidth(), 20);
    if (isTicked)
    {
        g.setColour (teal);
        g.fillEllipse (static_cast<float> (r.getX()) + static_cast<float> (s - 6) / 2.0f,
                       static_cast<float> (r.getY()) + static_cast<float> (r.getHeight() - 6) / 2.0f,
                       6.0f,
                       6.0f);
    }

    g.setFont (getPopupMenuFont());
    g.setColour (! isActive ? faint : ((isTicked || isHighlighted) ? teal : body));
    g.drawText (itemText, juce::Rectangle<int> (r.getX() + s, r.getY(), r.getWidth() - s, r.getHeight()), juce::Justification::centredLeft, true);
}

juce::Font BridgeLook::getPopupMenuFont()
{
    return monoFont (15.0f);
}

void BridgeLook::drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown, int, int, int, int, juce::ComboBox& box)
{
    const bool lit = isButtonDown || box.isMouseOver (true) || box.hasKeyboardFocus (true);
    const auto w = static_cast<float> (width), h = static_cast<float> (height);

    g.setColour (well);
    g.fillRoundedRectangle (1.0f, 1.0f, w - 2.0f, h - 2.0f, 9.0f);

    const juce::Rectangle<float> edge (1.5f, 1.5f, w - 3.0f, h - 3.0f);
    if (lit)
    {
        glowOutline (g, edge, 9.0f, teal, 0.6f);
    }
    else
    {
        g.setColour (line.brighter (0.4f));
        g.drawRoundedRectangle (edge, 9.0f, 1.0f);
    }

    juce::Path chevron;
    chevron.startNewSubPath (w - 25.0f, h / 2.0f - 2.5f);
    chevron.lineTo (w - 20.0f, h / 2.0f + 2.5f);
    chevron.lineTo (w - 15.0f, h / 2.0f - 2.5f);
    g.setColour (teal);
    g.strokePath (chevron, juce::PathStrokeType (1.8f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

// Text fields look like the pickers: a dark well, a hairline, the teal glow while typing.
void BridgeLook::fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor&)
{
    g.setColour (well);
    g.fillRoundedRectangle (1.0f, 1.0f, static_cast<float> (width) - 2.0f, static_cast<float> (height) - 2.0f, 9.0f);
}

void BridgeLook::drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    const juce::Rectangle<float> edge (1.5f, 1.5f, static_cast<float> (width) - 3.0f, static_cast<float> (height) - 3.0f);
    if (editor.hasKeyboardFocus (true) || editor.isMouseOver (true))
    {
        glowOutline (g, edge, 9.0f, teal, 0.6f);
        return;
    }
    g.setColour (line.brighter (0.4f));
    g.drawRoundedRectangle (edge, 9.0f, 1.0f);
}

juce::Font BridgeLook::getComboBoxFont (juce::ComboBox&)
{
    return monoFont (16.0f);
}

void BridgeLook::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    label.setBounds (12, 1, box.getWidth() - 44, box.getHeight() - 2);
    label.setFont (getComboBoxFont (box));
}

juce::Rectangle<int> BridgeLook::getTooltipBounds (const juce::String& tipText, juce::Point<int> screenPos, juce::Rectangle<int> parentArea)
{
    const auto layout = tooltipLayout (tipText);
    const int w = static_cast<int> (std::ceil (layout.getWidth())) + 24;
    const int h = static_cast<int> (std::ceil (layout.getHeight())) + 18;

    // Away from the pointer, towards the middle of the area, so the tip is never under it.
    const int x = screenPos.x > parentArea.getCentreX() ? screenPos.x - (w + 12) : screenPos.x + 16;
    const int y = screenPos.y > parentArea.getCentreY() ? screenPos.y - (h + 8) : screenPos.y + 18;

    return juce::Rectangle<int> (x, y, std::min (w, parentArea.getWidth()), std::min (h, parentArea.getHeight()))
        .constrainedWithin (parentArea);
}

void BridgeLook::drawTooltip (juce::Graphics& g, const juce::String& tipText, int width, int height)
{
    const auto w = static_cast<float> (width), h = static_cast<float> (height);
    g.setColour (well);
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 8.0f);
    g.setColour (teal.withAlpha (static_cast<juce::uint8> (0xbf)));
    g.drawRoundedRectangle (0.5f, 0.5f, w - 1.0f, h - 1.0f, 8.0f, 1.0f);
    tooltipLayout (tipText).draw (g, juce::Rectangle<float> (12.0f, 9.0f, w - 24.0f, h - 18.0f));
}
