/*
 * Starts the X session before JUCE's GUI set-up and ends the two in reverse order, so JUCE has its
 * display for as long as it runs.
 */
#include "GuiEnvironment.h"

namespace Velmora::Testing
{

namespace
{
std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceGui;

// GoogleTest takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);
} // namespace

XvfbSession& GuiEnvironment::Session()
{
    static XvfbSession session;
    return session;
}

void GuiEnvironment::SetUp()
{
    ASSERT_TRUE(Session().Start(screenWidth, screenHeight, XvfbSession::WindowManager::Openbox))
        << "could not start Xvfb and openbox";
    juceGui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
}

void GuiEnvironment::TearDown()
{
    juceGui.reset();
    Session().Stop();
}

void PumpMessages(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

} // namespace Velmora::Testing
