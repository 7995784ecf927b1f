#include "UpdaterPanel.h"

#include "HideUrlCredentials.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace Velmora::Updater
{

namespace
{
constexpr juce::uint32 buttonColour = 0xFF47464D;
constexpr juce::uint32 buttonTextColour = 0xFFFFFFFF;
constexpr int buttonWidth = 110;
constexpr int buttonHeight = 30;
constexpr int margin = 25;
constexpr int maxBarHeight = 40;
constexpr int maxMessageHeight = 34;
constexpr float messageFontHeight = 20.0f;

// UTF-8, as the server's JSON and the engine's texts are; bytes that are not valid UTF-8 keep
// their old reading, one Latin-1 character each. A NUL would end the string and shows nothing.
juce::String FromBytes(const std::string& bytes)
{
    std::string clean;
    clean.reserve(bytes.size());
    for (char byte : bytes)
    {
        if (byte != '\0')
            clean.push_back(byte);
    }
    // Read as UTF-8 only when that reading gives back the very bytes: overlong and other
    // malformed sequences are not UTF-8.
    if (juce::CharPointer_UTF8::isValidString(clean.data(), static_cast<int>(clean.size())))
    {
        // JUCE keeps the bytes as they are; decoding them to characters and back shows the form.
        const juce::String text(juce::String::fromUTF8(clean.data(), static_cast<int>(clean.size())).toUTF32());
        if (text.toStdString() == clean)
            return text;
    }
    juce::String text;
    text.preallocateBytes(clean.size() * 2 + 1);
    for (unsigned char byte : clean)
        text += juce::String::charToString(static_cast<juce::juce_wchar>(byte));
    return text;
}

bool Fits(const juce::String& text, const juce::Font& font, float width)
{
    return font.getStringWidthFloat(text) <= width;
}

// Greedy lines of text, each no wider than width; stops once there are more than limit.
std::vector<juce::String> Wrap(const juce::String& text, const juce::Font& font, float width, int limit)
{
    std::vector<juce::String> lines;
    const auto full = [&] { return static_cast<int>(lines.size()) > limit; };
    for (const juce::String& paragraph : juce::StringArray::fromLines(text))
    {
        juce::String line;
        for (juce::String word : juce::StringArray::fromTokens(paragraph, " ", ""))
        {
            if (word.isEmpty())
                continue;
            const juce::String joined = line.isEmpty() ? word : line + " " + word;
            if (Fits(joined, font, width))
            {
                line = joined;
                continue;
            }
            // A word that fits a line of its own starts the next one.
            if (Fits(word, font, width))
            {
                lines.push_back(line);
                line = word;
                if (full())
                    return lines;
                continue;
            }
            // A word wider than a line (a long path) fills this line and goes on in the next.
            while (!Fits(word, font, width) && word.length() > 1)
            {
                const juce::String start = line.isEmpty() ? juce::String() : line + " ";
                // The longest start of the word that fits after what the line holds; a whole
                // line takes at least one character.
                int take = 0;
                int over = word.length();
                while (over - take > 1)
                {
                    const int middle = take + (over - take) / 2;
                    if (Fits(start + word.substring(0, middle), font, width))
                        take = middle;
                    else
                        over = middle;
                }
                if (take == 0 && line.isEmpty())
                    take = 1;
                lines.push_back(take == 0 ? line : start + word.substring(0, take));
                line.clear();
                word = word.substring(take);
                if (full())
                    return lines;
            }
            line = word;
        }
        if (line.isNotEmpty())
            lines.push_back(line);
        if (full())
            return lines;
    }
    return lines;
}
} // namespace

UpdaterPanel::UpdaterPanel(const juce::String& componentName, Action launchAction, Action quitAction)
    : juce::Component(componentName),
      message("message", juce::String()),
      detail("detail", juce::String()),
      progressBar(progress),
      launchButton("Launch Installer"),
      quitButton("Quit"),
      launch(std::move(launchAction)),
      quit(std::move(quitAction))
{
    message.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(message);
    detail.setJustificationType(juce::Justification::centredTop);
    // Lines are fitted beforehand: never squeezed.
    detail.setMinimumHorizontalScale(1.0f);
    addAndMakeVisible(detail);
    addAndMakeVisible(progressBar);

    for (juce::TextButton* button : {&launchButton, &quitButton})
    {
        button->addListener(this);
        button->setColour(juce::TextButton::buttonColourId, juce::Colour(buttonColour));
        button->setColour(juce::TextButton::textColourOffId, juce::Colour(buttonTextColour));
        button->setColour(juce::TextButton::textColourOnId, juce::Colour(buttonTextColour));
        addChildComponent(*button);
    }
}

UpdaterPanel::~UpdaterPanel()
{
    launchButton.removeListener(this);
    quitButton.removeListener(this);
}

void UpdaterPanel::SetMessage(const std::string& bytes)
{
    // Whatever a message quotes, a URL's credentials are not for the screen.
    message.setText(FromBytes(HideUrlCredentials(bytes)), juce::dontSendNotification);
}

void UpdaterPanel::SetDetail(const std::string& bytes)
{
    detailText = FromBytes(HideUrlCredentials(bytes));
    FitDetail();
}

void UpdaterPanel::FitDetail()
{
    const juce::Rectangle<int> area = detail.getBorderSize().subtractedFrom(detail.getLocalBounds());
    const juce::Font font = detail.getFont();
    // As many lines as the label draws in its height.
    const int lines = static_cast<int>(static_cast<float>(area.getHeight()) / font.getHeight());
    const juce::String shown =
        lines > 0 ? FitText(detailText, font, static_cast<float>(area.getWidth()) - 1.0f, lines) : juce::String();
    detail.setText(shown, juce::dontSendNotification);
}

juce::String UpdaterPanel::FitText(const juce::String& text, const juce::Font& font, float width, int maxLines)
{
    const juce::String trimmed = text.trim();
    if (maxLines <= 0 || trimmed.isEmpty())
        return {};
    const auto fitted = [&](const juce::String& candidate) -> std::optional<juce::String> {
        const std::vector<juce::String> lines = Wrap(candidate, font, width, maxLines);
        if (static_cast<int>(lines.size()) > maxLines)
            return std::nullopt;
        juce::StringArray joined;
        for (const juce::String& line : lines)
            joined.add(line);
        return joined.joinIntoString("\n");
    };
    if (const auto whole = fitted(trimmed))
        return *whole;

    // The fewest characters left out of the middle that make it fit.
    const juce::String ellipsis = juce::String::charToString(static_cast<juce::juce_wchar>(0x2026));
    const int length = trimmed.length();
    const auto without = [&](int cut) {
        const int kept = length - cut;
        const int head = (kept + 1) / 2;
        return trimmed.substring(0, head).trimEnd() + ellipsis + trimmed.substring(length - (kept - head)).trimStart();
    };
    int low = 1;
    int high = length;
    while (low < high)
    {
        const int middle = low + (high - low) / 2;
        if (fitted(without(middle)))
            high = middle;
        else
            low = middle + 1;
    }
    if (const auto shortened = fitted(without(low)))
        return *shortened;
    return ellipsis;
}

void UpdaterPanel::SetProgress(double value)
{
    progress = value;
}

void UpdaterPanel::ShowButtons(bool show)
{
    launchButton.setVisible(show);
    quitButton.setVisible(show);
    progressBar.setVisible(!show);
    // The detail reaches down to the bar or the buttons.
    resized();
}

void UpdaterPanel::resized()
{
    const int width = getWidth();
    const int height = getHeight();
    const int barHeight = std::min(height / 2, maxBarHeight);
    const int messageHeight = std::min(height / 2, maxMessageHeight);
    const int buttonsTop = height - 55;
    const int barTop = height - barHeight - margin;

    message.setBounds(0, 0, width, messageHeight);
    message.setFont(juce::Font(messageFontHeight, juce::Font::plain));
    progressBar.setBounds(margin, barTop, width - 2 * margin, barHeight);
    launchButton.setBounds(width / 4 - buttonWidth / 2, buttonsTop, buttonWidth, buttonHeight);
    quitButton.setBounds(width * 3 / 4 - buttonWidth / 2, buttonsTop, buttonWidth, buttonHeight);
    // Between the message and whichever of the bar and the buttons is shown.
    const int detailBottom = launchButton.isVisible() ? buttonsTop : barTop;
    detail.setBounds(margin, messageHeight, width - 2 * margin, std::max(0, detailBottom - messageHeight));
    detail.setFont(juce::Font(detailFontHeight, juce::Font::plain));
    FitDetail();
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    if (button == &launchButton)
    {
        if (launch)
            launch();
    }
    else if (button == &quitButton)
    {
        if (quit)
            quit();
    }
}

} // namespace Velmora::Updater
