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
    EXPECT_LE (colourDistance (shot.image.getPixelAt (3, 3), bridgeui::night), 1);
    EXPECT_GT (colourDistance (shot.image.getPixelAt (290, 137), bridgeui::teal), 60); // panel 01 hidden
    // GOT IT at its corner: a teal outline at the button's left edge.
    EXPECT_EQ (nearest (shot.image.getPixelAt (818, 688), { bridgeui::teal, bridgeui::night }), 0);
}
