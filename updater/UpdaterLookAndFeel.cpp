/*
 * Paints the updater's flat buttons, progress bar and title bar, and supplies the cross-shaped
 * close button. JUCE calls the drawing overrides whenever a widget repaints, and they work only
 * from their arguments, the constants here and the colours registered in the constructor. The
 * cross travels as a path: createDocumentWindowButton builds it in a unit square,
 * UpdaterCloseButton keeps it, and paintButton scales it to the button's current size. Hover tints
 * of both kinds of button go through Lighten.
 */
#include "UpdaterLookAndFeel.h"

#include <cmath>

namespace Velmora::Updater
{

namespace
{
// Share of the distance to white that is kept, so a smaller factor gives a lighter tint. A
// component of 71 becomes 255 - 184 * 0.714 = 123.57, stored as 123.
constexpr float buttonHoverFactor = 0.71428573f;
constexpr float closeHoverFactor = 0.625f;
// Measured against the unit square of the cross, not in pixels, so the stroke grows and shrinks
// with the button.
constexpr float closeStrokeThickness = 0.168f;
constexpr float buttonCornerRadius = 4.0f;
} // namespace

UpdaterCloseButton::UpdaterCloseButton(juce::Path crossShape) : juce::Button("close"), shape(std::move(crossShape))
{
}

void UpdaterCloseButton::paintButton(juce::Graphics& graphics, bool shouldDrawButtonAsHighlighted,
                                     bool shouldDrawButtonAsDown)
{
    juce::Colour colour(0xFF000000);
    // Hovering turns black into a grey of 95 (255 - 255 * 0.625 = 95.6, truncated).
    if (shouldDrawButtonAsHighlighted)
        colour = UpdaterLookAndFeel::Lighten(colour, closeHoverFactor);

    // Pressing shrinks the cross rather than recolouring it. In a 40 x 40 button the half size is
    // 20, so side is 13 and the cross fits a 14.3-pixel square; pressed, side is 12 and the square
    // 13.2.
    const float scale = shouldDrawButtonAsDown ? 0.6f : 0.65f;
    const float halfWidth = static_cast<float>(getWidth()) * 0.5f;
    const float halfHeight = static_cast<float>(getHeight()) * 0.5f;
    const float side = std::min(halfWidth, halfHeight) * scale;

    const juce::Rectangle<float> area(halfWidth - 0.55f * side, halfHeight - 0.55f * side, 1.1f * side, 1.1f * side);
    graphics.setColour(colour);
    graphics.fillPath(shape, shape.getTransformToScaleToFit(area, true, juce::Justification::centred));
}

UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    // Registered as defaults of the look and feel: drawProgressBar asks the bar for them, so
    // colours set on a single bar win.
    setColour(juce::ProgressBar::foregroundColourId, juce::Colour(progressForeground));
    setColour(juce::ProgressBar::backgroundColourId, juce::Colour(progressBackground));
}

juce::Colour UpdaterLookAndFeel::Lighten(juce::Colour colour, float factor)
{
    auto lighten = [factor](juce::uint8 component) {
        return static_cast<juce::uint8>(static_cast<int>(255.0f - (255.0f - component) * factor));
    };
    // Alpha is passed through, so a translucent colour stays as translucent as it was.
    return juce::Colour(lighten(colour.getRed()), lighten(colour.getGreen()), lighten(colour.getBlue()),
                        colour.getAlpha());
}

void UpdaterLookAndFeel::drawButtonBackground(juce::Graphics& graphics, juce::Button& button,
                                              const juce::Colour& backgroundColour, bool shouldDrawButtonAsHighlighted,
                                              bool shouldDrawButtonAsDown)
{
    juce::Colour colour = backgroundColour;
    if (shouldDrawButtonAsHighlighted || shouldDrawButtonAsDown)
        colour = Lighten(colour, buttonHoverFactor);

    // One pixel less, together with the 0.5 offset below, insets the shape by half a pixel on each
    // side. A button one pixel wide or high leaves nothing to draw.
    const float width = static_cast<float>(button.getWidth()) - 1.0f;
    const float height = static_cast<float>(button.getHeight()) - 1.0f;
    if (width <= 0.0f || height <= 0.0f)
        return;

    // A side joined to a neighbouring button keeps square corners so the group reads as one.
    const bool left = button.isConnectedOnLeft();
    const bool right = button.isConnectedOnRight();
    const bool top = button.isConnectedOnTop();
    const bool bottom = button.isConnectedOnBottom();

    juce::Path outline;
    // A corner is rounded only when neither of its two sides is joined: a button connected on the
    // left alone loses both left curves and keeps the right ones.
    outline.addRoundedRectangle(0.5f, 0.5f, width, height, buttonCornerRadius, buttonCornerRadius, !(left || top),
                                !(right || top), !(left || bottom), !(right || bottom));
    graphics.setColour(colour);
    graphics.fillPath(outline);
}

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& graphics, juce::ProgressBar& bar, int width, int height,
                                         double progress, const juce::String& textToShow)
{
    graphics.fillAll(bar.findColour(juce::ProgressBar::backgroundColourId));

    // Negative values (an indeterminate bar) and NaN draw an empty bar.
    const double fraction = std::isnan(progress) ? 0.0 : juce::jlimit(0.0, 1.0, progress);
    const int filledWidth = static_cast<int>(fraction * width);

    graphics.setColour(bar.findColour(juce::ProgressBar::foregroundColourId));
    graphics.fillRect(0, 0, filledWidth, height);

    if (textToShow.isEmpty())
        return;

    graphics.setFont(juce::Font(juce::jlimit(0.1f, 10000.0f, static_cast<float>(height) * 0.45f), juce::Font::bold));

    // The text is drawn twice so that it reads black over the filled part and white over the rest.
    {
        // Restores the clip region at the end of the block; otherwise the second clip would be cut
        // from the first and leave no room for the white text.
        juce::Graphics::ScopedSaveState state(graphics);
        graphics.reduceClipRegion(0, 0, filledWidth, height);
        graphics.setColour(juce::Colour(0xFF000000));
        // Both passes lay the text out over the full width, so the glyphs coincide where the
        // colours meet.
        graphics.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
    {
        juce::Graphics::ScopedSaveState state(graphics);
        graphics.reduceClipRegion(filledWidth, 0, static_cast<int>((1.0 - fraction) * width), height);
        graphics.setColour(juce::Colour(0xFFFFFFFF));
        graphics.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

void UpdaterLookAndFeel::drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& graphics, int width,
                                                    int height, int /*titleSpaceX*/, int titleSpaceW,
                                                    const juce::Image* icon, bool /*drawTitleTextOnLeft*/)
{
    const bool isActive = window.isActiveWindow();
    const juce::Colour background = window.getBackgroundColour();

    graphics.setColour(background.contrasting(isActive ? 0.05f : 0.02f));
    graphics.fillRect(0, 0, width, height);

    const juce::Font font(juce::jlimit(0.1f, 10000.0f, static_cast<float>(height) * 0.4f), juce::Font::bold);
    graphics.setFont(font);

    int textWidth = static_cast<int>(std::ceil(font.getStringWidthFloat(window.getName())));
    // The height check also protects the integer division by it below.
    if (icon == nullptr || icon->getHeight() <= 0)
    {
        textWidth = std::min(textWidth, titleSpaceW);
    }
    else
    {
        const int fontHeight = static_cast<int>(font.getHeight());
        const int iconWidth =
            static_cast<int>(static_cast<float>(icon->getWidth()) * font.getHeight()) / icon->getHeight();
        // Icon and title share the available space. With a 20-pixel font, a 32 x 32 icon comes to
        // 20 pixels plus 4 of padding; a 90-pixel title in a space of 100 is then limited to 100 -
        // 24 = 76.
        textWidth = std::min(titleSpaceW, textWidth + iconWidth + 4);
        graphics.setOpacity(isActive ? 1.0f : 0.6f);
        graphics.drawImageWithin(*icon, 25, (height - fontHeight) / 2, iconWidth + 4, fontHeight,
                                 juce::RectanglePlacement::centred, false);
        textWidth -= iconWidth + 4;
    }

    // A text colour set on the window or on this look and feel wins; otherwise it is derived from
    // the background, fainter while the window is inactive.
    if (window.isColourSpecified(juce::DocumentWindow::textColourId) ||
        isColourSpecified(juce::DocumentWindow::textColourId))
        graphics.setColour(window.findColour(juce::DocumentWindow::textColourId));
    else
        graphics.setColour(background.contrasting(isActive ? 0.7f : 0.4f));

    // Centred over the whole window rather than the space between the buttons.
    graphics.drawText(window.getName(), (window.getWidth() - textWidth) / 2, 0, textWidth, height,
                      juce::Justification::centredLeft, true);
}

juce::Button* UpdaterLookAndFeel::createDocumentWindowButton(int buttonType)
{
    if (buttonType == juce::DocumentWindow::closeButton)
    {
        juce::Path cross;
        cross.addLineSegment(juce::Line<float>(0.0f, 0.0f, 1.0f, 1.0f), closeStrokeThickness);
        cross.addLineSegment(juce::Line<float>(1.0f, 0.0f, 0.0f, 1.0f), closeStrokeThickness);
        // Handed over as a raw pointer: the document window that asked for the button owns and
        // deletes it.
        return new UpdaterCloseButton(cross);
    }
    return juce::LookAndFeel_V3::createDocumentWindowButton(buttonType);
}

} // namespace Velmora::Updater
