#pragma once

#include "XvfbSession.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <memory>

namespace Velmora::Testing
{

// One private X server (with openbox, so always-on-top is visible) and JUCE's GUI set-up
// for the whole test program. JUCE needs its display before it initialises.
class GuiEnvironment : public ::testing::Environment
{
public:
    void SetUp() override;
    void TearDown() override;

    static XvfbSession& Session();

    static constexpr int screenWidth = 1280;
    static constexpr int screenHeight = 1024;
};

// Runs the message loop for a while so that pending repaints and window-manager replies arrive.
void PumpMessages(int milliseconds);

} // namespace Velmora::Testing
