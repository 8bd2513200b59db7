// Probes the pictures tools/editor-shot made of the editor of a running processor: the panels'
// accent bars, the status dot in its state's colour, the transport box when the DAW has a
// tempo, the routing help over everything. A blank, shifted or stale picture fails here.

#include "EditorTestSupport.h"

#include <cmath>

using namespace editor_testing;

namespace
{
juce::File shotFolder()
{
    const char* folder = std::getenv ("MVX_SHOT_DIR");
    return folder != nullptr ? juce::File (folder) : juce::File();
}

struct Shot
{
    juce::Image image;
    juce::StringPairArray facts;
};

Shot loadShot (const char* name)
{
    Shot shot;
    const auto folder = shotFolder();
    shot.image = juce::ImageFileFormat::loadFrom (folder.getChildFile (juce::String (name) + ".png"));
    for (const auto& line : juce::StringArray::fromLines (folder.getChildFile (juce::String (name) + ".txt").loadFileAsString()))
        if (line.contains ("="))
            shot.facts.set (line.upToFirstOccurrenceOf ("=", false, false), line.fromFirstOccurrenceOf ("=", false, false));
    return shot;
}

// The candidate whose direction away from `base` best matches the pixel's: tells a dim dot's
// colour even when it is only partly opaque.
int nearestHue (juce::Colour pixel, juce::Colour base, std::initializer_list<juce::Colour> candidates)
{
    const auto vec = [&] (juce::Colour c)
    { return std::array<double, 3> { double (c.getRed() - base.getRed()), double (c.getGreen() - base.getGreen()), double (c.getBlue() - base.getBlue()) }; };
    const auto d = vec (pixel);
    int best = -1, i = 0;
    double bestCos = -2.0;
    for (const auto& c : candidates)
    {
        const auto v = vec (c);
        const double dot = d[0] * v[0] + d[1] * v[1] + d[2] * v[2];
        const double norm = std::sqrt (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) * std::sqrt (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        const double cosine = norm > 0.0 ? dot / norm : -1.0;
        if (cosine > bestCos)
        {
            bestCos = cosine;
            best = i;
        }
        ++i;
    }
    return best;
}

struct Expected
{
    const char* name;
    int state;
    int dot; // index into { faint, gold, teal, red }
};

const Expected shots[] = {
    { "no-phone", 0, 0 },
    { "phone-found", 0, 0 },
    { "connecting", 1, 1 },
    { "live", 2, 2 },
    { "failed", 4, 3 },
    { "refused", 3, 1 },
    { "lanes-warning", 2, 2 },
};
} // namespace

TEST (EditorShots, PanelsStatusAndTransportInEveryState)
{
    ASSERT_NE (shotFolder(), juce::File()) << "MVX_SHOT_DIR is not set";

    for (const auto& expected : shots)
    {
        SCOPED_TRACE (expected.name);
        const auto shot = loadShot (expected.name);
        ASSERT_TRUE (shot.image.isValid());
        ASSERT_EQ (shot.image.getWidth(), 1000);
        ASSERT_EQ (shot.image.getHeight(), 744);
        ASSERT_EQ (shot.facts["state"].getIntValue(), expected.state);
        if (expected.dot == 2)
            ASSERT_EQ (shot.facts["streamPlaying"], "1"); // live
        if (expected.state == 0)
            ASSERT_EQ (shot.facts["phones"], juce::String (expected.name) == "phone-found" ? "1" : "0");

        const auto& image = shot.image;
        EXPECT_LE (colourDistance (image.getPixelAt (290, 137), bridgeui::teal), 3);
        EXPECT_LE (colourDistance (image.getPixelAt (768, 137), bridgeui::violet), 3);
        EXPECT_LE (colourDistance (image.getPixelAt (290, 417), bridgeui::orange), 3);
        EXPECT_LE (colourDistance (image.getPixelAt (768, 577), bridgeui::gold), 3);

        EXPECT_EQ (nearestHue (image.getPixelAt (43, 107), bridgeui::well, { bridgeui::faint, bridgeui::gold, bridgeui::teal, bridgeui::red }), expected.dot);

        // The transport box is there exactly when the DAW gave a tempo.
        const bool tempo = shot.facts["hostTempo"].getDoubleValue() > 0.0;
        const auto symbol = image.getPixelAt (1000 - 220 + 18, 37);
        if (tempo)
        {
            EXPECT_LE (colourDistance (image.getPixelAt (1000 - 220 + 192, 62), bridgeui::well), 2);
            const bool following = shot.facts["followTransport"] == "1";
            const bool playing = shot.facts["hostPlaying"] == "1";
            EXPECT_LE (colourDistance (symbol, bridgeui::transportColour (following, playing)), 12);
        }
        else
        {
            for (const auto c : { bridgeui::teal, bridgeui::gold, bridgeui::faint })
                EXPECT_GT (colourDistance (symbol, c), 60);
        }
    }
}

TEST (EditorShots, LiveMetersAndTheWarningSwitch)
{
    const auto live = loadShot ("live");
    ASSERT_TRUE (live.image.isValid());
    // Six status-bar meters in their lane colours, bright while sound comes in: at least the
    // bottom 12 % of each is lit.
    for (int i = 0; i < 6; ++i)
        EXPECT_LE (colourDistance (live.image.getPixelAt (1000 - 100 + 11 * i + 3, 115), bridgeui::laneColours[static_cast<size_t> (i)]), 20) << i;

    // Drums routed and still in Main: its IN MAIN switch outline is gold, not the lane's orange.
    const auto warning = loadShot ("lanes-warning");
    ASSERT_TRUE (warning.image.isValid());
    EXPECT_EQ (nearest (warning.image.getPixelAt (338, 505), { bridgeui::gold, bridgeui::orange }), 0);
    EXPECT_EQ (nearest (live.image.getPixelAt (338, 533), { bridgeui::gold, bridgeui::teal }), 1); // Loops A, output ready
}

TEST (EditorShots, HelpCoversTheWindow)
{
    const auto shot = loadShot ("help");
    ASSERT_TRUE (shot.image.isValid());
    EXPECT_EQ (shot.facts["help"], "1");
    EXPECT_LE (colourDistance (shot.image.getPixelAt (500, 13), bridgeui::teal), 3);
    // The status dot, teal while live, is under the page.
    const auto live = loadShot ("live");
    ASSERT_TRUE (live.image.isValid());
    EXPECT_LE (colourDistance (live.image.getPixelAt (43, 107), bridgeui::teal), 30);
    EXPECT_GT (colourDistance (shot.image.getPixelAt (43, 107), bridgeui::teal), 150);
    EXPECT_GT (colourDistance (shot.image.getPixelAt (290, 137), bridgeui::teal), 60); // panel 01 hidden
    // GOT IT at its corner: a teal outline at the button's left edge.
    EXPECT_EQ (nearest (shot.image.getPixelAt (818, 688), { bridgeui::teal, bridgeui::night }), 0);

    // Nothing of the text runs past the bottom of its area (the text area ends at y = 654): the
    // band down to the button and beside it holds no light pixel.
    const auto bright = [&] (juce::Rectangle<int> area)
    {
        int n = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                n += shot.image.getPixelAt (x, y).getBrightness() > 0.45f ? 1 : 0;
        return n;
    };
    EXPECT_EQ (bright ({ 34, 655, 932, 13 }), 0);
    EXPECT_EQ (bright ({ 34, 668, 770, 44 }), 0);
    EXPECT_GT (bright ({ 34, 74, 932, 100 }), 500) << "the page's text is there";
}

//==============================================================================
// Panels 02 and 04 in use: the list's tabs and chips, the capture panel's states, the overlay.
namespace
{
constexpr int listX = 596, listY = 187, listW = 364;
constexpr int captureX = 596, captureY = 585;

// How many pixels of a rectangle are within `tolerance` of a colour.
int countNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += colourDistance (image.getPixelAt (x, y), colour) <= tolerance ? 1 : 0;
    return n;
}

juce::Point<int> chipFace (int row, int rowHeight, int chipX, int chipTop)
{
    return { listX + listW + chipX + 6, listY + 42 + row * rowHeight + chipTop + 4 };
}
} // namespace

TEST (EditorShots, LoopListTabsAndChips)
{
    const auto loops = loadShot ("my-loops");
    ASSERT_TRUE (loops.image.isValid());
    ASSERT_EQ (loops.facts["tab"], "0");
    const int rows = loops.facts["rows"].getIntValue();
    ASSERT_GE (rows, 3);

    // The current tab glows violet; CAPTURES is a dim well.
    EXPECT_GT (countNear (loops.image, { listX + 2, listY + 4, 98, 22 }, bridgeui::violet, 60), 20);
    EXPECT_EQ (countNear (loops.image, { listX + 208, listY + 4, 100, 22 }, bridgeui::gold, 60), 0);

    // Row 0 (fetched): its WAV chip is lit teal; row 1 (not fetched): a dark well.
    const auto fetched = loops.image.getPixelAt (chipFace (0, 34, -184, 4).x, chipFace (0, 34, -184, 4).y);
    const auto idle = loops.image.getPixelAt (chipFace (1, 34, -184, 4).x, chipFace (1, 34, -184, 4).y);
    EXPECT_GT (fetched.getGreen(), idle.getGreen() + 20);
    EXPECT_LE (colourDistance (idle, bridgeui::well), 8);

    // The last row, on its way in: the left part of its WAV chip filled, the right part not.
    const auto left = chipFace (rows - 1, 34, -184, 4);
    const auto filled = loops.image.getPixelAt (left.x, left.y);
    const auto empty = loops.image.getPixelAt (left.x + 72, left.y);
    EXPECT_GT (filled.getGreen(), empty.getGreen() + 30);

    const auto midi = loadShot ("my-midi");
    ASSERT_TRUE (midi.image.isValid());
    EXPECT_EQ (midi.facts["tab"], "1");
    EXPECT_GT (countNear (midi.image, { listX + 110, listY + 4, 88, 22 }, bridgeui::violet, 60), 20);
    EXPECT_LT (countNear (midi.image, { listX + 2, listY + 4, 98, 22 }, bridgeui::violet, 60), 5);
}

TEST (EditorShots, CapturePanelSavingSavedAndFailed)
{
    const auto saving = loadShot ("capture-saving");
    ASSERT_TRUE (saving.image.isValid());
    EXPECT_EQ (saving.facts["captureText"], juce::String::fromUTF8 ("Saving…"));
    // While it saves, the buttons are wells, not lit gold.
    const auto button = saving.image.getPixelAt (captureX + 10, captureY + 58);
    EXPECT_LE (colourDistance (button, bridgeui::well), 8);

    const auto saved = loadShot ("captures");
    ASSERT_TRUE (saved.image.isValid());
    EXPECT_TRUE (saved.facts["captureText"].startsWith ("Captured"));
    EXPECT_EQ (saved.facts["tab"], "2");
    EXPECT_GE (saved.facts["rows"].getIntValue(), 2);
    EXPECT_GT (countNear (saved.image, { listX + 208, listY + 4, 100, 22 }, bridgeui::gold, 60), 20);
    EXPECT_GT (saved.image.getPixelAt (captureX + 10, captureY + 58).getRed(), button.getRed() + 20); // lit again
    // Each capture row: ALL gold, MIX teal, MIDI violet.
    for (int row = 0; row < 2; ++row)
    {
        const int y = listY + 42 + row * 44 + 6 + 16;
        EXPECT_EQ (nearest (saved.image.getPixelAt (listX + listW - 182, y), { bridgeui::gold, bridgeui::teal, bridgeui::violet }), 0);
        EXPECT_EQ (nearest (saved.image.getPixelAt (listX + listW - 123, y), { bridgeui::gold, bridgeui::teal, bridgeui::violet }), 1);
        EXPECT_EQ (nearest (saved.image.getPixelAt (listX + listW - 64, y), { bridgeui::gold, bridgeui::teal, bridgeui::violet }), 2);
    }
    // The success message has faded into the text colour: no gold letters.
    const juce::Rectangle<int> textArea (captureX, captureY + 84, 364, 45);
    EXPECT_GT (countNear (saved.image, textArea, bridgeui::text, 40), 20);
    EXPECT_EQ (countNear (saved.image, textArea, bridgeui::gold, 40), 0);

    const auto failed = loadShot ("capture-failed");
    ASSERT_TRUE (failed.image.isValid());
    EXPECT_EQ (failed.facts["captureError"], "1");
    EXPECT_EQ (failed.facts["tab"], "0"); // the list stays where it was
    EXPECT_GT (countNear (failed.image, textArea, bridgeui::gold, 40), 20);
}

TEST (EditorShots, DropOverlayCoversTheList)
{
    const auto shot = loadShot ("drop-overlay");
    ASSERT_TRUE (shot.image.isValid());
    // The dashed outline along the list's left edge: dashes and gaps.
    const int violetPixels = countNear (shot.image, { listX + 3, listY + 20, 3, 300 }, bridgeui::violet, 50);
    EXPECT_GT (violetPixels, 120); // about 10/17 of 300 rows
    EXPECT_LT (violetPixels, 600); // and the gaps
    // "DROP INTO MY MIDI" in the middle.
    EXPECT_GT (countNear (shot.image, { listX + 80, listY + 150, 200, 30 }, bridgeui::violet, 60), 30);
}

TEST (EditorShots, AddressFieldInPanelOneWithItsMessage)
{
    const auto shot = loadShot ("address-field");
    ASSERT_TRUE (shot.image.isValid());
    EXPECT_EQ (shot.facts["addressOpen"], "1");
    EXPECT_EQ (shot.facts["addressMessage"], "That isn't an address or a name. Type it like 192.168.1.20, 192.168.1.20:47801, [fe80::1]:47801 or my-phone.local.");
    // The CONNECT chip's teal outline sits at the right of the field row (y 230 to 266), and
    // gold message text under it, where the MIDI note was.
    EXPECT_GT (countNear (shot.image, { 300, 230, 200, 36 }, bridgeui::teal, 60), 20);
    EXPECT_GT (countNear (shot.image, { 96, 310, 400, 34 }, bridgeui::gold, 60), 30);
}
