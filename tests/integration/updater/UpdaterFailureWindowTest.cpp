// The updater binary's window when an update goes wrong, read on screen: an install that fails
// on a product folder the user cannot change shows why under "Install failed." (a reason far
// longer than the window too) and says it on standard error at once; "Launch Installer" on a
// zip opens the archive's folder in the file manager; "Quit" then ends the run with status 1.
// A download under way names the product and its size. Every run works in folders of the
// test's own, never the machine's /tmp/Velmora.
#include "UpdaterRunFixture.h"

#include "LockedFolder.h"
#include "LoopbackHttpServer.h"

#include <sys/stat.h>

#include <optional>

namespace
{

using Velmora::Testing::FindWindow;
using Velmora::Testing::WindowFacts;

// Dark pixels (the text's ink) in an area of the screen; -1 when it cannot be read.
int InkIn(int x, int y, int width, int height);

// Areas of the panel, under JUCE's one-pixel frame and the 46-pixel title bar.
struct Panel
{
    int x;
    int y;
    explicit Panel(const WindowFacts& window) : x(window.x + 1), y(window.y + 1 + 46) {}
    // The lines under the message: the reason, or what is downloaded.
    int ReasonInk() const { return InkIn(x + 25, y + 34, 450, 71); }
    // A line of its own under the message: the message's ink ends above y 30 and there is ink
    // between it and the bar at y 55.
    bool ProgressLineShown() const { return InkIn(x, y + 30, 500, 4) == 0 && InkIn(x + 25, y + 36, 450, 18) > 100; }
    // The progress view drawn: its background at the corners, the bar's empty part.
    bool ProgressViewDrawn() const
    {
        return Velmora::Testing::ScreenPixel(x + 3, y + 3) == 0xF7F7F7 &&
               Velmora::Testing::ScreenPixel(x + 497, y + 117) == 0xF7F7F7;
    }
    // Both buttons of the decision view, at y 105 under the reason.
    bool ButtonsShown() const
    {
        return Velmora::Testing::ScreenPixel(x + 75, y + 110) == 0x47464D &&
               Velmora::Testing::ScreenPixel(x + 325, y + 110) == 0x47464D;
    }
    std::pair<int, int> Launch() const { return {x + 125, y + 120}; }
    std::pair<int, int> Quit() const { return {x + 375, y + 120}; }
};

class UpdaterFailureWindowTest : public UpdaterRunTest
{
public:
    // Folders of the test's own only: the machine's /tmp/Velmora is left alone.
    void SetUp() override
    {
        char pattern[] = "/tmp/velmora-failure-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        for (const char* folder : {"root/releases", "root/files", "services", "helper-tools", "bin"})
            fs::create_directories(directory / folder);
        work = directory / "work";
        ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    }

    void TearDown() override
    {
        server.Kill();
        fs::remove_all(directory);
    }

    std::map<std::string, std::string> RunEnvironment() const
    {
        auto environment = Environment();
        environment["VELMORA_WORKING_DIR"] = work.string();
        // Only the stand-ins: whatever opener the machine has is not the test's.
        environment["PATH"] = (directory / "bin").string();
        return environment;
    }

    // A stand-in for the desktop's opener that records its arguments.
    fs::path InstallOpener()
    {
        const fs::path record = directory / "xdg-open.args";
        std::ofstream(directory / "bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << "'\n";
        fs::permissions(directory / "bin/xdg-open", fs::perms::owner_all);
        return record;
    }

    std::optional<WindowFacts> WaitForWindow(ChildProcess& updater)
    {
        std::optional<WindowFacts> window;
        WaitUntil([&] { return (window = FindWindow("Auto Update")).has_value() || !updater.Running(); },
                  runTimeoutSeconds);
        return window;
    }

    void Screenshot(const std::string& name)
    {
        fs::create_directories(VELMORA_BINARY_DIR "/test-artefacts");
        EXPECT_TRUE(Velmora::Testing::SaveScreenshot(VELMORA_BINARY_DIR "/test-artefacts/" + name));
    }

    fs::path work;
};

struct FailureCase
{
    const char* name;
    // Where the archive's one file lies below the product folder "Hon" (its folder is locked).
    std::string folder;
};

class UpdaterInstallFailureTest : public UpdaterFailureWindowTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(UpdaterInstallFailureTest, WindowShowsWhyStandardErrorSaysItAtOnceAndQuitEndsWithStatusOne)
{
    const FailureCase& c = GetParam();
    const fs::path folder = work / "Hon" / c.folder;
    fs::create_directories(folder);
    std::ofstream(folder / "core.txt") << "core plugin 1";
    Publish("hon", "Hon_2.0.zip", StoredZip("Hon/" + c.folder + "/core.txt", "core plugin 2"));
    StartServer();
    // The product folder the user cannot change (root included).
    Velmora::Test::LockedFolder locked(folder.string());
    if (!locked.Locked())
        GTEST_SKIP() << "this file system cannot keep root from changing a folder";
    const fs::path record = InstallOpener();

    ChildProcess updater;
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "hon", "--server", serverUrl, "--", Product()},
                              RunEnvironment()));
    const std::optional<WindowFacts> window = WaitForWindow(updater);
    ASSERT_TRUE(window.has_value()) << updater.ErrorOutput();
    const Panel panel(*window);
    ASSERT_TRUE(WaitUntil([&] { return panel.ButtonsShown() || !updater.Running(); }, runTimeoutSeconds));
    ASSERT_TRUE(updater.Running()) << "the decision is the user's: " << updater.ErrorOutput();

    // Said at once, whole, while the window waits for the user.
    const std::string reason = "Cannot move \"" + (folder / "core.txt").string() + "\" aside: ";
    const std::string said = "velmora-updater: the install of hon failed: " + reason;
    ASSERT_TRUE(WaitUntil([&] { return updater.ErrorOutput().find(said) != std::string::npos; }, runTimeoutSeconds))
        << updater.ErrorOutput();
    // And on screen, in the lines under the message.
    ASSERT_TRUE(WaitUntil([&] { return panel.ReasonInk() > 100; }, runTimeoutSeconds)) << panel.ReasonInk();
    EXPECT_TRUE(panel.ButtonsShown()) << "the reason stays clear of the buttons";
    Screenshot(std::string("install-failed-") + c.name + ".png");
    const int reasonInk = panel.ReasonInk();

    // "Launch Installer": the archive's folder in the file manager, and the window says so.
    if (!Velmora::Testing::ClickAt(panel.Launch().first, panel.Launch().second))
        GTEST_SKIP() << "no XTEST client library in this build: the buttons are not checked";
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(record).empty(); }, runTimeoutSeconds));
    EXPECT_EQ(ReadFile(record), work.string() + "\n");
    EXPECT_TRUE(WaitUntil([&] { return panel.ReasonInk() != reasonInk; }, runTimeoutSeconds))
        << "the window does not say the folder was opened";
    EXPECT_TRUE(updater.Running());
    Screenshot(std::string("install-failed-") + c.name + "-folder-opened.png");

    ASSERT_TRUE(Velmora::Testing::ClickAt(panel.Quit().first, panel.Quit().second));
    const ChildResult result = updater.Wait(runTimeoutSeconds);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_FALSE(Relaunched());
    // Said once: quitting does not repeat it.
    EXPECT_EQ(CountOccurrences(result.err, "the install of hon failed"), 1) << result.err;
    EXPECT_EQ(CountOccurrences(result.err, "\n"), 1) << result.err;
    EXPECT_EQ(ReadFile(folder / "core.txt"), "core plugin 1");
}

INSTANTIATE_TEST_SUITE_P(Folders, UpdaterInstallFailureTest,
                         ::testing::Values(FailureCase{"read-only-product-folder", "plugins"},
                                           // Three folders of 120 characters: the reason is far longer than the window.
                                           FailureCase{"long-reason", std::string(120, 'a') + "/" +
                                                                          std::string(120, 'b') + "/" +
                                                                          std::string(120, 'c')}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_F(UpdaterFailureWindowTest, LaunchInstallerWithoutAFileManagerSaysWhereTheArchiveIs)
{
    // Downloads and checks fine, but is no archive: unpacking fails.
    Publish("hon", "Hon_2.0.zip", Payload(3000));
    StartServer();
    ChildProcess updater;
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "hon", "--server", serverUrl}, RunEnvironment()));
    const std::optional<WindowFacts> window = WaitForWindow(updater);
    ASSERT_TRUE(window.has_value()) << updater.ErrorOutput();
    const Panel panel(*window);
    ASSERT_TRUE(WaitUntil([&] { return panel.ButtonsShown() || !updater.Running(); }, runTimeoutSeconds));
    if (!Velmora::Testing::ClickAt(panel.Launch().first, panel.Launch().second))
        GTEST_SKIP() << "no XTEST client library in this build: the buttons are not checked";
    const std::string said = "velmora-updater: cannot open " + work.string() +
                             " in a file manager (xdg-open is not on PATH); Hon_2.0.zip is there\n";
    EXPECT_TRUE(WaitUntil([&] { return updater.ErrorOutput().find(said) != std::string::npos; }, runTimeoutSeconds))
        << updater.ErrorOutput();
    ASSERT_TRUE(Velmora::Testing::ClickAt(panel.Quit().first, panel.Quit().second));
    const ChildResult result = updater.Wait(runTimeoutSeconds);
    EXPECT_EQ(result.exitStatus, 1) << result.err;
}

TEST_F(UpdaterFailureWindowTest, DownloadUnderWayShowsTheProgressLine)
{
    // The file server holds the download halfway until the test lets it go.
    const std::string installer = StoredZip("readme.txt", Payload(400'000));
    Velmora::Test::LoopbackHttpServer files;
    Velmora::Test::Reply stalled = Velmora::Test::Reply::Ok(installer);
    stalled.cut = Velmora::Test::Reply::Cut::Stall;
    stalled.cutAfter = installer.size() / 2;
    files.Serve("/files/Hon_2.0.zip", stalled);
    WriteRelease("hon",
                 Release("hon", "", installer)
                     .Set(Velmora::UpdateManager::ReleaseDescriptionSchema::Permalink, files.Url("/files/Hon_2.0.zip"))
                     .Set(Velmora::UpdateManager::ReleaseDescriptionSchema::Name, "Hon Studio"));
    StartServer();
    ChildProcess updater;
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "hon", "--server", serverUrl, "--", Product()},
                              RunEnvironment()));
    const std::optional<WindowFacts> window = WaitForWindow(updater);
    ASSERT_TRUE(window.has_value()) << updater.ErrorOutput();
    const Panel panel(*window);
    ASSERT_TRUE(files.WaitForStall());
    // Before: nothing under "Downloading latest version..." but the bar.
    EXPECT_TRUE(WaitUntil([&] { return panel.ProgressViewDrawn() && panel.ProgressLineShown(); }, runTimeoutSeconds))
        << "no progress line under the message";
    Screenshot("downloading-progress-line.png");
    files.ReleaseStalls();
    const ChildResult result = updater.Wait(runTimeoutSeconds);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(Relaunched());
}

} // namespace

// Last: Xlib's macros must not reach the other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{

int InkIn(int x, int y, int width, int height)
{
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return -1;
    int ink = -1;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image != nullptr)
    {
        ink = 0;
        for (int row = 0; row < height; ++row)
        {
            for (int column = 0; column < width; ++column)
            {
                const unsigned long pixel = XGetPixel(image, column, row);
                if (((pixel >> 16) & 0xFF) < 0x80 && ((pixel >> 8) & 0xFF) < 0x80 && (pixel & 0xFF) < 0x80)
                    ++ink;
            }
        }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return ink;
}

} // namespace
