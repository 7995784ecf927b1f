// The updater window on a private X server with a window manager: frame, position, title,
// always-on-top, the hidden log window, the start decision and the driver's reactions,
// against the reference resources server on 127.0.0.1.
#include "GuiEnvironment.h"
#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "ReleaseDescriptionBuilder.h"
#include "ScopedEnvironment.h"
#include "TrustedKeys.h"
#include "UpdaterController.h"
#include "UpdaterLookAndFeel.h"
#include "UpdaterWindow.h"

#include <Poco/MD5Engine.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using Velmora::Test::ReleaseDescriptionBuilder;
using Velmora::Testing::ChildProcess;
using Velmora::Testing::GuiEnvironment;
using Velmora::Testing::PumpMessages;
using Velmora::Testing::WaitUntil;
using Velmora::UpdateManager::ProductChangedEvent;
using Velmora::UpdateManager::ProductKey;
using Velmora::UpdateManager::ProductStatus;
using Velmora::Updater::UpdaterController;
using Schema = Velmora::UpdateManager::ReleaseDescriptionSchema;
using Velmora::Updater::UpdaterLookAndFeel;
using Velmora::Updater::UpdaterPanel;
using Velmora::Updater::UpdaterWindow;

namespace
{

// Counts the window's requests to quit instead of ending the test program's message loop.
class TestWindow : public UpdaterWindow
{
public:
    using UpdaterWindow::UpdaterWindow;
    // Counting leaves the message loop running, so a test can see exactly how often the window
    // asked to close: 1 after a failed start, 0 while an install failure is on show.
    void closeButtonPressed() override { ++quitRequests; }
    int quitRequests = 0;
};

// Holds the window still, then makes its steps in the test up to the start decision, and no
// engine step after.
bool FinishStart(UpdaterWindow& window)
{
    // The window is stopped first, so steps come from the loop below alone. The check follows each
    // step directly, which ends the loop with the step that made the start decision.
    window.Stop();
    return WaitUntil(
        [&] {
            window.Step();
            return !window.IsStarting();
        },
        60);
}

// Gives each test a temporary folder, a server process that serves it, and a window and controller
// that the test makes when it needs them. Members are destroyed in reverse order, so the window
// goes before the controller it was built on.
class UpdaterWindowTest : public ::testing::Test
{
protected:
    // The release and its file are written before the server starts. Its address is known only
    // after that, so windows are made later, in the tests themselves.
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/velmora-window-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        fs::create_directories(directory / "releases");
        fs::create_directories(directory / "files");

        // Size, checksum and signature below are all taken from these 5000 bytes, so a change here
        // carries through to them. The progress line test expects the size as "5 kB".
        const std::string bytes(5000, 'v');
        Poco::MD5Engine md5;
        md5.update(bytes.data(), bytes.size());
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete on disk before the server can read it.
        std::ofstream(directory / "files" / "Product_2.0.zip", std::ios::binary) << bytes;
        // The name is split into two literals because a hex escape takes every hex digit that
        // follows: written in one piece, \xBC would swallow the "c" of "ct".
        std::ofstream(directory / "releases" / "prod.json")
            << ReleaseDescriptionBuilder("prod")
                   // The server's JSON is UTF-8: "Prodüct Studio".
                   .Set(Schema::Name, "Prod\xC3\xBC"
                                      "ct Studio")
                   .Set(Schema::Version, "2.0")
                   .Set(Schema::Permalink, "{{SERVER}}/files/Product_2.0.zip")
                   .Set(Schema::ProductPage, "http://127.0.0.1/product")
                   .Set(Schema::Size, bytes.size())
                   .Set(Schema::Checksum, Poco::DigestEngine::digestToHex(md5.digest()))
                   .SignFor(bytes)
                   .Json()
            << "\n";

        ASSERT_TRUE(server.Start(VELMORA_RESOURCES_SERVER_PATH, {"--root", directory.string(), "--port", "0"}));
        // Start returning true only says that the process was forked. Waiting for the newline, not
        // just for some output, keeps a half-written address from being used.
        ASSERT_TRUE(WaitUntil([this] { return server.Output().find('\n') != std::string::npos; }, 30));
        const std::string line = server.Output().substr(0, server.Output().find('\n'));
        // Drops whatever the line says before the address and takes the rest up to the line end,
        // port included.
        serverUrl = line.substr(line.find("http://"));

        // The half-progress test looks for this colour on the screen as 0x00BCFA, without the
        // alpha byte, which ScreenPixel masks off.
        lookAndFeel.setColour(juce::ProgressBar::foregroundColourId, juce::Colour(0xFF00BCFA));
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    }

    // The window is destroyed before the controller it refers to, and the server is killed before
    // the folder it serves is removed.
    void TearDown() override
    {
        window.reset();
        controller.reset();
        // JUCE keeps a plain pointer to the default look and feel. It is cleared here because the
        // object is a member that ends with the fixture.
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        server.Kill();
        fs::remove_all(directory);
    }

    // Starts the window for a SKU up to its start decision and keeps it still: the engine is
    // then only run by the test.
    bool StartWindow(const std::string& sku)
    {
        // False has two causes: Start refused, or the start decision was a failure, as for the
        // unknown product "nobody". The empty affinity leaves that option off the command line.
        MakeWindow(sku, serverUrl, "");
        if (!window->Start())
            return false;
        // An ASSERT macro needs a function returning void, so this helper records the failure with
        // EXPECT and still returns its result.
        EXPECT_TRUE(FinishStart(*window)) << "no start decision";
        return !controller->HasStartFailed();
    }

    // A window over a run of the updater with this command line; the run's decisions are the
    // controller's. working: the run's folder, when not the updater's own.
    void MakeWindow(const std::string& sku, const std::string& server, const std::string& affinity,
                    const std::string& working = "")
    {
        // The old window has to go before the controller it refers to is replaced below. This lets
        // one test make several windows in turn, as the affinity test does.
        window.reset();
        std::vector<std::string> arguments = {"--product-sku", sku, "--server", server};
        if (!affinity.empty())
            arguments.insert(arguments.end(), {"--affinity", affinity});
        // The option is left out entirely when there is no affinity, not passed with an empty
        // value. The affinity test relies on this to see a request without the header.
        controller = std::make_unique<UpdaterController>(arguments);
        // In place of /tmp/Velmora: the window's downloads never meet a real user's.
        controller->SetWorkingDirectory(working.empty() ? (directory / "Velmora").string() : working);
        // The window gets a reference to the controller, so the controller must outlive it. The
        // window is handed back unstarted, which leaves room for setting the keys first.
        window = std::make_unique<TestWindow>(*controller);
        // The test program is no bundle: the build's keys, as the updater's bundle carries them.
        auto keys = std::make_shared<Velmora::Signing::TrustedKeys>();
        if (keys->Load(VELMORA_RELEASE_KEYS_FILE))
            window->GetManager().SetReleaseKeys(keys);
    }

    // Started in a folder of the test's own, up to the failed install of the release (its
    // bytes are no zip), with what standard error got meanwhile.
    std::string StartAndFailTheInstall()
    {
        // The run gets a known folder, since the tests compare messages that contain its path.
        MakeWindow("prod", serverUrl, "", (directory / "work").string());
        if (!window->Start() || !FinishStart(*window) || controller->HasStartFailed())
            return "no start";
        // WaitForDownload keeps the window from reacting to the finished download. Otherwise the
        // install could begin before standard error is captured, and its message would be missed.
        if (!ShownWindow().has_value() || !WaitForDownload())
            return "no download";
        ::testing::internal::CaptureStderr();
        // The event is sent by hand and makes the window launch the install. The steps that follow
        // run it until the controller reports the failure.
        window->OnEvent(ProductChangedEvent{ProductKey("prod", "soft")});
        WaitUntil(
            [this] {
                window->Step();
                return controller->HasInstallFailed();
            },
            60);
        // The capture is also ended when the wait times out. The result of the wait is not
        // returned, so callers check HasInstallFailed themselves.
        return ::testing::internal::GetCapturedStderr();
    }

    // Waits until the screen shows the panel drawn whole at its size (its background at the
    // top left and the bottom right corner), then saves it.
    void Screenshot(const std::string& name)
    {
        window->repaint();
        const bool drawn = WaitUntil(
            [this] {
                PumpMessages(50);
                const auto facts = Velmora::Testing::FindWindow("Auto Update");
                if (!facts)
                    return false;
                // FindWindow gives the corner of the whole window in screen coordinates. Adding
                // the border, and the title bar for y, leads to the panel's own corner.
                const int x = facts->x + window->getBorderThickness().getLeft();
                const int y = facts->y + window->getBorderThickness().getTop() + window->getTitleBarHeight();
                const UpdaterPanel& panel = window->GetPanel();
                // The two points lie 3 pixels inside opposite corners. After the panel has grown
                // to its decision view, the lower one is still undrawn until the new size has
                // reached the screen.
                return Velmora::Testing::ScreenPixel(x + 3, y + 3) == 0xF7F7F7 &&
                       Velmora::Testing::ScreenPixel(x + panel.getWidth() - 3, y + panel.getHeight() - 3) == 0xF7F7F7;
            },
            30);
        // A failed check does not end the helper, so the screenshot is still taken and shows what
        // was there instead.
        EXPECT_TRUE(drawn) << "the panel was not drawn whole";
        PumpMessages(100);
        fs::create_directories(VELMORA_BINARY_DIR "/test-artefacts");
        EXPECT_TRUE(Velmora::Testing::SaveScreenshot(VELMORA_BINARY_DIR "/test-artefacts/" + name));
    }

    // GetProduct throws std::out_of_range until the first query is answered, so this is for use
    // after the start decision.
    ProductStatus Status() { return window->GetManager().GetProduct(ProductKey("prod", "soft")).installer.status; }

    void SetStatus(ProductStatus status)
    {
        // This writes straight into the manager's entry and sends no event. A test has to call
        // OnEvent afterwards to make the window look at the new status.
        window->GetManager().GetProduct(ProductKey("prod", "soft")).installer.status = status;
    }

    // Runs engine steps (without the window's reactions) until the download has ended.
    bool WaitForDownload()
    {
        // While subscribed, the window answers InstallerAvailable by moving the status on to
        // InstallerStart, and the wait below could miss the status it looks for. The cast selects
        // the listener interface for this event type.
        window->GetManager().Unsubscribe(static_cast<Velmora::IEventListener<ProductChangedEvent>*>(window.get()));
        const bool done = WaitUntil(
            [this] {
                window->GetManager().Update();
                return Status() == ProductStatus::InstallerAvailable;
            },
            60);
        // The window is subscribed again after a timeout too. The events it missed are not
        // repeated, so tests send the one they need by hand.
        window->GetManager().Subscribe(static_cast<Velmora::IEventListener<ProductChangedEvent>*>(window.get()));
        return done;
    }

    std::optional<Velmora::Testing::WindowFacts> ShownWindow()
    {
        // Keeps the result of the last look. A window that is shown but not above the others is
        // still returned after the timeout, so the caller's own check can report exactly that.
        std::optional<Velmora::Testing::WindowFacts> facts;
        WaitUntil(
            [&] {
                PumpMessages(20);
                facts = Velmora::Testing::FindWindow("Auto Update");
                return facts.has_value() && facts->above;
            },
            30);
        return facts;
    }

    fs::path directory;
    ChildProcess server;
    std::string serverUrl;
    UpdaterLookAndFeel lookAndFeel;
    std::unique_ptr<UpdaterController> controller;
    std::unique_ptr<TestWindow> window;
};

TEST_F(UpdaterWindowTest, ShowsAStillFrameCentredAndAlwaysOnTop)
{
    ASSERT_TRUE(StartWindow("prod"));
    const auto facts = ShownWindow();
    ASSERT_TRUE(facts.has_value());

    EXPECT_EQ(window->getName(), "Auto Update");
    EXPECT_EQ(window->getTitleBarHeight(), 46);
    // This is JUCE's own flag; the next check reads the state that the window manager has put on
    // the window. The first can be true without the second.
    EXPECT_TRUE(window->isAlwaysOnTop());
    EXPECT_TRUE(facts->above) << "the window manager does not keep the window above others";

    // The panel is the content: 500 x 120 under the 46-pixel title bar.
    ASSERT_EQ(window->getContentComponent(), &window->GetPanel());
    EXPECT_EQ(window->GetPanel().getWidth(), 500);
    EXPECT_EQ(window->GetPanel().getHeight(), 120);
    const auto border = window->getBorderThickness();
    EXPECT_EQ(window->getWidth(), 500 + border.getLeftAndRight());
    // Title bar and panel make 46 + 120 = 166 pixels, to which the border is added.
    EXPECT_EQ(window->getHeight(), 46 + 120 + border.getTopAndBottom());

    // What the X server shows matches, centred on the 1280 x 1024 screen.
    EXPECT_EQ(facts->width, window->getWidth());
    EXPECT_EQ(facts->height, window->getHeight());
    // With no border the window is 500 x 166, which puts it at (1280 - 500) / 2 = 390 and (1024 -
    // 166) / 2 = 429. The tolerance of 1 allows for rounding.
    EXPECT_NEAR(facts->x, (GuiEnvironment::screenWidth - facts->width) / 2, 1);
    EXPECT_NEAR(facts->y, (GuiEnvironment::screenHeight - facts->height) / 2, 1);

    EXPECT_EQ(window->GetPanel().GetMessageLabel().getText(), "Downloading latest version...");
    EXPECT_EQ(window->getBackgroundColour().getARGB(), 0xFFF7F7F7u);
}

TEST_F(UpdaterWindowTest, LogWindowExistsButIsNeverShown)
{
    ASSERT_TRUE(StartWindow("prod"));
    ASSERT_TRUE(ShownWindow().has_value());
    UpdaterWindow::SecondaryWindow& log = window->GetLogWindow();
    EXPECT_EQ(log.getName(), "Log window");
    // The log window has a native window although it is hidden. FindWindow accepts only viewable
    // windows, so it must not find this one.
    EXPECT_TRUE(log.isOnDesktop());
    EXPECT_FALSE(log.isVisible());
    EXPECT_FALSE(Velmora::Testing::FindWindow("Log window").has_value());

    // Made visible by hand, because hiding on close can only be seen on a visible window.
    log.setVisible(true);
    log.closeButtonPressed();
    EXPECT_FALSE(log.isVisible());
}

TEST_F(UpdaterWindowTest, UnknownProductEndsTheStartAndLeavesNothingShown)
{
    // SetUp writes a release for "prod" alone, so the server has nothing to offer for this SKU.
    EXPECT_FALSE(StartWindow("nobody"));
    // Messages still queued are delivered before the count is checked, so a second request to quit
    // would show up as well.
    PumpMessages(200);
    EXPECT_TRUE(controller->HasStartFailed());
    EXPECT_EQ(window->quitRequests, 1);
    EXPECT_FALSE(window->isTimerRunning());
    EXPECT_FALSE(window->isVisible());
    // Shown while the server was asked, then taken down again.
    EXPECT_TRUE(WaitUntil(
        [] {
            PumpMessages(20);
            return !Velmora::Testing::FindWindow("Auto Update").has_value();
        },
        30));
    // A failed start asks for no relaunch, unlike the download error in
    // ErrorBeforeAnyInstallFailsTheUpdate.
    EXPECT_FALSE(controller->RelaunchRequested());
    EXPECT_FALSE(controller->UpdateCompleted());
}

TEST_F(UpdaterWindowTest, WindowIsUpWhileTheFirstQueryStallsAndStartsWhenItIsAnswered)
{
    Velmora::Test::LoopbackHttpServer loopback;
    Velmora::Test::Reply release = Velmora::Test::Reply::Ok(
        ReleaseDescriptionBuilder::Answer({ReleaseDescriptionBuilder("prod")
                                               .Set(Schema::Version, "2.0")
                                               .Set(Schema::Permalink, "http://127.0.0.1:9/Product_2.0.zip")}));
    // Holds the reply back until ReleaseStalls is called, so the test decides how long the window
    // goes without an answer.
    release.stallBeforeHead = true;
    const std::string query = "/api/resources/soft/prod/mac/latest";
    loopback.Serve(query, release);
    MakeWindow("prod", loopback.BaseUrl(), "");
    ASSERT_TRUE(window->Start());

    // Up, on top and running its timer while the server has not answered.
    const auto facts = ShownWindow();
    ASSERT_TRUE(facts.has_value());
    EXPECT_TRUE(facts->above);
    EXPECT_TRUE(window->IsStarting());
    EXPECT_TRUE(window->isTimerRunning());
    // One stalled request proves that the query has reached the server, so the states checked
    // around it belong to the time of waiting and not to the time before the query.
    EXPECT_EQ(loopback.StalledCount(), 1u);
    EXPECT_EQ(window->GetPanel().GetMessageLabel().getText(), "");
    EXPECT_TRUE(window->GetPanel().GetProgressBar().isVisible());
    // The manager learns of the product from the answer, so there is no entry yet.
    EXPECT_THROW(window->GetManager().GetProduct(ProductKey("prod", "soft")), std::out_of_range);

    loopback.ReleaseStalls();
    ASSERT_TRUE(FinishStart(*window));
    EXPECT_FALSE(controller->HasStartFailed());
    EXPECT_EQ(Status(), ProductStatus::DownloadInProgress);
    EXPECT_EQ(window->GetPanel().GetMessageLabel().getText(), "Downloading latest version...");
    // The start was made from the one stalled reply, without a second query.
    EXPECT_EQ(loopback.RequestCount(query), 1u);
    EXPECT_EQ(window->quitRequests, 0);
}

TEST_F(UpdaterWindowTest, WindowClosedWhileTheFirstQueryStallsEndsTheQuery)
{
    Velmora::Test::LoopbackHttpServer loopback;
    // The reply is not released in this test, so its content plays no part.
    Velmora::Test::Reply stalled = Velmora::Test::Reply::Ok("{\"resources\": []}");
    stalled.stallBeforeHead = true;
    loopback.Serve("/api/resources/soft/prod/mac/latest", stalled);
    MakeWindow("prod", loopback.BaseUrl(), "");
    ASSERT_TRUE(window->Start());
    // The window must not be destroyed before the query has arrived, or there would be no open
    // request to abort.
    ASSERT_TRUE(WaitUntil([&] { return loopback.StalledCount() == 1; }, 60));

    // The query is aborted, not waited for: the worker ends and nothing is left behind.
    Velmora::Test::LogCapture log("init debug\n", Velmora::Test::LogCapture::Ending::SilenceLog);
    // Destroying the window ends the worker. The log capture is set up just before, so that
    // messages from this teardown are caught.
    window.reset();
    EXPECT_FALSE(log.Contains("left behind")) << log.Text();
    // Still one request: the aborted query was not tried again.
    EXPECT_EQ(loopback.Requests().size(), 1u);
}

TEST_F(UpdaterWindowTest, ScreenshotOfTheRunningWindowAtHalfProgress)
{
    ASSERT_TRUE(StartWindow("prod"));
    const auto facts = ShownWindow();
    ASSERT_TRUE(facts.has_value());
    // StartWindow has left the window stopped, so no engine step replaces this value with the real
    // progress of the download.
    window->GetPanel().SetProgress(0.5);

    // The bar animates towards its value; wait until the right half of the filled part shows.
    const int barX = facts->x + window->getBorderThickness().getLeft() + 25;
    // The bar begins 25 pixels in and 55 down in the panel, below the 46-pixel title bar. The fill
    // must end between 220 and 230 pixels into the bar; a bar of 450, which is 500 less 25 on each
    // side, has its half at 225.
    const int barY = facts->y + window->getBorderThickness().getTop() + 46 + 55;
    const bool drawn = WaitUntil(
        [&] {
            PumpMessages(50);
            return Velmora::Testing::ScreenPixel(barX + 220, barY + 3) == 0x00BCFA &&
                   Velmora::Testing::ScreenPixel(barX + 230, barY + 3) != 0x00BCFA;
        },
        30);
    EXPECT_TRUE(drawn);

    fs::create_directories(VELMORA_BINARY_DIR "/test-artefacts");
    EXPECT_TRUE(Velmora::Testing::SaveScreenshot(VELMORA_BINARY_DIR "/test-artefacts/updater-window.png"));
}

TEST_F(UpdaterWindowTest, UnhandledStatusIsReportedOnStandardOutput)
{
    ASSERT_TRUE(StartWindow("prod"));
    ASSERT_TRUE(WaitForDownload());
    // The window has no reaction to this status when it arrives in an event. The 9 expected below
    // is its number in the enum, so reordering ProductStatus changes the text.
    SetStatus(ProductStatus::InstallerStart);

    ::testing::internal::CaptureStdout();
    window->OnEvent(ProductChangedEvent{ProductKey("prod", "soft")});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Update status not handled: 9");
    EXPECT_FALSE(controller->RelaunchRequested());
}

TEST_F(UpdaterWindowTest, InstallerAvailableLaunchesTheInstallOnce)
{
    ASSERT_TRUE(StartWindow("prod"));
    ASSERT_TRUE(WaitForDownload());

    window->OnEvent(ProductChangedEvent{ProductKey("prod", "soft")});
    EXPECT_EQ(Status(), ProductStatus::InstallerStart);
    EXPECT_EQ(window->GetPanel().GetMessageLabel().getText(), "Install in progress...");
    // A value below 0 makes a JUCE progress bar show activity without an amount, as the install
    // reports no share done.
    EXPECT_DOUBLE_EQ(window->GetPanel().GetProgress(), -1.0);

    // A second report after the launch changes nothing.
    SetStatus(ProductStatus::InstallerAvailable);
    // A marker text: a reaction to the repeated event would overwrite it, and a second launch
    // would also move the status back to InstallerStart.
    window->GetPanel().SetMessage("unchanged");
    window->OnEvent(ProductChangedEvent{ProductKey("prod", "soft")});
    EXPECT_EQ(Status(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(window->GetPanel().GetMessageLabel().getText(), "unchanged");
}

TEST_F(UpdaterWindowTest, ErrorAfterTheInstallStartedOffersTheButtons)
{
    ASSERT_TRUE(StartWindow("prod"));
    ASSERT_TRUE(ShownWindow().has_value());
    ASSERT_TRUE(WaitForDownload());
    // This first event launches the install. Without it the error below would count as one before
    // any install, with "Update failed." and a relaunch request in place of the buttons.
    window->OnEvent(ProductChangedEvent{ProductKey("prod", "soft")});

    SetStatus(ProductStatus::Error);
    window->OnEvent(ProductChangedEvent{ProductKey("prod", "soft")});
    EXPECT_EQ(window->GetPanel().GetMessageLabel().getText(), "Install failed.");
    EXPECT_TRUE(window->GetPanel().GetLaunchButton().isVisible());
    EXPECT_TRUE(window->GetPanel().GetQuitButton().isVisible());
    EXPECT_FALSE(window->GetPanel().GetProgressBar().isVisible());
    EXPECT_FALSE(controller->RelaunchRequested());

    // No reason from the engine: the window says there was none, under the message.
    EXPECT_EQ(window->GetPanel().GetDetailText(), "The installer ended without giving a reason.");
    EXPECT_EQ(window->GetPanel().getHeight(), Velmora::Updater::UpdaterPanel::decisionViewHeight);
}

TEST_F(UpdaterWindowTest, ProgressLineNamesTheProductInUtf8WithItsSize)
{
    ASSERT_TRUE(StartWindow("prod"));
    ASSERT_TRUE(WaitForDownload());
    // The status is set back after the download has ended, so the byte counts stand at their final
    // values and the line is predictable: 5000 of 5000 bytes, shown as "5 kB of 5 kB".
    SetStatus(ProductStatus::DownloadInProgress);
    window->OnEvent(ProductChangedEvent{ProductKey("prod", "soft")});
    EXPECT_EQ(window->GetPanel().GetMessageLabel().getText(), "Downloading latest version...");
    // fromUTF8 is needed because juce::String does not read a plain char literal with bytes above
    // 127 as UTF-8.
    EXPECT_EQ(window->GetPanel().GetDetailText(), juce::String::fromUTF8("Downloading Prod\xC3\xBC"
                                                                         "ct Studio 2.0: 5 kB of 5 kB"));

    SetStatus(ProductStatus::InstallerAvailable);
    window->OnEvent(ProductChangedEvent{ProductKey("prod", "soft")});
    EXPECT_EQ(window->GetPanel().GetMessageLabel().getText(), "Install in progress...");
    EXPECT_EQ(window->GetPanel().GetDetailText(), juce::String::fromUTF8("Installing Prod\xC3\xBC"
                                                                         "ct Studio 2.0"));
}

TEST_F(UpdaterWindowTest, FailedInstallShowsItsReasonAndSaysItAtOnce)
{
    const std::string said = StartAndFailTheInstall();
    // On failure the message carries the helper's return value, which is "no start" or "no
    // download" when the install was not reached.
    ASSERT_TRUE(controller->HasInstallFailed()) << said;
    const std::string reason = controller->GetFailureDetail();
    // This is the controller's stand-by text for an engine that gives no reason, so here the
    // engine must have supplied one.
    EXPECT_NE(reason, "the installer ended without giving a reason");
    // Standard error has the whole reason the moment the install failed, the window open.
    EXPECT_EQ(said, "velmora-updater: the install of prod failed: " + reason + "\n");
    EXPECT_EQ(window->quitRequests, 0);

    UpdaterPanel& panel = window->GetPanel();
    EXPECT_EQ(panel.GetMessageLabel().getText(), "Install failed.");
    // The panel shows the reason as a sentence with a capital and a full stop: "the installer
    // ended..." becomes "The installer ended... reason."
    EXPECT_EQ(panel.GetDetailText(), juce::String::fromUTF8(UpdaterController::Sentence(reason).c_str()));
    EXPECT_TRUE(panel.GetLaunchButton().isVisible());
    EXPECT_EQ(panel.getHeight(), UpdaterPanel::decisionViewHeight);
    EXPECT_EQ(window->getContentComponent()->getHeight(), UpdaterPanel::decisionViewHeight);
    Screenshot("install-failed-with-reason.png");

    // A reason far longer than the window: fitted, its end (the cause) still in view.
    const std::string longReason = "Cannot move \"" + (directory / "work").string() + "/Prod/" + std::string(200, 'd') +
                                   "/plugins/core.txt\" aside: Operation not permitted";
    // The reason is written into the product directly and the event sent again, so the window
    // reports it as it would a real one. The 200 letters make it too long to fit.
    window->GetManager().GetProduct(ProductKey("prod", "soft")).installer.failureReason = longReason;
    SetStatus(ProductStatus::Error);
    ::testing::internal::CaptureStderr();
    window->OnEvent(ProductChangedEvent{ProductKey("prod", "soft")});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "velmora-updater: the install of prod failed: " + longReason + "\n");
    // The label holds the fitted text, while standard error above got the reason in full. Start
    // and end are checked separately, since the middle may be cut, and four lines are the limit.
    const juce::String shown = panel.GetDetailLabel().getText();
    EXPECT_TRUE(shown.endsWith("aside: Operation not permitted.")) << shown;
    EXPECT_TRUE(shown.startsWith("Cannot move")) << shown;
    EXPECT_LE(juce::StringArray::fromLines(shown).size(), 4) << shown;
    Screenshot("install-failed-long-reason.png");
}

TEST_F(UpdaterWindowTest, LaunchInstallerOpensTheZipsFolderInTheFileManager)
{
    const fs::path bin = directory / "bin";
    const fs::path record = directory / "xdg-open.args";
    fs::create_directories(bin);
    // Stands in for the desktop's opener and records how it was called.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // PATH holds this folder alone, so the machine's own opener cannot be found. The script still
    // runs, since /bin/sh is an absolute path and printf is built into the shell.
    Velmora::Test::ScopedEnvironment path("PATH", bin.string());

    // Nothing has been made before PATH was changed, so the whole run sees the new value.
    ASSERT_TRUE(controller == nullptr);
    StartAndFailTheInstall();
    ASSERT_TRUE(controller->HasInstallFailed());
    const std::string failure = UpdaterController::Sentence(controller->GetFailureDetail());
    const std::string work = (directory / "work").string();

    const ProductStatus failed = Status();
    window->LaunchInstaller();
    // Nothing is installed again: the archive is handed to the user.
    EXPECT_EQ(Status(), failed);
    EXPECT_NE(Status(), ProductStatus::InstallerStart);
    // A window kept on top would cover the file manager it has just opened.
    EXPECT_FALSE(window->isAlwaysOnTop());
    const juce::String opened = juce::String::fromUTF8(
        ("The folder holding Product_2.0.zip is open in your file manager: " + work + "\n" + failure).c_str());
    ASSERT_TRUE(WaitUntil(
        [&] {
            // FinishStart stopped the window's timer, so its tick is made by hand. The opener is a
            // process of its own, and its outcome reaches the panel on a later tick.
            window->timerCallback();
            return window->GetPanel().GetDetailText() == opened;
        },
        60))
        << window->GetPanel().GetDetailText();
    std::ifstream in(record);
    std::stringstream args;
    args << in.rdbuf();
    // The script writes one line per argument, so this also shows that the folder was the only
    // one.
    EXPECT_EQ(args.str(), work + "\n");
    EXPECT_EQ(window->GetPanel().GetMessageLabel().getText(), "Install failed.");
    EXPECT_TRUE(window->GetPanel().GetQuitButton().isVisible());
    Screenshot("install-failed-folder-opened.png");

    // Without an opener on PATH the window and standard error say where the archive is.
    fs::remove(bin / "xdg-open");
    ::testing::internal::CaptureStderr();
    // No tick is needed this time: a missing opener is reported within the call itself.
    window->LaunchInstaller();
    const std::string line =
        "cannot open " + work + " in a file manager (xdg-open is not on PATH); Product_2.0.zip is there";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "velmora-updater: " + line + "\n");
    EXPECT_EQ(window->GetPanel().GetDetailText(),
              juce::String::fromUTF8((UpdaterController::Sentence(line) + "\n" + failure).c_str()));
    // No file manager has come up, so the window goes back above the others.
    EXPECT_TRUE(window->isAlwaysOnTop());
}

TEST_F(UpdaterWindowTest, ErrorBeforeAnyInstallFailsTheUpdate)
{
    ASSERT_TRUE(StartWindow("prod"));
    // No install has been launched in this test, which makes the window treat the error as the end
    // of the update and not as a choice for the user.
    SetStatus(ProductStatus::DownloadError);
    window->OnEvent(ProductChangedEvent{ProductKey("prod", "soft")});
    EXPECT_EQ(window->GetPanel().GetMessageLabel().getText(), "Update failed.");
    // Said under the message too, for the moment before the window goes.
    EXPECT_EQ(window->GetPanel().GetDetailText(), "The download of prod failed.");
    EXPECT_TRUE(controller->RelaunchRequested());
    EXPECT_FALSE(controller->UpdateCompleted());
    EXPECT_DOUBLE_EQ(window->GetPanel().GetProgress(), 0.0);
}

TEST_F(UpdaterWindowTest, AffinityIsAnnouncedInItsHeaderOnlyWhenGiven)
{
    const std::string release =
        ReleaseDescriptionBuilder::Answer({ReleaseDescriptionBuilder("prod")
                                               .Set(Schema::Version, "2.0")
                                               .Set(Schema::Permalink, "http://127.0.0.1:9/Product_2.0.zip")
                                               .Set(Schema::ProductPage, "http://127.0.0.1/product")});
    const std::string query = "/api/resources/soft/prod/mac/latest";
    struct Case
    {
        std::string affinity;
        std::string expectedHeader;
    };
    // The same release is served twice, once with an affinity and once without one.
    for (const Case& c : {Case{"staging", "staging"}, Case{"", ""}})
    {
        Velmora::Test::LoopbackHttpServer loopback;
        loopback.Serve(query, Velmora::Test::Reply::Ok(release));
        MakeWindow("prod", loopback.BaseUrl(), c.affinity);
        // The window is not started. The manager is asked directly, and the request has been made
        // by the time the call returns, so the count can be checked without a wait.
        window->GetManager().ProcessSingleProduct([] {
            Velmora::UpdateManager::ProductInfo info;
            info.sku = "prod";
            info.type = "soft";
            info.name = "prod";
            info.localVersion = "0.0";
            return info;
        }());
        ASSERT_EQ(loopback.RequestCount(query), 1u);
        const Velmora::Test::ReceivedRequest request = loopback.LastRequest();
        EXPECT_EQ(request.Header("x-v-affinity"), c.expectedHeader);
        // Header gives an empty text for a missing header too, so the count is needed to tell a
        // missing one from one sent empty.
        EXPECT_EQ(request.headers.count("x-v-affinity"), c.affinity.empty() ? 0u : 1u);
        // The window goes before the server it talks to, which ends with this pass of the loop.
        window.reset();
    }
}

} // namespace
