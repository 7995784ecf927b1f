#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace Velmora::Updater
{

// The window's content: a status message, a line of detail under it (what is downloaded and
// how far it is, or why the update failed), a progress bar and the "Launch Installer" and
// "Quit" buttons, which replace the bar when the user has to decide.
class UpdaterPanel : public juce::Component, public juce::Button::Listener
{
public:
    using Action = std::function<void()>;

    // The panel's height with the bar, and with the buttons: the decision view is taller so
    // that a reason has lines of its own above the buttons.
    static constexpr int progressViewHeight = 120;
    static constexpr int decisionViewHeight = 160;
    static constexpr float detailFontHeight = 14.0f;

    UpdaterPanel(const juce::String& componentName, Action launchAction, Action quitAction);
    ~UpdaterPanel() override;

    // Texts are UTF-8 (bytes that are not are read as Latin-1); a URL's credentials show as "***".
    void SetMessage(const std::string& bytes);
    // Wrapped into the detail's lines, the middle left out ("...") when it does not fit.
    void SetDetail(const std::string& bytes);
    // Picked up by the progress bar on its own refresh.
    void SetProgress(double value);
    // true: the decision view (buttons); false: the progress view (bar).
    void ShowButtons(bool show);

    void resized() override;
    void buttonClicked(juce::Button* button) override;

    // text broken into at most maxLines lines of font no wider than width, at blanks where it
    // can and anywhere in a word too long for a line. When it needs more lines, its middle is
    // left out for an ellipsis: the start says what failed, the end why.
    static juce::String FitText(const juce::String& text, const juce::Font& font, float width, int maxLines);

    // Read access for the window's driver and the tests.
    double GetProgress() const { return progress; }
    juce::Label& GetMessageLabel() { return message; }
    juce::Label& GetDetailLabel() { return detail; }
    // The detail as given, before it was fitted.
    const juce::String& GetDetailText() const { return detailText; }
    juce::ProgressBar& GetProgressBar() { return progressBar; }
    juce::TextButton& GetLaunchButton() { return launchButton; }
    juce::TextButton& GetQuitButton() { return quitButton; }

private:
    double progress = 0.0;
    void FitDetail();

    juce::Label message;
    juce::Label detail;
    juce::String detailText;
    juce::ProgressBar progressBar;
    juce::TextButton launchButton;
    juce::TextButton quitButton;
    Action launch;
    Action quit;
};

} // namespace Velmora::Updater
