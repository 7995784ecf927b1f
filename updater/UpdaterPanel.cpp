#include "UpdaterPanel.h"

#include "HideUrlCredentials.h"

#include <algorithm>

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
constexpr float messageFontHeight = 20.0f;
} // namespace

UpdaterPanel::UpdaterPanel(const juce::String& componentName, Action launchAction, Action quitAction)
    : juce::Component(componentName),
      message("message", juce::String()),
      progressBar(progress),
      launchButton("Launch Installer"),
      quitButton("Quit"),
      launch(std::move(launchAction)),
      quit(std::move(quitAction))
{
    message.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(message);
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
    const std::string shown = HideUrlCredentials(bytes);
    juce::String text;
    text.preallocateBytes(shown.size() * 2 + 1);
    for (unsigned char byte : shown)
    {
        // A NUL would end the string; it has no character to show anyway.
        if (byte != 0)
            text += juce::String::charToString(static_cast<juce::juce_wchar>(byte));
    }
    message.setText(text, juce::dontSendNotification);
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
}

void UpdaterPanel::resized()
{
    const int width = getWidth();
    const int height = getHeight();
    const int barHeight = std::min(height / 2, maxBarHeight);

    message.setBounds(0, 0, width, height / 2);
    message.setFont(juce::Font(messageFontHeight, juce::Font::plain));
    progressBar.setBounds(margin, height - barHeight - margin, width - 2 * margin, barHeight);
    launchButton.setBounds(width / 4 - buttonWidth / 2, height - 55, buttonWidth, buttonHeight);
    quitButton.setBounds(width * 3 / 4 - buttonWidth / 2, height - 55, buttonWidth, buttonHeight);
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
