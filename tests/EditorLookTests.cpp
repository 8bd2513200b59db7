// The editor's look: the built-in resources and fonts, the glow helpers and the stock widgets
// as BridgeLook draws them.

#include "EditorTestSupport.h"

#include "BinaryData.h"

using namespace editor_testing;

TEST (EditorResources, TableHoldsTheFourFilesInOrder)
{
    const char* const names[] = { "OrbitronBlack_ttf", "OrbitronBold_ttf", "ShareTechMonoRegular_ttf", "logo_png" };
    const char* const files[] = { "Orbitron-Black.ttf", "Orbitron-Bold.ttf", "ShareTechMono-Regular.ttf", "logo.png" };
    ASSERT_EQ (BinaryData::namedResourceListSize, 4);

    const juce::File folder (MVX_RESOURCES_DIR);
    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE (names[i]);
        EXPECT_STREQ (BinaryData::namedResourceList[i], names[i]);
        EXPECT_STREQ (BinaryData::originalFilenames[i], files[i]);
        EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename (names[i]), files[i]);

        // The bytes built in are the file's bytes.
        int size = 0;
        const auto* data = BinaryData::getNamedResource (names[i], size);
        juce::MemoryBlock onDisk;
        ASSERT_TRUE (folder.getChildFile (files[i]).loadFileAsData (onDisk));
        ASSERT_NE (data, nullptr);
        ASSERT_EQ (static_cast<size_t> (size), onDisk.getSize());
        EXPECT_EQ (std::memcmp (data, onDisk.getData(), onDisk.getSize()), 0);
    }
}

TEST (EditorResources, UnknownNamesFindNothing)
{
    int size = 123;
    EXPECT_EQ (BinaryData::getNamedResource ("logo.png", size), nullptr); // a file name, not a resource name
    EXPECT_EQ (size, 0);
    size = 123;
    EXPECT_EQ (BinaryData::getNamedResource (nullptr, size), nullptr);
    EXPECT_EQ (size, 0);
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("logo.png"), nullptr);
}

TEST (EditorResources, LogoIsA192SquareWithTransparency)
{
    const auto logo = juce::ImageCache::getFromMemory (BinaryData::logo_png, BinaryData::logo_pngSize);
    ASSERT_TRUE (logo.isValid());
    EXPECT_EQ (logo.getWidth(), 192);
    EXPECT_EQ (logo.getHeight(), 192);
    EXPECT_TRUE (logo.hasAlphaChannel());
    EXPECT_EQ (logo.getPixelAt (0, 0).getAlpha(), 0); // transparent corners: the editor's glow shows through
    EXPECT_GT (logo.getPixelAt (96, 100).getAlpha(), 0);
}

TEST (EditorFonts, ComeFromTheBuiltInTypefaces)
{
    const auto heavy = bridgeui::orbitron (25.0f, true);
    const auto bold = bridgeui::orbitron (14.0f, false);
    const auto mono = bridgeui::monoFont (13.5f);

    EXPECT_EQ (heavy.getTypefacePtr()->getName(), "Orbitron");
    EXPECT_TRUE (heavy.getTypefacePtr()->getStyle().contains ("Black"));
    EXPECT_EQ (bold.getTypefacePtr()->getName(), "Orbitron");
    EXPECT_EQ (bold.getTypefacePtr()->getStyle(), "Bold");
    EXPECT_EQ (mono.getTypefacePtr()->getName(), "Share Tech Mono");

    EXPECT_FLOAT_EQ (heavy.getHeight(), 25.0f);
    EXPECT_FLOAT_EQ (bold.getExtraKerningFactor(), 0.12f);
    EXPECT_FLOAT_EQ (mono.getExtraKerningFactor(), 0.0f);

    // Shared for the life of the process, not parsed per call.
    EXPECT_EQ (bridgeui::monoFont (9.0f).getTypefacePtr(), mono.getTypefacePtr());
    EXPECT_EQ (bridgeui::orbitron (9.0f, false).getTypefacePtr(), bold.getTypefacePtr());
}

TEST (EditorFonts, SymbolsTheFontsLackStillHaveShapes)
{
    // The arrows, check mark, command and option keys and the refresh arrow appear in the
    // texts; without a glyph of their own they would draw as the font's missing-glyph box.
    for (const auto& font : { bridgeui::monoFont (15.0f), bridgeui::orbitron (10.5f, false) })
    {
        auto face = font.getTypefacePtr();
        juce::Path box, letter;
        face->getOutlineForGlyph (0xe000, box); // private use: no font here has it
        face->getOutlineForGlyph ('E', letter);
        for (const juce::juce_wchar c : { 0x2192, 0x21e2, 0x2713, 0x2318, 0x2325, 0x21bb })
        {
            SCOPED_TRACE (juce::String::toHexString (static_cast<int> (c)).toStdString());
            juce::Path shape;
            face->getOutlineForGlyph (static_cast<int> (c), shape);
            ASSERT_FALSE (shape.isEmpty());
            EXPECT_NE (shape.toString(), box.toString());
            EXPECT_GT (face->getStringWidth (juce::String::charToString (c)), 0.2f);
            // About as tall as a capital, within the line.
            EXPECT_LT (shape.getBounds().getHeight(), letter.getBounds().getHeight() * 1.4f);
        }
    }
}

//==============================================================================
TEST (EditorGlow, InnerStrokeStaysAtStrengthZeroAndTheOuterOnesFollowStrength)
{
    // A white outline with its left edge on a pixel centre: the 1.2-pixel inner stroke covers
    // column 20 completely, the outer strokes lie 1.2 to 3.6 pixels further out.
    const auto outlineAt = [] (float strength)
    {
        juce::Image image (juce::Image::ARGB, 80, 80, true);
        juce::Graphics g (image);
        bridgeui::glowOutline (g, { 20.5f, 20.5f, 40.0f, 40.0f }, 4.0f, juce::Colours::white, strength);
        return image;
    };

    const auto none = outlineAt (0.0f);
    EXPECT_NEAR (none.getPixelAt (20, 40).getAlpha(), 0x5c, 2);
    EXPECT_EQ (none.getPixelAt (17, 40).getAlpha(), 0);

    const auto full = outlineAt (1.0f);
    EXPECT_NEAR (full.getPixelAt (20, 40).getAlpha(), 0xe6, 6); // with a sliver of stroke 3
    EXPECT_GT (full.getPixelAt (17, 40).getAlpha(), 0);
    EXPECT_EQ (full.getPixelAt (14, 40).getAlpha(), 0);
}

TEST (EditorGlow, PanelHasItsAccentBarAndHeaderGlow)
{
    juce::Image image (juce::Image::ARGB, 300, 200, true);
    {
        juce::Graphics g (image);
        bridgeui::drawPanel (g, { 10, 10, 280, 180 }, bridgeui::orange, "03", nullptr);
    }

    EXPECT_LE (colourDistance (image.getPixelAt (150, 11), bridgeui::orange), 2);
    EXPECT_EQ (image.getPixelAt (150, 11).getAlpha(), 0xff);
    EXPECT_EQ (image.getPixelAt (10, 10).getAlpha(), 0); // outside the rounded corner
    // Header glow fades from the accent into the card gradient.
    const auto glowTop = image.getPixelAt (150, 16), glowBottom = image.getPixelAt (150, 60);
    EXPECT_GT (glowTop.getRed() - glowTop.getBlue(), glowBottom.getRed() - glowBottom.getBlue());
}

//==============================================================================
// A parent with the look, so its children draw through it.
struct LookHost : juce::Component
{
    LookHost() { setLookAndFeel (&look); }
    ~LookHost() override { setLookAndFeel (nullptr); }

    BridgeLook look;
};

TEST (EditorLookWidgets, DisabledButtonIsAWellWithoutGlowWhateverItsAccent)
{
    LookHost host;
    host.setSize (200, 60);
    juce::TextButton button ("SAVE");
    button.setColour (juce::TextButton::textColourOffId, bridgeui::teal);
    host.addAndMakeVisible (button);
    button.setBounds (0, 0, 200, 60);

    const auto enabled = render (host);
    button.setEnabled (false);
    const auto disabled = render (host);

    // Left part of the face, away from the text.
    EXPECT_LE (colourDistance (disabled.getPixelAt (12, 30), bridgeui::well), 1);
    EXPECT_EQ (disabled.getPixelAt (1, 30).getAlpha(), 0); // no glow outside the face
    EXPECT_GT (enabled.getPixelAt (1, 30).getAlpha(), 0);
    EXPECT_GT (enabled.getPixelAt (12, 30).getGreen(), disabled.getPixelAt (12, 30).getGreen() + 5);

    // The label keeps the accent whatever the toggle state.
    EXPECT_EQ (button.findColour (juce::TextButton::textColourOnId), bridgeui::teal);
}

TEST (EditorLookWidgets, SwitchShowsItsStateAndSurvivesANarrowWidth)
{
    LookHost host;
    host.setSize (300, 28);
    juce::ToggleButton toggle ("Follow");
    host.addAndMakeVisible (toggle);
    toggle.setBounds (0, 0, 300, 28);

    toggle.setToggleState (true, juce::dontSendNotification);
    const auto on = render (host);
    toggle.setToggleState (false, juce::dontSendNotification);
    const auto off = render (host);

    // Knob right and teal when on, left and faint when off (track at x0 = 2, y0 = 3).
    EXPECT_LE (colourDistance (on.getPixelAt (33, 14), bridgeui::teal), 3);
    EXPECT_LE (colourDistance (off.getPixelAt (13, 14), bridgeui::faint), 3);

    toggle.setBounds (0, 0, 30, 28); // narrower than the track: centred, text has no room
    const auto narrow = render (host);
    int inside = 0, outside = 0;
    for (int y = 0; y < 28; ++y)
        for (int x = 0; x < 300; ++x)
            (x < 30 ? inside : outside) += narrow.getPixelAt (x, y).getAlpha() > 0 ? 1 : 0;
    EXPECT_GT (inside, 30); // the track is drawn, inside the switch
    EXPECT_EQ (outside, 0); // and nothing spills beside it
}

TEST (EditorLookWidgets, TooltipFlipsAwayFromTheFarEdgesAndStaysInsideTheArea)
{
    BridgeLook look;
    const juce::Rectangle<int> area (0, 0, 1000, 800);
    const auto text = juce::String ("A tooltip long enough to wrap onto a second line at three hundred and thirty pixels wide.");

    const auto nearTopLeft = look.getTooltipBounds (text, { 100, 100 }, area);
    EXPECT_EQ (nearTopLeft.getX(), 116);
    EXPECT_EQ (nearTopLeft.getY(), 118);
    EXPECT_LE (nearTopLeft.getWidth(), 330 + 24 + 1);
    EXPECT_GT (nearTopLeft.getHeight(), 2 * 13); // wrapped

    const auto nearBottomRight = look.getTooltipBounds (text, { 900, 700 }, area);
    EXPECT_EQ (nearBottomRight.getRight(), 900 - 12);
    EXPECT_EQ (nearBottomRight.getBottom(), 700 - 8);

    const juce::Rectangle<int> tiny (0, 0, 120, 30);
    const auto capped = look.getTooltipBounds (text, { 60, 15 }, tiny);
    EXPECT_TRUE (tiny.contains (capped));
}

TEST (EditorLookWidgets, PopupMenuItemsTickHighlightAndSeparate)
{
    BridgeLook look;
    const auto item = [&] (int width, bool separator, bool active, bool highlighted, bool ticked)
    {
        juce::Image image (juce::Image::ARGB, width, 30, true);
        juce::Graphics g (image);
        look.drawPopupMenuItem (g, { 0, 0, width, 30 }, separator, active, highlighted, ticked, false, "Ana's iPhone", {}, nullptr, nullptr);
        return image;
    };

    // Tick column 20 wide inside the 4-pixel inset: the dot's middle is at (14, 15).
    EXPECT_LE (colourDistance (item (300, false, true, false, true).getPixelAt (14, 15), bridgeui::teal), 3);
    EXPECT_EQ (item (300, false, true, false, false).getPixelAt (14, 15).getAlpha(), 0);

    // Highlighted: a faint teal fill; inactive items are never highlighted.
    EXPECT_EQ (item (300, false, true, true, false).getPixelAt (280, 4).getAlpha(), 0x24);
    EXPECT_EQ (item (300, false, false, true, false).getPixelAt (280, 4).getAlpha(), 0);

    // A separator is a one-pixel line across the middle, 8 pixels in from the sides.
    const auto separator = item (300, true, true, false, false);
    EXPECT_LE (colourDistance (separator.getPixelAt (150, 14), bridgeui::line), 1);
    EXPECT_EQ (separator.getPixelAt (150, 14).getAlpha(), 0xff);
    EXPECT_EQ (separator.getPixelAt (5, 14).getAlpha(), 0);
    EXPECT_EQ (separator.getPixelAt (150, 16).getAlpha(), 0);

    // Too narrow for text: the tick column takes what there is, the dot still in it.
    const auto narrowItem = item (24, false, true, true, true);
    EXPECT_LE (colourDistance (narrowItem.getPixelAt (14, 15), bridgeui::teal), 3);
}

TEST (EditorLookWidgets, ComboBoxGlowsWhileOpenAndPlacesItsText)
{
    LookHost host;
    host.setSize (300, 36);
    juce::ComboBox box;
    box.addItem ("Normal", 1);
    box.setSelectedId (1, juce::dontSendNotification);
    host.addAndMakeVisible (box);
    box.setBounds (0, 0, 300, 36);

    const auto face = [&] (bool buttonDown)
    {
        juce::Image image (juce::Image::ARGB, 300, 36, true);
        juce::Graphics g (image);
        host.look.drawComboBox (g, 300, 36, buttonDown, 0, 0, 300, 36, box);
        return image;
    };

    // Open (or hovered, or focused): a glow reaches past the outline to the edge.
    EXPECT_EQ (face (false).getPixelAt (150, 0).getAlpha(), 0);
    EXPECT_GT (face (true).getPixelAt (150, 0).getAlpha(), 0);
    EXPECT_LE (colourDistance (face (false).getPixelAt (150, 18), bridgeui::well), 1);
    // The chevron is teal, at the right end.
    EXPECT_EQ (nearest (face (false).getPixelAt (300 - 20, 20), { bridgeui::teal, bridgeui::well }), 0);

    // The label sits at (12, 1) in the combo box font.
    auto* label = dynamic_cast<juce::Label*> (box.getChildComponent (0));
    ASSERT_NE (label, nullptr);
    EXPECT_EQ (label->getBounds(), juce::Rectangle<int> (12, 1, 300 - 44, 34));
    EXPECT_EQ (label->getFont().getTypefacePtr()->getName(), "Share Tech Mono");
    EXPECT_FLOAT_EQ (label->getFont().getHeight(), 16.0f);
}
