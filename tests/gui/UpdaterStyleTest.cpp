// The panel's layout and actions and the visual style's drawing, checked on pixels of
// images drawn off screen.
#include "GuiEnvironment.h"
#include "UpdaterLookAndFeel.h"
#include "UpdaterPanel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

using Velmora::Updater::UpdaterCloseButton;
using Velmora::Updater::UpdaterLookAndFeel;
using Velmora::Updater::UpdaterPanel;

namespace
{

// Pixels of a screen area as 0xRRGGBB, row by row; empty when it cannot be read.
std::vector<std::vector<long>> ScreenArea(int x, int y, int width, int height);

// The limits 80 and 200 leave a wide band that is neither blackish nor whitish, so the smoothed
// edges of text and the bar colours used in the drawing test count as no text colour.
bool IsBlackish(juce::Colour c)
{
    return c.getRed() < 80 && c.getGreen() < 80 && c.getBlue() < 80;
}

bool IsWhitish(juce::Colour c)
{
    return c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200;
}

// One panel size and view with the bounds expected of the children, in panel coordinates. The
// bounds of hidden children are compared too, so bar and buttons need a place in both views.
struct LayoutCase
{
    int width;
    int height;
    // The decision view (buttons) or the progress view (bar).
    bool buttons;
    juce::Rectangle<int> message;
    juce::Rectangle<int> detail;
    juce::Rectangle<int> bar;
    juce::Rectangle<int> launch;
    juce::Rectangle<int> quit;
};

class PanelLayoutTest : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P(PanelLayoutTest, ChildrenFollowTheLayoutTable)
{
    const LayoutCase& c = GetParam();
    UpdaterPanel panel("main", nullptr, nullptr);
    // The view is chosen before the size, because setBounds triggers the layout and the detail
    // line ends at the buttons in one view and at the bar in the other.
    panel.ShowButtons(c.buttons);
    panel.setBounds(0, 0, c.width, c.height);

    EXPECT_EQ(panel.GetMessageLabel().getBounds(), c.message);
    EXPECT_EQ(panel.GetDetailLabel().getBounds(), c.detail);
    EXPECT_EQ(panel.GetProgressBar().getBounds(), c.bar);
    EXPECT_EQ(panel.GetLaunchButton().getBounds(), c.launch);
    EXPECT_EQ(panel.GetQuitButton().getBounds(), c.quit);
    EXPECT_FLOAT_EQ(panel.GetMessageLabel().getFont().getHeight(), 20.0f);
    EXPECT_FLOAT_EQ(panel.GetDetailLabel().getFont().getHeight(), UpdaterPanel::detailFontHeight);
}

// x, y, width, height of each child.
const LayoutCase kLayouts[] = {
    // The window's own panel: the detail line between the message and the bar at y 55.
    {500, 120, false, {0, 0, 500, 34}, {25, 34, 450, 21}, {25, 55, 450, 40}, {70, 65, 110, 30}, {320, 65, 110, 30}},
    // The decision view: four lines of reason, then a gap, above the buttons at y 105.
    {500, 160, true, {0, 0, 500, 34}, {25, 34, 450, 71}, {25, 95, 450, 40}, {70, 105, 110, 30}, {320, 105, 110, 30}},
    // Lower than 80 pixels: the bar takes half the height and leaves no room for a detail.
    {300, 70, false, {0, 0, 300, 34}, {25, 34, 250, 0}, {25, 10, 250, 35}, {20, 15, 110, 30}, {170, 15, 110, 30}},
    {400, 79, false, {0, 0, 400, 34}, {25, 34, 350, 0}, {25, 15, 350, 39}, {45, 24, 110, 30}, {245, 24, 110, 30}},
};

// The rows follow one set of rules. Bar and buttons end 25 pixels above the bottom: at height 120
// the 40-pixel bar starts at 120 - 25 - 40 = 55. Below 80 the bar is half the height, rounded
// down, so 79 gives 39. Each button is centred in its half of the width: at 500 that is (250 -
// 110) / 2 = 70 and 250 + 70 = 320.
INSTANTIATE_TEST_SUITE_P(Sizes, PanelLayoutTest, ::testing::ValuesIn(kLayouts));

TEST(UpdaterPanelTest, StartsInTheProgressViewAndSwitchesViews)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    EXPECT_EQ(panel.getName(), "main");
    EXPECT_EQ(panel.GetMessageLabel().getName(), "message");
    EXPECT_TRUE(panel.GetMessageLabel().getText().isEmpty());
    EXPECT_EQ(panel.GetMessageLabel().getJustificationType(), juce::Justification::centred);
    EXPECT_EQ(panel.GetLaunchButton().getButtonText(), "Launch Installer");
    EXPECT_EQ(panel.GetQuitButton().getButtonText(), "Quit");
    EXPECT_DOUBLE_EQ(panel.GetProgress(), 0.0);

    EXPECT_TRUE(panel.GetMessageLabel().isVisible());
    EXPECT_TRUE(panel.GetProgressBar().isVisible());
    EXPECT_FALSE(panel.GetLaunchButton().isVisible());
    EXPECT_FALSE(panel.GetQuitButton().isVisible());

    panel.ShowButtons(true);
    EXPECT_FALSE(panel.GetProgressBar().isVisible());
    EXPECT_TRUE(panel.GetLaunchButton().isVisible());
    EXPECT_TRUE(panel.GetQuitButton().isVisible());

    // Going back must undo the switch completely: bar and buttons exclude each other, while the
    // message label belongs to both views.
    panel.ShowButtons(false);
    EXPECT_TRUE(panel.GetProgressBar().isVisible());
    EXPECT_FALSE(panel.GetLaunchButton().isVisible());
    EXPECT_FALSE(panel.GetQuitButton().isVisible());
}

TEST(UpdaterPanelTest, ButtonsCarryTheirColours)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    for (juce::TextButton* button : {&panel.GetLaunchButton(), &panel.GetQuitButton()})
    {
        // Both text colours are set to white, so the text does not change with the button's toggle
        // state.
        EXPECT_EQ(button->findColour(juce::TextButton::buttonColourId).getARGB(), 0xFF47464Du);
        EXPECT_EQ(button->findColour(juce::TextButton::textColourOffId).getARGB(), 0xFFFFFFFFu);
        EXPECT_EQ(button->findColour(juce::TextButton::textColourOnId).getARGB(), 0xFFFFFFFFu);
    }
}

TEST(UpdaterPanelTest, TextsAreReadAsUtf8AndOtherBytesAsLatin1)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    panel.SetMessage("Downloading latest version...");
    EXPECT_EQ(panel.GetMessageLabel().getText(), "Downloading latest version...");

    // The expected text is given as code points, one JUCE character each. In the first case 21
    // bytes become 15 characters, the four-byte sequence at the end being the single 0x1F642.
    struct Case
    {
        const char* bytes;
        std::vector<juce::juce_wchar> characters;
    };
    const Case cases[] = {
        // UTF-8, as the server's JSON is: one character each.
        {"Mise \xC3\xA0 jour \xE2\x80\x94 \xF0\x9F\x99\x82",
         {'M', 'i', 's', 'e', ' ', 0xE0, ' ', 'j', 'o', 'u', 'r', ' ', 0x2014, ' ', 0x1F642}},
        // Not UTF-8: each byte its Latin-1 character, as before.
        {"Mise \xE0 jour \xFF", {'M', 'i', 's', 'e', ' ', 0xE0, ' ', 'j', 'o', 'u', 'r', ' ', 0xFF}},
        // A lone continuation byte and an overlong form are not UTF-8 either.
        {"a\x80", {'a', 0x80}},
        {"\xC0\xAF", {0xC0, 0xAF}},
    };
    for (const Case& c : cases)
    {
        // Message and detail have to convert bytes in the same way. The detail is read back with
        // GetDetailText because its label holds the fitted text, which may contain added line
        // breaks or an ellipsis.
        for (const bool detail : {false, true})
        {
            if (detail)
                panel.SetDetail(c.bytes);
            else
                panel.SetMessage(c.bytes);
            const juce::String text = detail ? panel.GetDetailText() : panel.GetMessageLabel().getText();
            // A wrong length ends the test here, so the loop below indexes only characters that
            // exist.
            ASSERT_EQ(text.length(), static_cast<int>(c.characters.size())) << c.bytes;
            for (std::size_t i = 0; i < c.characters.size(); ++i)
                EXPECT_EQ(text[static_cast<int>(i)], c.characters[i]) << c.bytes << " at " << i;
        }
    }

    // The label still holds the text of the last case, so this shows that an empty message clears
    // it.
    panel.SetMessage("");
    EXPECT_TRUE(panel.GetMessageLabel().getText().isEmpty());
}

TEST(UpdaterPanelTest, FittedTextKeepsItsStartAndEndWithinItsLines)
{
    // The same font height as the detail label's, so the widths measured here match what the panel
    // would measure.
    const juce::Font font(UpdaterPanel::detailFontHeight, juce::Font::plain);
    const juce::String ellipsis = juce::String::charToString(static_cast<juce::juce_wchar>(0x2026));
    // Built from its code point, since a JUCE string made from a plain char literal is meant for
    // ASCII.
    const juce::String longPath =
        "/home/ann/" + juce::String::repeatedString("very-long-folder-name/", 12) + "core.txt";
    // One call of FitText and what it should give. An empty fitted field stands for a shortened
    // text, which is checked by its properties because the exact cut depends on the font's widths.
    struct Case
    {
        const char* name;
        juce::String text;
        float width;
        int lines;
        // Exactly this, or (when empty) shortened: its start and end kept around an ellipsis.
        juce::String fitted;
    };
    // Widths are measured from the font rather than written as numbers, so the breaks do not
    // depend on the installed font. One pixel more than "one two three" holds these words but not
    // a fourth, and half a pixel more than "abcde" leaves no room for another letter. The long
    // path has no blanks, so wrapping at blanks alone cannot make it fit.
    const Case cases[] = {
        {"fits as it is", "Cannot move it aside.", 440.0f, 4, "Cannot move it aside."},
        {"wrapped at blanks", "one two three one two three", font.getStringWidthFloat("one two three") + 1.0f, 4,
         "one two three\none two three"},
        {"a word longer than a line is broken", "abcdeabcde", font.getStringWidthFloat("abcde") + 0.5f, 2,
         "abcde\nabcde"},
        {"lines of its own stay", "Opened the folder.\nCannot move it aside.", 440.0f, 4,
         "Opened the folder.\nCannot move it aside."},
        {"too long: the middle goes", "Cannot move \"" + longPath + "\" aside: Operation not permitted.", 440.0f, 2,
         ""},
        {"too long for one line", "Cannot move \"" + longPath + "\" aside: Operation not permitted.", 440.0f, 1, ""},
        {"no lines", "text", 440.0f, 0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const juce::String fitted = UpdaterPanel::FitText(c.text, font, c.width, c.lines);
        const juce::StringArray lines = juce::StringArray::fromLines(fitted);
        // This case must leave the loop first: its fitted field is empty too, and below that would
        // be taken to mean a text shortened around an ellipsis.
        if (c.lines == 0)
        {
            EXPECT_TRUE(fitted.isEmpty());
            continue;
        }
        EXPECT_LE(lines.size(), c.lines) << fitted;
        // Holds for wrapped, broken and shortened text alike: no line may be wider than the space
        // it was fitted to.
        for (const juce::String& line : lines)
            EXPECT_LE(font.getStringWidthFloat(line), c.width) << line;
        if (c.fitted.isNotEmpty())
        {
            EXPECT_EQ(fitted, c.fitted);
            continue;
        }
        // What failed and why are both still there; the path's middle is not.
        ASSERT_TRUE(fitted.contains(ellipsis)) << fitted;
        EXPECT_TRUE(fitted.startsWith("Cannot")) << fitted;
        EXPECT_TRUE(fitted.endsWith("Operation not permitted.")) << fitted;
        // Shortening must not go further than needed: a text that is too long for two lines has to
        // fill both of them, not just one.
        EXPECT_EQ(lines.size(), c.lines) << "the lines there are are used: " << fitted;
    }
}

TEST(UpdaterPanelTest, DetailIsFittedToTheViewItIsShownIn)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    // The run of 300 letters cannot be wrapped at a blank, so fitting has to break or shorten it
    // in both views.
    const std::string reason =
        "Cannot move \"/tmp/Velmora/" + std::string(300, 'x') + "/core.txt\" aside: Operation not permitted.";
    panel.setBounds(0, 0, 500, UpdaterPanel::progressViewHeight);
    panel.SetDetail(reason);
    // The full reason is kept apart from the label's text. Without it, the later switch to the
    // taller view could only rework the already shortened line.
    EXPECT_EQ(panel.GetDetailText(), juce::String(reason));
    EXPECT_EQ(juce::StringArray::fromLines(panel.GetDetailLabel().getText()).size(), 1);

    // The decision view is taller: the same reason gets four lines.
    panel.ShowButtons(true);
    // The new size makes the panel fit the detail again, without a second SetDetail call. The four
    // lines can only come from the stored full reason.
    panel.setSize(500, UpdaterPanel::decisionViewHeight);
    const juce::String shown = panel.GetDetailLabel().getText();
    EXPECT_EQ(juce::StringArray::fromLines(shown).size(), 4) << shown;
    EXPECT_TRUE(shown.endsWith("aside: Operation not permitted.")) << shown;
    EXPECT_EQ(panel.GetDetailText(), juce::String(reason));
}

TEST(UpdaterPanelTest, ProgressIsStoredForTheBar)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    panel.SetProgress(0.25);
    EXPECT_DOUBLE_EQ(panel.GetProgress(), 0.25);
    // A negative value is stored unchanged. Limiting it to the bar is left to the drawing, which
    // ValuesAreLimitedToTheBar checks.
    panel.SetProgress(-1.0);
    EXPECT_DOUBLE_EQ(panel.GetProgress(), -1.0);
}

TEST(UpdaterPanelTest, ButtonsRunTheirActions)
{
    int launched = 0;
    int quitted = 0;
    // The counters are captured by reference and declared before the panel, so they outlive the
    // actions that change them.
    UpdaterPanel panel(
        "main", [&] { ++launched; }, [&] { ++quitted; });
    // Calling the listener method directly runs the action at once, whereas a simulated click
    // would need the message loop. Both counters are checked each time, so a button that ran the
    // wrong action or both would show.
    panel.buttonClicked(&panel.GetLaunchButton());
    EXPECT_EQ(launched, 1);
    EXPECT_EQ(quitted, 0);
    panel.buttonClicked(&panel.GetQuitButton());
    EXPECT_EQ(launched, 1);
    EXPECT_EQ(quitted, 1);
}

TEST(UpdaterPanelTest, EmptyActionsDoNothing)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    panel.buttonClicked(&panel.GetQuitButton());
    panel.buttonClicked(&panel.GetLaunchButton());
    // A null button matches neither of the panel's buttons, so it must be ignored rather than
    // dereferenced. With no state to compare, getting through all three calls is the result.
    panel.buttonClicked(nullptr);
    SUCCEED();
}

// Calls the style's drawing function directly on an image. The progress passed in is drawn as it
// is, without the animation that a visible JUCE progress bar applies to its value.
class ProgressBarDrawingTest : public ::testing::Test
{
protected:
    static constexpr int width = 450;
    static constexpr int height = 40;
    // Deliberately not the style's own 0xFF47464D: its channels 71, 70 and 77 are all below 80, so
    // IsBlackish would take the empty part for black text. This colour is in neither class, and it
    // also shows that the drawing uses the colour set on the bar.
    static constexpr juce::uint32 background = 0xFF9F3F7F;

    juce::Image Draw(double progress, const juce::String& text)
    {
        // The image starts out transparent, so a pixel that the drawing misses matches neither bar
        // colour.
        juce::Image image(juce::Image::ARGB, width, height, true);
        juce::Graphics graphics(image);
        bar.setLookAndFeel(&lookAndFeel);
        bar.setColour(juce::ProgressBar::backgroundColourId, juce::Colour(background));
        lookAndFeel.drawProgressBar(graphics, bar, width, height, progress, text);
        return image;
    }

    // The order of these members matters. The bar keeps a reference to value and uses lookAndFeel,
    // so both are declared before it and destroyed after it.
    UpdaterLookAndFeel lookAndFeel;
    double value = 0.0;
    juce::ProgressBar bar{value};
};

TEST_F(ProgressBarDrawingTest, HalfBarTextIsBlackOnTheFilledPartAndWhiteOnTheRest)
{
    const juce::Image image = Draw(0.5, "50%");

    // Half of 450 is 225, so columns 0 to 224 are filled and 225 is the first empty one. The
    // samples lie close to the top and bottom edges, away from the text in the middle.
    EXPECT_EQ(image.getPixelAt(2, 2).getARGB(), UpdaterLookAndFeel::progressForeground);
    EXPECT_EQ(image.getPixelAt(224, 1).getARGB(), UpdaterLookAndFeel::progressForeground);
    EXPECT_EQ(image.getPixelAt(225, 1).getARGB(), background);
    EXPECT_EQ(image.getPixelAt(447, 37).getARGB(), background);

    int blackLeft = 0;
    int whiteRight = 0;
    for (int y = 0; y < height; ++y)
    {
        for (int x = 0; x < width; ++x)
        {
            const juce::Colour c = image.getPixelAt(x, y);
            // The text colour has to change at the same column as the fill, even within one
            // character. Hence no white pixel may appear to the left of 225 and no black one to
            // the right.
            if (x < 225)
            {
                EXPECT_FALSE(IsWhitish(c)) << "white text pixel at " << x << "," << y;
                blackLeft += IsBlackish(c) ? 1 : 0;
            }
            else
            {
                EXPECT_FALSE(IsBlackish(c)) << "black text pixel at " << x << "," << y;
                whiteRight += IsWhitish(c) ? 1 : 0;
            }
        }
    }
    // The centred "50%" crosses the middle, so both colours appear.
    EXPECT_GT(blackLeft, 20);
    // The two minimum counts also keep the checks in the loop meaningful, since those would pass
    // if no text were drawn at all.
    EXPECT_GT(whiteRight, 20);
}

TEST_F(ProgressBarDrawingTest, ValuesAreLimitedToTheBar)
{
    struct Case
    {
        double progress;
        juce::uint32 left;
        juce::uint32 right;
    };
    // Values above 1 fill the bar and negative ones leave it empty. NaN has its own row because
    // comparisons with it are false, so a plain limit to 0 and 1 can let it through to the width
    // calculation.
    const Case cases[] = {
        {1.5, UpdaterLookAndFeel::progressForeground, UpdaterLookAndFeel::progressForeground},
        {1.0, UpdaterLookAndFeel::progressForeground, UpdaterLookAndFeel::progressForeground},
        {-1.0, background, background},
        {0.0, background, background},
        {std::nan(""), background, background},
    };
    for (const Case& c : cases)
    {
        const juce::Image image = Draw(c.progress, "");
        // The first pixel and the opposite corner are enough: a full bar has to reach the last
        // column and row, and an empty one must not colour even the first.
        EXPECT_EQ(image.getPixelAt(0, 0).getARGB(), c.left) << c.progress;
        EXPECT_EQ(image.getPixelAt(width - 1, height - 1).getARGB(), c.right) << c.progress;
    }
}

TEST_F(ProgressBarDrawingTest, WithoutTextOnlyTheTwoColoursAppear)
{
    // 0.3 * 450 = 135, so columns 0 to 134 are filled. Row 20 is at mid-height, where text would
    // be. Comparing exact colours also rules out a blended column at the boundary.
    const juce::Image image = Draw(0.3, "");
    for (int x = 0; x < width; ++x)
        EXPECT_EQ(image.getPixelAt(x, 20).getARGB(), x < 135 ? UpdaterLookAndFeel::progressForeground : background);
}

TEST(UpdaterLookAndFeelTest, SetsTheProgressColours)
{
    UpdaterLookAndFeel lookAndFeel;
    EXPECT_EQ(lookAndFeel.findColour(juce::ProgressBar::foregroundColourId).getARGB(), 0xFF00BCFAu);
    EXPECT_EQ(lookAndFeel.findColour(juce::ProgressBar::backgroundColourId).getARGB(), 0xFF47464Du);
}

TEST(UpdaterLookAndFeelTest, ButtonBackgroundAndHoverColour)
{
    UpdaterLookAndFeel lookAndFeel;
    juce::TextButton button("b");
    button.setSize(110, 30);
    const juce::Colour colour(0xFF47464D);

    struct Case
    {
        bool over;
        bool down;
        juce::uint32 expected;
    };
    // Hovering and pressing give the same lighter shade, and both together do not lighten it a
    // second time.
    for (const Case& c : {Case{false, false, 0xFF47464D}, Case{true, false, 0xFF7B7A7F}, Case{false, true, 0xFF7B7A7F},
                          Case{true, true, 0xFF7B7A7F}})
    {
        juce::Image image(juce::Image::ARGB, 110, 30, true);
        juce::Graphics graphics(image);
        lookAndFeel.drawButtonBackground(graphics, button, colour, c.over, c.down);
        EXPECT_EQ(image.getPixelAt(55, 15).getARGB(), c.expected) << c.over << c.down;
        // Rounded corners leave the very corner empty.
        EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);
    }
}

TEST(UpdaterLookAndFeelTest, ConnectedEdgesKeepSquareCorners)
{
    UpdaterLookAndFeel lookAndFeel;
    juce::TextButton button("b");
    button.setSize(110, 30);
    // An edge joined to a neighbouring button keeps its corners square, so here only the two
    // corners on the right are rounded.
    button.setConnectedEdges(juce::Button::ConnectedOnLeft);
    juce::Image image(juce::Image::ARGB, 110, 30, true);
    juce::Graphics graphics(image);
    lookAndFeel.drawButtonBackground(graphics, button, juce::Colour(0xFF47464D), false, false);

    // The samples lie one pixel inside the 110 by 30 button, at columns 1 and 108 and rows 1 and
    // 28. On the left they must have the full colour. On the right the curve leaves them at least
    // partly transparent.
    EXPECT_EQ(image.getPixelAt(1, 1).getARGB(), 0xFF47464Du);
    EXPECT_EQ(image.getPixelAt(1, 28).getARGB(), 0xFF47464Du);
    EXPECT_LT(image.getPixelAt(108, 1).getAlpha(), 255);
    EXPECT_LT(image.getPixelAt(108, 28).getAlpha(), 255);
}

TEST(UpdaterLookAndFeelTest, DegenerateButtonDrawsNothing)
{
    UpdaterLookAndFeel lookAndFeel;
    juce::TextButton button("b");
    // One pixel of width leaves no room for a rounded shape. Column 0 is the only one the button
    // covers, so it is the only one checked.
    button.setSize(1, 30);
    juce::Image image(juce::Image::ARGB, 4, 30, true);
    juce::Graphics graphics(image);
    lookAndFeel.drawButtonBackground(graphics, button, juce::Colour(0xFF47464D), false, false);
    for (int y = 0; y < 30; ++y)
        EXPECT_EQ(image.getPixelAt(0, y).getAlpha(), 0);
}

TEST(UpdaterLookAndFeelTest, CloseButtonIsOurCrossOthersAreTheFrameworks)
{
    UpdaterLookAndFeel lookAndFeel;
    // The style hands over a new button that the caller owns, so the unique_ptr deletes it.
    std::unique_ptr<juce::Button> close(lookAndFeel.createDocumentWindowButton(juce::DocumentWindow::closeButton));
    ASSERT_NE(dynamic_cast<UpdaterCloseButton*>(close.get()), nullptr);
    EXPECT_EQ(close->getName(), "close");

    std::unique_ptr<juce::Button> minimise(
        lookAndFeel.createDocumentWindowButton(juce::DocumentWindow::minimiseButton));
    // Needed before the cast: a dynamic_cast of a null pointer gives null as well, so a missing
    // button would otherwise pass for one of the framework's.
    ASSERT_NE(minimise, nullptr);
    EXPECT_EQ(dynamic_cast<UpdaterCloseButton*>(minimise.get()), nullptr);
}

TEST(UpdaterLookAndFeelTest, CloseCrossIsCentredBlackAndGreyWhenHovered)
{
    UpdaterLookAndFeel lookAndFeel;
    std::unique_ptr<juce::Button> close(lookAndFeel.createDocumentWindowButton(juce::DocumentWindow::closeButton));
    close->setSize(40, 40);

    struct Case
    {
        bool over;
        juce::uint32 centre;
    };
    for (const Case& c : {Case{false, 0xFF000000}, Case{true, 0xFF5F5F5F}})
    {
        juce::Image image(juce::Image::ARGB, 40, 40, true);
        juce::Graphics graphics(image);
        // paintButton is called through the derived type because juce::Button declares it
        // protected. The cast itself checks nothing; the test above establishes the type with a
        // dynamic_cast.
        static_cast<UpdaterCloseButton*>(close.get())->paintButton(graphics, c.over, false);
        EXPECT_EQ(image.getPixelAt(20, 20).getARGB(), c.centre);
        // The cross fits a square of 1.1 * 0.65 * 20 = 14.3 pixels around the centre.
        EXPECT_EQ(image.getPixelAt(5, 5).getAlpha(), 0);
        // Half of 14.3 is about 7, so the cross covers roughly 13 to 27 in both directions. The
        // points (14, 14) and (26, 14) lie on its two arms, while (5, 5), (20, 5) and (34, 34) are
        // outside. The arms need only some alpha, as their edges are smoothed.
        EXPECT_EQ(image.getPixelAt(20, 5).getAlpha(), 0);
        EXPECT_EQ(image.getPixelAt(34, 34).getAlpha(), 0);
        EXPECT_GT(image.getPixelAt(14, 14).getAlpha(), 0);
        EXPECT_GT(image.getPixelAt(26, 14).getAlpha(), 0);
    }
}

// Leftmost and rightmost columns holding title text (pixels far from the bar colour).
std::pair<int, int> TextColumns(const juce::Image& image, juce::Colour bar)
{
    // Both stay -1 when no column holds text, so callers check first before using the pair.
    int first = -1;
    int last = -1;
    for (int x = 0; x < image.getWidth(); ++x)
    {
        for (int y = 0; y < image.getHeight(); ++y)
        {
            const juce::Colour c = image.getPixelAt(x, y);
            // The differences of the three channels are added up, so a grey pixel counts once it
            // is more than 30 away from the bar in each. Fainter smoothing at the edge of a letter
            // is ignored.
            if (std::abs(c.getRed() - bar.getRed()) + std::abs(c.getGreen() - bar.getGreen()) +
                    std::abs(c.getBlue() - bar.getBlue()) >
                90)
            {
                if (first < 0)
                    first = x;
                last = x;
                // One text pixel is enough for a column. As columns are visited from left to
                // right, the last one found is the rightmost.
                break;
            }
        }
    }
    return {first, last};
}

TEST(UpdaterLookAndFeelTest, TitleIsCentredOverTheWholeWindow)
{
    UpdaterLookAndFeel lookAndFeel;
    juce::DocumentWindow window("Auto Update", juce::Colour(0xFFF7F7F7), juce::DocumentWindow::closeButton, false);
    window.setSize(500, 120);
    const juce::Colour bar = juce::Colour(0xFFF7F7F7).contrasting(0.02f);

    juce::Image image(juce::Image::ARGB, 500, 46, true);
    {
        juce::Graphics graphics(image);
        // The title space deliberately starts far left: the text must ignore it.
        lookAndFeel.drawDocumentWindowTitleBar(window, graphics, 500, 46, 0, 440, nullptr, true);
    }
    EXPECT_EQ(image.getPixelAt(2, 2).getARGB(), bar.getARGB());
    const auto [first, last] = TextColumns(image, bar);
    ASSERT_GE(first, 0);
    // Centred in its title space, the text would have its middle at 440 / 2 = 220, well outside
    // the tolerance around 500 / 2 = 250. The tolerance allows for uneven space at the sides of
    // the letters. The flag asking for text on the left is ignored too.
    EXPECT_NEAR((first + last) / 2.0, 250.0, 6.0);
}

TEST(UpdaterLookAndFeelTest, LongTitleIsShortenedAndStartsAtTheCentredOffset)
{
    UpdaterLookAndFeel lookAndFeel;
    juce::DocumentWindow window("A title that is much wider than the space it gets in the bar",
                                juce::Colour(0xFFF7F7F7), juce::DocumentWindow::closeButton, false);
    window.setSize(500, 120);
    const juce::Colour bar = juce::Colour(0xFFF7F7F7).contrasting(0.02f);

    juce::Image image(juce::Image::ARGB, 500, 46, true);
    {
        juce::Graphics graphics(image);
        lookAndFeel.drawDocumentWindowTitleBar(window, graphics, 500, 46, 30, 100, nullptr, false);
    }
    const auto [first, last] = TextColumns(image, bar);
    ASSERT_GE(first, 0);
    // The space is 100 pixels wide, so the shortened title starts at (500 - 100) / 2 = 200 and
    // must end by 300. Drawn where the title space begins, it would start near 30.
    EXPECT_GE(first, 200);
    EXPECT_LE(last, 300);
}

TEST(UpdaterLookAndFeelTest, TitleTextUsesTheSpecifiedColour)
{
    UpdaterLookAndFeel lookAndFeel;
    juce::DocumentWindow window("Auto Update", juce::Colour(0xFFF7F7F7), juce::DocumentWindow::closeButton, false);
    window.setSize(500, 120);
    window.setColour(juce::DocumentWindow::textColourId, juce::Colour(0xFFFF0000));

    juce::Image image(juce::Image::ARGB, 500, 46, true);
    {
        juce::Graphics graphics(image);
        lookAndFeel.drawDocumentWindowTitleBar(window, graphics, 500, 46, 0, 440, nullptr, false);
    }
    int red = 0;
    for (int y = 0; y < 46; ++y)
        for (int x = 0; x < 500; ++x)
            red += image.getPixelAt(x, y).getARGB() == 0xFFFF0000u ? 1 : 0;
    // Only pixels fully covered by a stroke have the exact red, since smoothed edges blend with
    // the bar. So a small minimum is asked for instead of an exact count.
    EXPECT_GT(red, 10);
}

} // namespace

namespace
{

// WCAG relative luminance of an sRGB colour given as 0xRRGGBB.
double Luminance(long rgb)
{
    // The mask keeps the lowest byte, so the callers below need only shift the wanted channel down
    // and can leave the higher ones in place.
    auto linear = [](long component) {
        const double c = static_cast<double>(component & 0xFF) / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(rgb >> 16) + 0.7152 * linear(rgb >> 8) + 0.0722 * linear(rgb);
}

double Contrast(long a, long b)
{
    const double la = Luminance(a);
    const double lb = Luminance(b);
    // Taking the larger luminance on top makes the order of the colours irrelevant. The result
    // runs from 1 for equal colours to 1.05 / 0.05 = 21 for black and white, and the added 0.05
    // keeps the divisor above zero.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The window's panel on the private X server, in the application's style, the bar at a quarter:
// the whole percentage lies over the unfilled part, where it is drawn white.
TEST(ProgressBarOnScreenTest, PercentageOverTheUnfilledPartIsReadable)
{
    UpdaterLookAndFeel lookAndFeel;
    // Panel and window pick up the default style, so it is set before they are created. The inner
    // block destroys them while the style still exists.
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    {
        UpdaterPanel panel("main", nullptr, nullptr);
        panel.setBounds(0, 0, 500, 120);
        juce::DocumentWindow window("Progress readability", juce::Colour(0xFFF7F7F7), 0, true);
        // The window does not own the panel, which is declared first and so outlives it. The
        // second argument sizes the window around the panel's 500 by 120, which gives the bar 450
        // by 40 pixels.
        window.setContentNonOwned(&panel, true);
        window.centreWithSize(window.getWidth(), window.getHeight());
        window.setVisible(true);
        panel.SetProgress(0.25);

        std::optional<Velmora::Testing::WindowFacts> facts;
        ASSERT_TRUE(Velmora::Testing::WaitUntil(
            [&] {
                // The window appears only while JUCE's messages are being handled, and that
                // happens on this thread, so the condition pumps them itself before it looks.
                Velmora::Testing::PumpMessages(20);
                return (facts = Velmora::Testing::FindWindow("Progress readability")).has_value();
            },
            30));
        const juce::Rectangle<int> bar = panel.GetProgressBar().getBounds();
        // The bar's bounds are relative to the panel, so the window's position, its border and,
        // vertically, the title bar are added to get screen coordinates.
        const int barX = facts->x + window.getBorderThickness().getLeft() + bar.getX();
        const int barY = facts->y + window.getBorderThickness().getTop() + window.getTitleBarHeight() + bar.getY();
        // The bar animates towards its value: wait until it is filled to 112 of its 450 pixels.
        const long foreground = UpdaterLookAndFeel::progressForeground & 0xFFFFFF;
        const bool drawn = Velmora::Testing::WaitUntil(
            [&] {
                Velmora::Testing::PumpMessages(20);
                // A quarter of 450 is 112.5, so columns 0 to 111 are filled. Testing the columns
                // on both sides of the edge rejects a bar that is still growing as well as one
                // filled too far. Row 3 lies above the digits.
                return Velmora::Testing::ScreenPixel(barX + 111, barY + 3) == foreground &&
                       Velmora::Testing::ScreenPixel(barX + 112, barY + 3) != foreground;
            },
            30);
        ASSERT_TRUE(drawn);
        // The edge is in place by now, but further pending repaints get time to reach the screen
        // before it is read.
        Velmora::Testing::PumpMessages(100);

        std::filesystem::create_directories(VELMORA_BINARY_DIR "/test-artefacts");
        EXPECT_TRUE(Velmora::Testing::SaveScreenshot(VELMORA_BINARY_DIR "/test-artefacts/progress-quarter.png"));

        const auto pixels = ScreenArea(barX, barY, bar.getWidth(), bar.getHeight());
        // ScreenArea returns no rows when the screen cannot be read. Stopping here keeps the
        // indexing below within bounds.
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>(bar.getHeight()));
        // Sampled at mid-height near the right end, far from the centred percentage, so that it
        // cannot hit a letter.
        const long background = pixels[bar.getHeight() / 2][bar.getWidth() - 3];
        EXPECT_EQ(background, static_cast<long>(UpdaterLookAndFeel::progressBackground & 0xFFFFFF));

        // Text pixels: everything right of the filled part that is not the background.
        int textPixels = 0;
        int legiblePixels = 0;
        double bestContrast = 1.0;
        for (const auto& row : pixels)
        {
            // Column 112 is left out because the fill ends at 112.5, and a blended edge there
            // would be counted as text.
            for (int x = 113; x < bar.getWidth(); ++x)
            {
                if (row[x] == background)
                    continue;
                ++textPixels;
                const double contrast = Contrast(row[x], background);
                bestContrast = std::max(bestContrast, contrast);
                // Text strokes, not only their smoothed edges, must stand out.
                legiblePixels += contrast >= 4.5 ? 1 : 0;
            }
        }
        EXPECT_GT(textPixels, 40) << "no percentage drawn over the unfilled part";
        // White on the expected 0x47464D reaches about 1.05 / 0.11, a little over 9. Fully drawn
        // strokes therefore pass 7 clearly, while a text in a similar grey would not.
        EXPECT_GE(bestContrast, 7.0);
        // The strokes are thin, so many text pixels are smoothed edges with less contrast. More
        // than a third must still reach 4.5: of 100 text pixels, at least 34.
        EXPECT_GT(legiblePixels, textPixels / 3) << legiblePixels << " of " << textPixels;
    }
    // The style is about to go out of scope, and the default must not keep pointing at it.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

} // namespace

// Last: Xlib's macros must not reach the other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{

std::vector<std::vector<long>> ScreenArea(int x, int y, int width, int height)
{
    // Rows are added only after a successful read, so an empty result means that the display could
    // not be opened or gave no image.
    std::vector<std::vector<long>> rows;
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return rows;
    // Reading from the root window gives what is really shown at these screen coordinates,
    // whichever window drew it. The call uses a display connection of its own, separate from
    // JUCE's.
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image != nullptr)
    {
        for (int row = 0; row < height; ++row)
        {
            rows.emplace_back();
            // XGetPixel takes the column first, while the result is indexed by row and then
            // column. Keeping the low 24 bits gives 0xRRGGBB only on a screen whose pixels have
            // that layout.
            for (int column = 0; column < width; ++column)
                rows.back().push_back(static_cast<long>(XGetPixel(image, column, row) & 0xFFFFFF));
        }
        // Frees the pixel data together with the image; the connection is closed separately, also
        // when no image was returned.
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return rows;
}

} // namespace
