// The updater binary against the reference resources server on 127.0.0.1, inside a private
// X server: command line, start failures, complete and failed updates, restarts after
// interruptions, a failed install, the "Quit" and "Launch Installer" buttons.
#include "UpdaterRunFixture.h"

// Last: Xlib's macros must not reach the other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{

using UpdaterEndToEndTest = UpdaterRunTest;

// --- command line -------------------------------------------------------------------------

TEST_F(UpdaterEndToEndTest, UnusableCommandLinesPrintUsageAndExitOne)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--server", "http://127.0.0.1:9"},
        {"--product-sku"},
        {"--product-sku", ""},
        {"--product-sku", "X", "--server"},
        {"--product-sku", "X", "--affinity"},
        {"--Product-SKU", "X"},
        {"--product-sku=X"},
        {"--", "--product-sku", "X"},
    };
    for (const auto& arguments : cases)
    {
        const ChildResult result = RunUpdater(arguments);
        EXPECT_EQ(result.exitStatus, 1) << ::testing::PrintToString(arguments);
        EXPECT_EQ(result.out, usageFirstLine + usageSecondLine) << ::testing::PrintToString(arguments);
        EXPECT_FALSE(Relaunched());
    }
}

TEST_F(UpdaterEndToEndTest, WithoutDisplayFailsCleanly)
{
    PublishGoodRelease();
    StartServer();
    ChildProcess updater;
    auto environment = Environment();
    environment["DISPLAY"] = "";
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "prod", "--server", serverUrl, "--", Product()},
                              environment));
    const ChildResult result = updater.Wait(runTimeoutSeconds);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 1);
    // One line, in the form every early exit takes.
    EXPECT_EQ(result.err, "velmora-updater: no X display available (DISPLAY is unset or cannot be opened); the "
                          "updater needs a graphical session\n");
    EXPECT_FALSE(Relaunched());
    EXPECT_EQ(CountOccurrences(ServerLog(), "GET /api/resources"), 0);
}

TEST_F(UpdaterEndToEndTest, OptionsAreReadFromTheRealArgumentVector)
{
    // Each case names the SKU the server must be asked for; none of them is published, so
    // every run ends as a failed start after exactly one query.
    struct Case
    {
        std::vector<std::string> arguments;
        std::string askedSku;
    };
    StartServer();
    const std::vector<Case> cases = {
        // Words where an option is expected are ignored.
        {{"foo", "--product-sku", "X", "bar", "--server", serverUrl}, "X"},
        // An option's value is the next argument whatever it looks like.
        {{"--product-sku", "--server", "--server", serverUrl}, "--server"},
        // The later of two values wins, for the SKU and for the server.
        {{"--product-sku", "A", "--product-sku", "B", "--server", "http://127.0.0.1:9", "--server", serverUrl}, "B"},
        // An affinity is only announced, the query is the same.
        {{"--affinity", "staging", "--product-sku", "C", "--server", serverUrl}, "C"},
        // After "--" nothing is an option any more.
        {{"--server", serverUrl, "--product-sku", "D", "--", Product(), "--server", "http://127.0.0.1:9",
          "--product-sku", "E"},
         "D"},
    };
    int queries = 0;
    for (const Case& c : cases)
    {
        const ChildResult result = RunUpdater(c.arguments);
        EXPECT_EQ(result.exitStatus, 1) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(result.out, "");
        ++queries;
        const std::string expected = "GET /api/resources/soft/" + c.askedSku + "/mac/latest";
        ASSERT_TRUE(WaitUntil([&] { return CountOccurrences(ServerLog(), "GET /api/resources") >= queries; }, 30));
        EXPECT_EQ(CountOccurrences(ServerLog(), expected), 1) << ServerLog();
        EXPECT_FALSE(Relaunched());
    }
}

// --- start failures -----------------------------------------------------------------------

TEST_F(UpdaterEndToEndTest, UnknownProductExitsOneWithoutRelaunch)
{
    // The window is up while the server is asked (UpdaterSlowServerTest); the answer ends the run.
    PublishGoodRelease();
    StartServer();
    const ChildResult result = RunUpdater({"--product-sku", "nobody", "--server", serverUrl, "--", Product()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_FALSE(Relaunched());
    EXPECT_EQ(result.out, "");
}

TEST_F(UpdaterEndToEndTest, UnreachableServerExitsOne)
{
    // Port 9 on the loopback interface has no listener here.
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", "http://127.0.0.1:9", "--", Product()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_FALSE(Relaunched());
}

// --- complete and failed updates ------------------------------------------------------------

TEST_F(UpdaterEndToEndTest, CompleteUpdateRelaunchesTheProductWithExactlyItsArguments)
{
    PublishGoodRelease();
    StartServer();
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", Product(), "a b",
                                           "\"both\"", "\"start", "end\"", "", "--server", "--disable"});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched());
    const std::vector<std::string> expected = {Quoted(Product()), "\"a b\"", "\"both\"",     "\"start\"",
                                               "\"end\"",         "\"\"",    "\"--server\"", "\"--disable\""};
    EXPECT_EQ(RelaunchedWith(), expected);
    // The archive was unpacked and the downloaded installer deleted with its confirmation.
    EXPECT_TRUE(fs::exists(working / "readme.txt"));
    EXPECT_FALSE(fs::exists(working / "Product_2.0.zip"));
    EXPECT_FALSE(fs::exists(working / "Product_2.0.zip.confirm"));
    EXPECT_EQ(CountOccurrences(result.out, "Update status not handled"), 0) << result.out;
}

TEST_F(UpdaterEndToEndTest, CompleteZipUpdateLogsNoErrorAndAnnouncesSuccess)
{
    PublishGoodRelease();
    StartServer();
    ChildProcess updater;
    auto environment = Environment();
    // Every category at debug: the log has no line for all of them at once.
    environment["VELMORA_LOG"] =
        "download:debug,install:debug,web:debug,update_manager:debug,description:debug,init:debug,relaunch:debug,"
        "timing:debug";
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "prod", "--server", serverUrl, "--", Product()},
                              environment));
    const ChildResult result = updater.Wait(runTimeoutSeconds);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");

    for (const std::string& line : Lines(result.out))
        EXPECT_EQ(line.find("| error "), std::string::npos) << line;
    EXPECT_EQ(CountOccurrences(result.out, "complete with status install complete"), 1) << result.out;
    EXPECT_EQ(CountOccurrences(result.out, "Install of product 'soft/prod' succeeded"), 1) << result.out;
    EXPECT_TRUE(fs::exists(working / "readme.txt"));
    ASSERT_TRUE(Relaunched());
    EXPECT_EQ(RelaunchedWith(), std::vector<std::string>{Quoted(Product())});
}

// A proxy that refuses every connection: the update completes only when no_proxy, read as curl
// reads it, sends the loopback server's requests past it.
TEST_F(UpdaterEndToEndTest, NoProxyAsCurlReadsItKeepsLoopbackRequestsOffTheProxy)
{
    PublishGoodRelease();
    StartServer();
    for (const std::string noProxy : {"127.0.0.0/8", "localhost, .example.com, 127.0.0.1/32", "*"})
    {
        fs::remove_all(working / "readme.txt");
        fs::remove(directory / "record.txt");
        auto environment = Environment();
        environment["http_proxy"] = "http://127.0.0.1:9";
        environment["no_proxy"] = noProxy;
        ChildProcess updater;
        ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH,
                                  {"--product-sku", "prod", "--server", serverUrl, "--", Product()}, environment));
        const ChildResult result = updater.Wait(runTimeoutSeconds);
        ASSERT_TRUE(result.finished) << noProxy;
        EXPECT_EQ(result.exitStatus, 0) << noProxy << ": " << result.err;
        EXPECT_TRUE(fs::exists(working / "readme.txt")) << noProxy;
        EXPECT_TRUE(Relaunched()) << noProxy;
    }
}

TEST_F(UpdaterEndToEndTest, CompleteUpdateWithoutRelaunchArgumentsEndsWithZero)
{
    PublishGoodRelease();
    StartServer();
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_TRUE(fs::exists(working / "readme.txt"));
    EXPECT_FALSE(Relaunched());
}

TEST_F(UpdaterEndToEndTest, FailedDownloadRelaunchesWithDisableAutoUpdate)
{
    // The announced checksum does not match what the server sends: the download fails.
    Publish("prod", "Product_2.0.zip", StoredZip("readme.txt", Payload(3000)), std::string(32, '0'));
    StartServer();
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", Product(), "x"});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched());
    const std::vector<std::string> expected = {Quoted(Product()), "\"x\"", "--disable-auto-update"};
    EXPECT_EQ(RelaunchedWith(), expected);
    EXPECT_FALSE(fs::exists(working / "readme.txt"));
}

TEST_F(UpdaterEndToEndTest, MissingInstallerFileRelaunchesWithDisableAutoUpdate)
{
    Publish("prod", "", Payload(100));
    StartServer();
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", Product()});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched());
    const std::vector<std::string> expected = {Quoted(Product()), "--disable-auto-update"};
    EXPECT_EQ(RelaunchedWith(), expected);
}

TEST_F(UpdaterEndToEndTest, FailedUpdateWithoutRelaunchArgumentsEndsWithOne)
{
    // No product command line: nothing is started, and the failure shows in the exit status.
    Publish("prod", "", Payload(100));
    StartServer();
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl});
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    EXPECT_FALSE(Relaunched());
}

TEST_F(UpdaterEndToEndTest, UnexecutableRelaunchProgramEndsWithOne)
{
    PublishGoodRelease();
    StartServer();
    const ChildResult result =
        RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", (directory / "no-such-program").string()});
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    EXPECT_TRUE(fs::exists(working / "readme.txt"));
}

// --- interrupted downloads ------------------------------------------------------------------

TEST_F(UpdaterEndToEndTest, FiveInterruptionsAreRestartedAndTheUpdateCompletes)
{
    PublishGoodRelease();
    StartServer({"--interrupt-downloads", "5", "--interrupt-after", "200"});
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", Product()});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched());
    const std::vector<std::string> expected = {Quoted(Product())};
    EXPECT_EQ(RelaunchedWith(), expected);
    ASSERT_TRUE(WaitUntil([&] { return CountOccurrences(ServerLog(), "GET /files/") >= 6; }, 30)) << ServerLog();
    EXPECT_EQ(CountOccurrences(ServerLog(), "GET /files/"), 6) << ServerLog();
}

TEST_F(UpdaterEndToEndTest, SixInterruptionsGiveFiveRestartsThenFailure)
{
    PublishGoodRelease();
    StartServer({"--interrupt-downloads", "6", "--interrupt-after", "200"});
    const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", Product()});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched());
    const std::vector<std::string> expected = {Quoted(Product()), "--disable-auto-update"};
    EXPECT_EQ(RelaunchedWith(), expected);
    ASSERT_TRUE(WaitUntil([&] { return CountOccurrences(ServerLog(), "GET /files/") >= 6; }, 30)) << ServerLog();
    EXPECT_EQ(CountOccurrences(ServerLog(), "GET /files/"), 6) << ServerLog();
}

// --- failed install and the user's choice ------------------------------------------------------

// Runs an update whose install fails, checks the decision view, then clicks at a point of the
// window (relative to its top-left corner): the application must end with status 1, without
// relaunch.
void FailInstallThenClick(UpdaterRunTest& test, ChildProcess& updater, const std::string& screenshot, int clickX,
                          int clickY)
{
    std::optional<Velmora::Testing::WindowFacts> window;
    ASSERT_TRUE(WaitUntil([&] { return (window = Velmora::Testing::FindWindow("Auto Update")).has_value(); },
                          runTimeoutSeconds))
        << updater.Output();
    // JUCE draws a one-pixel frame around its own title bar and content.
    const int panelX = window->x + 1;
    const int panelY = window->y + 1 + 46;
    constexpr long buttonColour = 0x47464D;
    constexpr long background = 0xF7F7F7;

    // Both buttons appear (on the panel at x 70 and 320, y 105, under the reason) and the bar
    // between them goes.
    const bool buttonsShown = WaitUntil(
        [&] {
            return Velmora::Testing::ScreenPixel(panelX + 75, panelY + 110) == buttonColour &&
                   Velmora::Testing::ScreenPixel(panelX + 325, panelY + 110) == buttonColour &&
                   Velmora::Testing::ScreenPixel(panelX + 250, panelY + 120) == background;
        },
        runTimeoutSeconds);
    ASSERT_TRUE(buttonsShown);
    EXPECT_TRUE(updater.Running()) << "an install failure must not end the updater";

    if (!screenshot.empty())
    {
        fs::create_directories(VELMORA_BINARY_DIR "/test-artefacts");
        EXPECT_TRUE(Velmora::Testing::SaveScreenshot(VELMORA_BINARY_DIR "/test-artefacts/" + screenshot));
    }

    if (!Velmora::Testing::ClickAt(window->x + clickX, window->y + clickY))
        GTEST_SKIP() << "no XTEST client library in this build: the click is not checked";
    const ChildResult result = updater.Wait(runTimeoutSeconds);
    ASSERT_TRUE(result.finished);
    // The install failed: so did the run, whichever way the user ends it.
    EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
    EXPECT_FALSE(test.Relaunched());
}

TEST_F(UpdaterEndToEndTest, FailedInstallKeepsTheWindowWithButtonsAndQuitEndsWithoutRelaunch)
{
    // Downloads and checks fine, but is no archive: unpacking fails.
    Publish("prod", "Product_2.0.zip", Payload(3000));
    StartServer();
    ChildProcess updater;
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "prod", "--server", serverUrl, "--", Product()},
                              Environment()));
    // "Quit" sits on the panel at (320, 105), 110 x 30.
    FailInstallThenClick(*this, updater, "updater-install-failed.png", 1 + 375, 1 + 46 + 120);
}

// --- outcomes that must match what was installed ------------------------------------------------

// Whatever the run ends in, "updated" (a relaunch without --disable-auto-update) only ever
// follows files that were really put in place.
TEST_F(UpdaterEndToEndTest, ComponentReleaseIsNeverReportedUpdatedWithNothingInstalled)
{
    struct Case
    {
        std::string name;
        std::string componentFile; // empty: a component URL that ends in "/"
        bool infoFile;
    };
    const std::vector<Case> cases = {
        {"component with an .info file of an older hash", "Core_2.0.zip", true},
        {"component URL ending in a slash", "", false},
    };
    const std::string whole = StoredZip("readme.txt", Payload(3000));
    const std::string core = StoredZip("core.txt", Payload(700));
    const fs::path startedIn = fs::current_path();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(working);
        fs::remove(directory / "record.txt");
        Publish("prod", "Product_2.0.zip", whole);
        std::ofstream(directory / "root" / "files" / "Core_2.0.zip", std::ios::binary) << core;
        // The release again, now with its component.
        using Schema = Velmora::UpdateManager::ReleaseDescriptionSchema;
        WriteRelease("prod",
                     Release("prod", "Product_2.0.zip", whole)
                         .AddComponent(Velmora::Test::ReleaseDescriptionBuilder::Empty()
                                           .Set(Schema::ComponentKind, "Core")
                                           .Set(Schema::ComponentHash, "new-core")
                                           .Set(Schema::ComponentSize, core.size())
                                           .Set(Schema::ComponentChecksum, Md5(core))
                                           .Set(Schema::ComponentPermalink, "{{SERVER}}/files/" + c.componentFile)));
        // The product's installed components are described beside it: here, the updater's folder.
        fs::current_path(directory);
        fs::remove(directory / "InstallCore.info");
        if (c.infoFile)
            std::ofstream(directory / "InstallCore.info") << "Core\nold-core\n";
        if (!server.Running())
            StartServer();
        const ChildResult result = RunUpdater({"--product-sku", "prod", "--server", serverUrl, "--", Product()});
        fs::current_path(startedIn);

        ASSERT_TRUE(Relaunched()) << result.out << result.err;
        const std::vector<std::string> lines = RelaunchedWith();
        const bool reportedUpdated = std::find(lines.begin(), lines.end(), "--disable-auto-update") == lines.end();
        if (reportedUpdated)
        {
            EXPECT_TRUE(fs::exists(working / "readme.txt") || fs::exists(working / "core.txt"))
                << "relaunched as updated with nothing installed";
        }
    }
}

TEST_F(UpdaterEndToEndTest, ZipWithAnEntryThatCannotBeWrittenFailsAndLeavesTheDestinationAsItWas)
{
    // The entry's stored CRC no longer matches its bytes, as after a short write; the checksum
    // of the download itself is right, so the failure is the unpacking's own.
    std::string zip = StoredZip("readme.txt", Payload(3000));
    zip[30 + std::string("readme.txt").size() + 100] ^= 0x5A;
    Publish("prod", "Product_2.0.zip", zip);
    StartServer();
    ASSERT_EQ(::mkdir(working.c_str(), 0700), 0);
    std::ofstream(working / "readme.txt") << "the installed version";

    ChildProcess updater;
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "prod", "--server", serverUrl, "--", Product()},
                              Environment()));
    // "Install failed." with its buttons; "Quit" ends the run without starting the product.
    FailInstallThenClick(*this, updater, "", 1 + 375, 1 + 46 + 120);
    EXPECT_EQ(ReadFile(working / "readme.txt"), "the installed version");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(working))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // Nothing half-unpacked stays beside it (the download and its lock file may).
    for (const std::string& name : left)
        EXPECT_TRUE(name == "readme.txt" || name.rfind("Product_2.0.zip", 0) == 0 || name == ".prod.lock") << name;
}

// --- "Launch Installer" ----------------------------------------------------------------------

// First and last column of the panel's message area that hold dark text, or {-1, -1}: tells
// "Install failed." from the longer "Install in progress..." without knowing the font.
std::pair<int, int> MessageInk(const Velmora::Testing::WindowFacts& window)
{
    std::pair<int, int> ink{-1, -1};
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return ink;
    // The message fills the panel's top 34 pixels, under the 46-pixel title bar and the frame.
    constexpr int width = 500;
    constexpr int height = 32;
    XImage* image = XGetImage(display, DefaultRootWindow(display), window.x + 1, window.y + 1 + 46, width, height,
                              AllPlanes, ZPixmap);
    if (image != nullptr)
    {
        for (int x = 0; x < width; ++x)
        {
            for (int y = 0; y < height; ++y)
            {
                const unsigned long pixel = XGetPixel(image, x, y);
                if (((pixel >> 16) & 0xFF) < 0x80 && ((pixel >> 8) & 0xFF) < 0x80 && (pixel & 0xFF) < 0x80)
                {
                    if (ink.first < 0)
                        ink.first = x;
                    ink.second = x;
                    break;
                }
            }
        }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return ink;
}

// Both buttons are drawn (the one under the pointer lighter) and the bar between them is not.
bool ButtonsShown(const Velmora::Testing::WindowFacts& window)
{
    const int panelX = window.x + 1;
    const int panelY = window.y + 1 + 46;
    constexpr long background = 0xF7F7F7;
    const long launch = Velmora::Testing::ScreenPixel(panelX + 75, panelY + 110);
    const long quit = Velmora::Testing::ScreenPixel(panelX + 325, panelY + 110);
    return launch >= 0 && launch != background && quit >= 0 && quit != background &&
           Velmora::Testing::ScreenPixel(panelX + 250, panelY + 120) == background;
}

TEST_F(UpdaterEndToEndTest, LaunchInstallerReportsAFailedOpenAndOpensWithADesktop)
{
    // A package release. The automatic (silent) install refuses a HOME that its command line
    // cannot carry, so it fails at once without the privileged helper and the buttons appear.
    Publish("prod", "Product_2.0.pkg", Payload(3000));
    StartServer();
    const fs::path tools = directory / "tools";
    const fs::path bin = directory / "bin";
    fs::create_directories(tools);
    fs::create_directories(bin);
    fs::create_directories(directory / "home$");
    for (const char* tool : {"hdiutil", "umount", "installer"})
        fs::create_symlink(fs::path(VELMORA_BUNDLE_TOOLS_DIR) / tool, tools / tool);
    // The bundle's open, held until the test lets it go; it records each exit status.
    const fs::path started = directory / "open.started";
    const fs::path go = directory / "open.go";
    const fs::path statuses = directory / "open.status";
    std::ofstream(tools / "open") << "#!/bin/sh\n"
                                  << ": > '" << started.string() << "'\n"
                                  << "while [ ! -e '" << go.string() << "' ]; do /bin/sleep 0.05; done\n"
                                  << "'" VELMORA_BUNDLE_TOOLS_DIR "/open' \"$@\"\n"
                                  << "status=$?\n"
                                  << "echo $status >> '" << statuses.string() << "'\n"
                                  << "exit $status\n";
    fs::permissions(tools / "open", fs::perms::owner_all);

    auto environment = Environment();
    environment["VELMORA_TOOL_DIR"] = tools.string();
    // No xdg-open on PATH yet: there is nothing to open the package with.
    environment["PATH"] = bin.string();
    environment["HOME"] = (directory / "home$").string();
    ChildProcess updater;
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "prod", "--server", serverUrl, "--", Product()},
                              environment));

    std::optional<Velmora::Testing::WindowFacts> window;
    ASSERT_TRUE(WaitUntil([&] { return (window = Velmora::Testing::FindWindow("Auto Update")).has_value(); },
                          runTimeoutSeconds))
        << updater.Output();
    std::pair<int, int> failedInk;
    ASSERT_TRUE(WaitUntil([&] { return ButtonsShown(*window) && (failedInk = MessageInk(*window)).first >= 0; },
                          runTimeoutSeconds));

    // "Launch Installer" sits on the panel at (70, 105), 110 x 30.
    const int launchX = window->x + 1 + 125;
    const int launchY = window->y + 1 + 46 + 120;
    if (!Velmora::Testing::ClickAt(launchX, launchY))
        GTEST_SKIP() << "no XTEST client library in this build: the click is not checked";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(started); }, runTimeoutSeconds));
    // While the tool runs the window says the install is in progress.
    ASSERT_TRUE(WaitUntil([&] { return MessageInk(*window) != failedInk; }, runTimeoutSeconds));
    std::ofstream(go.string()) << "";
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(statuses).empty(); }, runTimeoutSeconds));
    EXPECT_EQ(ReadFile(statuses), "1\n");

    // Opening failed: "Install failed." and both buttons again, and the updater goes on.
    ASSERT_TRUE(WaitUntil([&] { return MessageInk(*window) == failedInk; }, runTimeoutSeconds));
    EXPECT_TRUE(ButtonsShown(*window));
    EXPECT_TRUE(updater.Running());
    EXPECT_FALSE(Relaunched());

    // With a desktop opener on PATH the next click hands the package over and the update ends.
    const fs::path opened = directory / "xdg-open.args";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << opened.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ASSERT_TRUE(Velmora::Testing::ClickAt(launchX, launchY));
    const ChildResult result = updater.Wait(runTimeoutSeconds);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_EQ(ReadFile(statuses), "1\n0\n");
    EXPECT_EQ(ReadFile(opened), (working / "Product_2.0.pkg").string() + "\n");
    ASSERT_TRUE(Relaunched());
    EXPECT_EQ(RelaunchedWith(), std::vector<std::string>{Quoted(Product())});
}

TEST_F(UpdaterEndToEndTest, TitleBarCloseButtonEndsWithoutRelaunch)
{
    Publish("prod", "Product_2.0.zip", Payload(3000));
    StartServer();
    ChildProcess updater;
    ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "prod", "--server", serverUrl, "--", Product()},
                              Environment()));
    // The close button is the last 41 pixels of the 46-pixel title bar, a quarter button from the edge.
    FailInstallThenClick(*this, updater, "", 1 + 500 - 41 - 10 + 20, 1 + 23);
}

} // namespace
