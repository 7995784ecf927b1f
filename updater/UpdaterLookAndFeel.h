#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora::Updater
{

// Close button of the window's title bar: a cross drawn from a shape, darker while pressed.
class UpdaterCloseButton : public juce::Button
{
public:
    explicit UpdaterCloseButton(juce::Path crossShape);

    void paintButton(juce::Graphics& graphics, bool shouldDrawButtonAsHighlighted,
                     bool shouldDrawButtonAsDown) override;

private:
    juce::Path shape;
};

// The application-wide style: flat rounded buttons, a two-colour progress bar with its
// percentage across it, a plain centred title bar and our own close button.
class UpdaterLookAndFeel : public juce::LookAndFeel_V3
{
public:
    static constexpr juce::uint32 progressForeground = 0xFF00BCFA;
    // Dark like the buttons, so that the white percentage over the unfilled part reads.
    static constexpr juce::uint32 progressBackground = 0xFF47464D;

    UpdaterLookAndFeel();

    void drawButtonBackground(juce::Graphics& graphics, juce::Button& button, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    void drawProgressBar(juce::Graphics& graphics, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& textToShow) override;

    void drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& graphics, int width, int height,
                                    int titleSpaceX, int titleSpaceW, const juce::Image* icon,
                                    bool drawTitleTextOnLeft) override;

    juce::Button* createDocumentWindowButton(int buttonType) override;

    // Each of red, green and blue moved towards white: 255 - (255 - c) * factor, truncated.
    static juce::Colour Lighten(juce::Colour colour, float factor);
};

} // namespace Velmora::Updater
