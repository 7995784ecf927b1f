#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace Velmora::Updater
{

// The window's content: a status message, a progress bar and the "Launch Installer" and
// "Quit" buttons, which replace the bar when the user has to decide.
class UpdaterPanel : public juce::Component, public juce::Button::Listener
{
public:
    using Action = std::function<void()>;

    UpdaterPanel(const juce::String& componentName, Action launchAction, Action quitAction);
    ~UpdaterPanel() override;

    // Every byte becomes the character with the same code (Latin-1); a URL's credentials show
    // as "***".
    void SetMessage(const std::string& bytes);
    // Picked up by the progress bar on its own refresh.
    void SetProgress(double value);
    // true: the decision view (buttons); false: the progress view (bar).
    void ShowButtons(bool show);

    void resized() override;
    void buttonClicked(juce::Button* button) override;

    // Read access for the window's driver and the tests.
    double GetProgress() const { return progress; }
    juce::Label& GetMessageLabel() { return message; }
    juce::ProgressBar& GetProgressBar() { return progressBar; }
    juce::TextButton& GetLaunchButton() { return launchButton; }
    juce::TextButton& GetQuitButton() { return quitButton; }

private:
    double progress = 0.0;
    juce::Label message;
    juce::ProgressBar progressBar;
    juce::TextButton launchButton;
    juce::TextButton quitButton;
    Action launch;
    Action quit;
};

} // namespace Velmora::Updater
