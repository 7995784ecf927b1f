// How the updater binary ends when it does not complete an update: every run that ends without
// starting the product says why on standard error, a second updater of the same product stops
// at once and leaves the first alone, and an install whose installer vanished ends in a decision.
#include "UpdaterRunFixture.h"

#include "LoopbackHttpServer.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <thread>

namespace
{

using Velmora::Test::LoopbackHttpServer;
using Velmora::Test::Reply;

using UpdaterExitTest = UpdaterRunTest;

const char* const workingDirectory = "/tmp/Velmora";

// A release description served for sku, pointing at an installer of the given bytes.
std::string ResourcesAnswer(const std::string& sku, const std::string& permalink, const std::string& installer)
{
    return "{\"resources\": [{\"product_sku\": \"" + sku + "\", \"name\": \"" + sku +
           "\", \"version\": \"2.0\", \"permalink\": \"" + permalink +
           "\", \"links\": {\"product_page\": {\"href\": \"http://127.0.0.1/product\"}}, \"size\": " +
           std::to_string(installer.size()) + ", \"checksum\": \"" + Md5(installer) + "\"}]}";
}

// Both buttons of the decision view are drawn and the progress bar between them is gone.
bool InstallFailedButtonsShown()
{
    const std::optional<Velmora::Testing::WindowFacts> window = Velmora::Testing::FindWindow("Auto Update");
    if (!window)
        return false;
    // JUCE draws a one-pixel frame around its 46-pixel title bar and the content.
    const int panelX = window->x + 1;
    const int panelY = window->y + 1 + 46;
    constexpr long buttonColour = 0x47464D;
    constexpr long background = 0xF7F7F7;
    return Velmora::Testing::ScreenPixel(panelX + 75, panelY + 70) == buttonColour &&
           Velmora::Testing::ScreenPixel(panelX + 325, panelY + 70) == buttonColour &&
           Velmora::Testing::ScreenPixel(panelX + 250, panelY + 90) == background;
}

// The lines of standard error that do not carry the updater's prefix.
std::vector<std::string> UnprefixedLines(const std::string& err)
{
    std::vector<std::string> foreign;
    for (const std::string& line : Lines(err))
    {
        if (line.rfind("velmora-updater: ", 0) != 0)
            foreign.push_back(line);
    }
    return foreign;
}

// --- a reason on standard error ----------------------------------------------------------------

TEST_F(UpdaterExitTest, RunsEndingWithoutTheProductSayWhyOnStandardError)
{
    enum class Folder
    {
        Fresh,
        OtherUsers,
        OpenToOthers,
        SymbolicLink,
    };
    struct Case
    {
        const char* name;
        Folder folder;
        std::vector<std::string> arguments;
        // Lines standard error must hold, each whole.
        std::vector<std::string> reasons;
        // Whether the resources server may be asked at all.
        bool asksServer;
    };

    PublishGoodRelease();
    Publish("gone", "", Payload(100));
    std::ofstream(directory / "root" / "releases" / "oddversion.json")
        << "{\"product_sku\": \"oddversion\", \"name\": \"odd\", \"version\": \"two\",\n"
        << " \"permalink\": \"{{SERVER}}/files/Product_2.0.zip\",\n"
        << " \"links\": {\"product_page\": {\"href\": \"http://127.0.0.1/product\"}}}\n";
    StartServer();
    const std::string unreachable = "http://127.0.0.1:9";
    const std::string noProgram = (directory / "no-such-program").string();

    const std::vector<Case> cases = {
        {"unknown product",
         Folder::Fresh,
         {"--product-sku", "nobody", "--server", serverUrl, "--", Product()},
         {"velmora-updater: the server does not know product nobody"},
         true},
        {"unreachable server",
         Folder::Fresh,
         {"--product-sku", "prod", "--server", unreachable, "--", Product()},
         {"velmora-updater: cannot reach " + unreachable + "/api/resources/soft/prod/mac/latest: Connection refused"},
         false},
        // The mistyped option and its value are skipped: the server it names is never asked.
        {"mistyped option",
         Folder::Fresh,
         {"--product-sku", "prod", "--server", unreachable, "--sever", serverUrl, "--", Product()},
         {"velmora-updater: unknown option --sever",
          "velmora-updater: cannot reach " + unreachable + "/api/resources/soft/prod/mac/latest: Connection refused"},
         false},
        {"version that is no number",
         Folder::Fresh,
         {"--product-sku", "oddversion", "--server", serverUrl, "--", Product()},
         {"velmora-updater: the server's release of product oddversion has version \"two\", which is not a "
          "version number"},
         true},
        {"option without its value",
         Folder::Fresh,
         {"--product-sku", "prod", "--server"},
         {"velmora-updater: option --server needs a value"},
         false},
        {"failed download, no product command line",
         Folder::Fresh,
         {"--product-sku", "gone", "--server", serverUrl},
         {"velmora-updater: the download of gone failed: " + serverUrl +
          "/files/missing.zip answered 404 Not Found; no product command line to start"},
         true},
        {"product that cannot be started",
         Folder::Fresh,
         {"--product-sku", "prod", "--server", serverUrl, "--", noProgram},
         {"velmora-updater: cannot start " + noProgram + ": No such file or directory"},
         true},
        {"working directory of another user",
         Folder::OtherUsers,
         {"--product-sku", "prod", "--server", serverUrl, "--", Product()},
         {"velmora-updater: /tmp/Velmora is owned by uid 65534"},
         false},
        {"working directory open to others",
         Folder::OpenToOthers,
         {"--product-sku", "prod", "--server", serverUrl, "--", Product()},
         {"velmora-updater: /tmp/Velmora is writable by group or others (mode 0777)"},
         false},
        {"working directory behind a symbolic link",
         Folder::SymbolicLink,
         {"--product-sku", "prod", "--server", serverUrl, "--", Product()},
         {"velmora-updater: /tmp/Velmora is a symbolic link"},
         false},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(workingDirectory);
        fs::remove(directory / "record.txt");
        switch (c.folder)
        {
        case Folder::Fresh:
            break;
        case Folder::OtherUsers:
            // Only root can give a folder away.
            if (::geteuid() != 0)
            {
                std::cout << "[ SKIPPED  ] " << c.name << ": needs root" << std::endl;
                continue;
            }
            ASSERT_EQ(::mkdir(workingDirectory, 0700), 0);
            ASSERT_EQ(::chown(workingDirectory, 65534, 65534), 0);
            break;
        case Folder::OpenToOthers:
            ASSERT_EQ(::mkdir(workingDirectory, 0700), 0);
            ASSERT_EQ(::chmod(workingDirectory, 0777), 0);
            break;
        case Folder::SymbolicLink:
            fs::create_directory(directory / "elsewhere");
            fs::permissions(directory / "elsewhere", fs::perms::owner_all);
            fs::create_directory_symlink(directory / "elsewhere", workingDirectory);
            break;
        }
        const int queriesBefore = CountOccurrences(ServerLog(), "GET /api/resources");

        const ChildResult result = RunUpdater(c.arguments);
        EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
        for (const std::string& reason : c.reasons)
        {
            const std::vector<std::string> lines = Lines(result.err);
            EXPECT_NE(std::find(lines.begin(), lines.end(), reason), lines.end()) << result.err;
        }
        EXPECT_EQ(UnprefixedLines(result.err), std::vector<std::string>{}) << result.err;
        EXPECT_FALSE(Relaunched());
        if (!c.asksServer)
        {
            EXPECT_EQ(CountOccurrences(ServerLog(), "GET /api/resources"), queriesBefore) << ServerLog();
        }
        // A folder that is not the user's own private one is left as it was found.
        if (c.folder == Folder::OtherUsers || c.folder == Folder::OpenToOthers)
        {
            EXPECT_TRUE(fs::is_empty(workingDirectory));
        }
    }
}

// --- one updater per product ---------------------------------------------------------------------

TEST_F(UpdaterExitTest, SecondUpdaterOfTheSameProductStopsAtOnceAndTheFirstCompletes)
{
    // The first updater's download waits in the file server until the test lets it go.
    const std::string installer = StoredZip("readme.txt", Payload(3000));
    const std::string otherInstaller = StoredZip("other.txt", Payload(2000));
    LoopbackHttpServer resources;
    LoopbackHttpServer files;
    Reply stalled = Reply::Ok(installer);
    stalled.stallBeforeHead = true;
    files.Serve("/files/Product_2.0.zip", stalled);
    files.Serve("/files/Other_2.0.zip", Reply::Ok(otherInstaller));
    const std::string route = "/api/resources/soft/prod/mac/latest";
    resources.Serve(route, Reply::Ok(ResourcesAnswer("prod", files.Url("/files/Product_2.0.zip"), installer)));
    resources.Serve("/api/resources/soft/other/mac/latest",
                    Reply::Ok(ResourcesAnswer("other", files.Url("/files/Other_2.0.zip"), otherInstaller)));
    const std::vector<std::string> arguments = {"--product-sku", "prod", "--server", resources.BaseUrl(), "--",
                                                Product(),       "first"};

    ChildProcess first;
    ASSERT_TRUE(first.Start(VELMORA_UPDATER_PATH, arguments, Environment()));
    ASSERT_TRUE(WaitUntil([&] { return files.StalledCount() == 1; }, runTimeoutSeconds)) << first.Output();

    // Same product: one line, exit 1, nothing asked, fetched, deleted or started.
    std::vector<std::string> second = arguments;
    second.back() = "second";
    const ChildResult refused = RunUpdater(second);
    EXPECT_EQ(refused.exitStatus, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.err, "velmora-updater: another updater for prod is running\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(resources.RequestCount(route), 1u);
    EXPECT_EQ(files.RequestCount("/files/Product_2.0.zip"), 1u);
    EXPECT_FALSE(Relaunched());
    EXPECT_TRUE(first.Running());

    // Another product runs beside it, to the end.
    const ChildResult other = RunUpdater({"--product-sku", "other", "--server", resources.BaseUrl()});
    EXPECT_EQ(other.exitStatus, 0) << other.out << other.err;
    EXPECT_TRUE(fs::exists("/tmp/Velmora/other.txt"));
    EXPECT_TRUE(first.Running());

    files.ReleaseStalls();
    const ChildResult completed = first.Wait(runTimeoutSeconds);
    ASSERT_TRUE(completed.finished);
    EXPECT_EQ(completed.exitStatus, 0) << completed.out << completed.err;
    EXPECT_TRUE(fs::exists("/tmp/Velmora/readme.txt"));
    ASSERT_TRUE(Relaunched());
    EXPECT_EQ(RelaunchedWith(), (std::vector<std::string>{Quoted(Product()), "\"first\""}));
}

// --- an installer that vanished before its install -----------------------------------------------

// Deletes the installer as soon as its download is confirmed, before the install thread looks
// for it (the thread starts at the next 50 ms step and then idles up to 500 ms first).
class DeleteWhenConfirmed
{
public:
    DeleteWhenConfirmed(const fs::path& folder, const std::string& installerName)
        : descriptor(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (descriptor < 0 || ::inotify_add_watch(descriptor, folder.c_str(), IN_CLOSE_WRITE) < 0)
            return;
        watching = true;
        worker = std::thread([this, folder, installerName] { Watch(folder, installerName); });
    }
    ~DeleteWhenConfirmed()
    {
        stop = true;
        if (worker.joinable())
            worker.join();
        if (descriptor >= 0)
            ::close(descriptor);
    }
    bool Watching() const { return watching; }
    bool Deleted() const { return deleted.load(); }

private:
    void Watch(const fs::path& folder, const std::string& installerName)
    {
        const std::string confirmName = installerName + ".confirm";
        alignas(struct inotify_event) char buffer[4096];
        while (!stop && !deleted)
        {
            pollfd ready{descriptor, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            const ssize_t length = ::read(descriptor, buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;)
            {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                if (event->len > 0 && confirmName == event->name)
                    deleted = ::unlink((folder / installerName).c_str()) == 0;
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    }

    int descriptor;
    bool watching = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> deleted{false};
    std::thread worker;
};

TEST_F(UpdaterExitTest, InstallerThatVanishedBeforeItsInstallEndsInInstallFailed)
{
    PublishGoodRelease();
    StartServer();
    auto environment = Environment();
    environment["VELMORA_LOG"] = "install:info";
    const std::string vanished = "\"/tmp/Velmora/Product_2.0.zip\" does not exist";

    // The deletion races the install thread; a run it came too late for proves nothing and is
    // run again.
    bool vanishedSeen = false;
    for (int attempt = 0; attempt < 3 && !vanishedSeen; ++attempt)
    {
        SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
        fs::remove_all(workingDirectory);
        ASSERT_EQ(::mkdir(workingDirectory, 0700), 0);
        DeleteWhenConfirmed deleter(workingDirectory, "Product_2.0.zip");
        ASSERT_TRUE(deleter.Watching());

        ChildProcess updater;
        ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "prod", "--server", serverUrl}, environment));
        const bool decided =
            WaitUntil([&] { return InstallFailedButtonsShown() || !updater.Running(); }, runTimeoutSeconds);
        vanishedSeen = updater.Output().find(vanished) != std::string::npos;
        if (!vanishedSeen)
        {
            updater.Kill();
            continue;
        }
        EXPECT_TRUE(deleter.Deleted());
        ASSERT_TRUE(decided) << updater.Output();
        EXPECT_TRUE(InstallFailedButtonsShown());
        EXPECT_TRUE(updater.Running()) << "the decision is the user's";
        EXPECT_NE(updater.Output().find("came back as update needed: taken as failed"), std::string::npos)
            << updater.Output();
        EXPECT_EQ(CountOccurrences(updater.Output(), "Update status not handled"), 0) << updater.Output();
        updater.Kill();
    }
    EXPECT_TRUE(vanishedSeen) << "the installer was never deleted before the install thread looked for it";
    EXPECT_FALSE(Relaunched());
}

} // namespace
