// How the updater binary ends when it does not complete an update: every run that ends without
// starting the product says why on standard error, a second updater of the same product stops
// at once and leaves the first alone, an install whose installer vanished ends in a decision, and
// a permalink of another scheme than http(s) fails at once. Credentials in URLs go on the wire
// but never into what a run writes, whichever way it ends.
#include "UpdaterRunFixture.h"

#include "LoopbackHttpServer.h"
#include "PeerProcess.h"

#include <Poco/Base64Encoder.h>

#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <optional>
#include <thread>

namespace
{

using Velmora::Test::FreeLoopbackPort;
using Velmora::Test::LoopbackHttpServer;
using Velmora::Test::ReleaseDescriptionBuilder;
using Velmora::Test::Reply;
using Schema = Velmora::UpdateManager::ReleaseDescriptionSchema;

using UpdaterExitTest = UpdaterRunTest;

// A release description served for sku, pointing at an installer of the given bytes.
std::string ResourcesAnswer(const std::string& sku, const std::string& permalink, const std::string& installer)
{
    // The permalink is set last, on a description made from the installer's bytes, so a test can
    // point the same release at any host, path or scheme. The bytes given here should be those
    // served under the permalink, or the download would not match its description.
    return ReleaseDescriptionBuilder::Answer({Release(sku, "", installer).Set(Schema::Permalink, permalink)});
}

// Both buttons of the decision view are drawn and the progress bar between them is gone.
bool InstallFailedButtonsShown()
{
    // Callers poll this while the updater starts and works, so a window that is not there yet is
    // an ordinary "no" and not an error.
    const std::optional<Velmora::Testing::WindowFacts> window = Velmora::Testing::FindWindow("Auto Update");
    if (!window)
        return false;
    // JUCE draws a one-pixel frame around its 46-pixel title bar and the content.
    const int panelX = window->x + 1;
    // With the window at (100, 50) the panel starts at (101, 97). The buttons are then sampled at
    // (176, 207) and (426, 207), and the gap between them at (351, 217).
    const int panelY = window->y + 1 + 46;
    constexpr long buttonColour = 0x47464D;
    // Colours are compared for equality, so each sampled point has to lie on a plain area, away
    // from text and rounded edges. A change of the view's layout or colours has to be followed
    // here.
    constexpr long background = 0xF7F7F7;
    // The decision view's buttons sit at y 105, under the reason.
    return Velmora::Testing::ScreenPixel(panelX + 75, panelY + 110) == buttonColour &&
           Velmora::Testing::ScreenPixel(panelX + 325, panelY + 110) == buttonColour &&
           Velmora::Testing::ScreenPixel(panelX + 250, panelY + 120) == background;
}

// The lines of standard error that do not carry the updater's prefix.
std::vector<std::string> UnprefixedLines(const std::string& err)
{
    std::vector<std::string> foreign;
    for (const std::string& line : Lines(err))
    {
        // rfind with position 0 asks whether the line starts with the prefix; a prefix further
        // along does not count.
        if (line.rfind("velmora-updater: ", 0) != 0)
            foreign.push_back(line);
    }
    // Empty when each line has the prefix, and also when there are no lines at all, so callers
    // check for the expected text separately.
    return foreign;
}

// --- a reason on standard error ----------------------------------------------------------------
// (A /tmp/Velmora another user holds no longer ends a run: UpdaterWorkingFolderTest.)

TEST_F(UpdaterExitTest, RunsEndingWithoutTheProductSayWhyOnStandardError)
{
    struct Case
    {
        // Printed through SCOPED_TRACE, to tell which case a failed check belongs to.
        const char* name;
        std::vector<std::string> arguments;
        // Lines standard error must hold, each whole.
        std::vector<std::string> reasons;
        // Whether the resources server may be asked at all.
        bool asksServer;
    };

    PublishGoodRelease();
    // No file name is given, which leaves a release whose installer the server does not have: the
    // expected message names /files/missing.zip and a 404.
    Publish("gone", "", Payload(100));
    // Written directly as a description, with no installer behind it. The run has to stop at the
    // version "two", before it would need the size, the checksum or the file.
    WriteRelease("oddversion", Release("oddversion", "Product_2.0.zip", "")
                                   .Set(Schema::Name, "odd")
                                   .Set(Schema::Version, "two")
                                   .Without(Schema::Size)
                                   .Without(Schema::Checksum));
    StartServer();
    // Relies on nothing listening on this loopback port: the connection is then refused at once
    // and the reason is predictable, where a remote address might time out.
    const std::string unreachable = "http://127.0.0.1:9";
    const std::string noProgram = (directory / "no-such-program").string();

    // The cases fail at successive stages: reading the options, reaching the server, reading its
    // answer, downloading, and starting the product. All but two carry a product command line.
    // Built after StartServer(), since serverUrl is copied into the arguments and the expected
    // texts.
    const std::vector<Case> cases = {
        {"unknown product",
         {"--product-sku", "nobody", "--server", serverUrl, "--", Product()},
         {"velmora-updater: the server does not know product nobody"},
         true},
        {"unreachable server",
         {"--product-sku", "prod", "--server", unreachable, "--", Product()},
         {"velmora-updater: cannot reach " + unreachable + "/api/resources/soft/prod/mac/latest: Connection refused"},
         false},
        // The mistyped option and its value are skipped: the server it names is never asked.
        {"mistyped option",
         {"--product-sku", "prod", "--server", unreachable, "--sever", serverUrl, "--", Product()},
         {"velmora-updater: unknown option --sever",
          "velmora-updater: cannot reach " + unreachable + "/api/resources/soft/prod/mac/latest: Connection refused"},
         false},
        {"version that is no number",
         {"--product-sku", "oddversion", "--server", serverUrl, "--", Product()},
         {"velmora-updater: the server's release of product oddversion has version \"two\", which is not a "
          "version number"},
         true},
        {"option without its value",
         {"--product-sku", "prod", "--server"},
         {"velmora-updater: option --server needs a value"},
         false},
        {"failed download, no product command line",
         {"--product-sku", "gone", "--server", serverUrl},
         {"velmora-updater: the download of gone failed: " + serverUrl +
          "/files/missing.zip answered 404 Not Found; no product command line to start"},
         true},
        {"product that cannot be started",
         {"--product-sku", "prod", "--server", serverUrl, "--", noProgram},
         {"velmora-updater: cannot start " + noProgram + ": No such file or directory"},
         true},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(working);
        fs::remove(directory / "record.txt");
        // The server and its log live through all cases, so a case is judged by the difference it
        // makes and not by the total.
        const int queriesBefore = CountOccurrences(ServerLog(), "GET /api/resources");

        const ChildResult result = RunUpdater(c.arguments);
        // The same status for every case, the last included: there the release is good, and what
        // fails is the start of the product.
        EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
        for (const std::string& reason : c.reasons)
        {
            const std::vector<std::string> lines = Lines(result.err);
            // Compares whole lines, so a reason with extra text before or after it fails the
            // check. Other prefixed lines may stand beside it.
            EXPECT_NE(std::find(lines.begin(), lines.end(), reason), lines.end()) << result.err;
        }
        EXPECT_EQ(UnprefixedLines(result.err), std::vector<std::string>{}) << result.err;
        EXPECT_FALSE(Relaunched());
        if (!c.asksServer)
        {
            // Where the server may be asked, the count is left unchecked. Here it must not move,
            // which for the mistyped option proves that the URL after --sever was not taken as the
            // server.
            EXPECT_EQ(CountOccurrences(ServerLog(), "GET /api/resources"), queriesBefore) << ServerLog();
        }
    }
}

// --- one updater per product ---------------------------------------------------------------------

TEST_F(UpdaterExitTest, SecondUpdaterOfTheSameProductStopsAtOnceAndTheFirstCompletes)
{
    // The first updater's download waits in the file server until the test lets it go.
    const std::string installer = StoredZip("readme.txt", Payload(3000));
    const std::string otherInstaller = StoredZip("other.txt", Payload(2000));
    // Descriptions and installers come from separate servers, so requests for each are counted
    // apart and the stalled download does not touch the server that answers the queries.
    LoopbackHttpServer resources;
    LoopbackHttpServer files;
    Reply stalled = Reply::Ok(installer);
    // Holds the answer back before its first byte until ReleaseStalls(), which keeps the first
    // updater in mid-download for as long as the test needs, without sleeping.
    stalled.stallBeforeHead = true;
    files.Serve("/files/Product_2.0.zip", stalled);
    files.Serve("/files/Other_2.0.zip", Reply::Ok(otherInstaller));
    const std::string route = "/api/resources/soft/prod/mac/latest";
    resources.Serve(route, Reply::Ok(ResourcesAnswer("prod", files.Url("/files/Product_2.0.zip"), installer)));
    resources.Serve("/api/resources/soft/other/mac/latest",
                    Reply::Ok(ResourcesAnswer("other", files.Url("/files/Other_2.0.zip"), otherInstaller)));
    // The last argument goes to the product and marks whose updater started it: the record at the
    // end must read "first".
    const std::vector<std::string> arguments = {"--product-sku", "prod", "--server", resources.BaseUrl(), "--",
                                                Product(),       "first"};

    ChildProcess first;
    ASSERT_TRUE(first.Start(VELMORA_UPDATER_PATH, arguments, Environment()));
    // One stalled request means that the first updater is well into its run. Starting the second
    // any earlier would leave open which of the two came first. ASSERT, because nothing below has
    // a meaning without this state.
    ASSERT_TRUE(WaitUntil([&] { return files.StalledCount() == 1; }, runTimeoutSeconds)) << first.Output();

    // Same product: one line, exit 1, nothing asked, fetched, deleted or started.
    std::vector<std::string> second = arguments;
    // Only the product's argument differs, so the two command lines ask for the same update.
    second.back() = "second";
    const ChildResult refused = RunUpdater(second);
    EXPECT_EQ(refused.exitStatus, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.err, "velmora-updater: another updater for prod is running\n");
    EXPECT_EQ(refused.out, "");
    // The one request is the first updater's own. A second updater that looked for the release
    // before giving way would make it 2.
    EXPECT_EQ(resources.RequestCount(route), 1u);
    EXPECT_EQ(files.RequestCount("/files/Product_2.0.zip"), 1u);
    EXPECT_FALSE(Relaunched());
    EXPECT_TRUE(first.Running());

    // Another product runs beside it, to the end.
    const ChildResult other = RunUpdater({"--product-sku", "other", "--server", resources.BaseUrl()});
    // No product command line is given, and the completed update alone makes this 0.
    EXPECT_EQ(other.exitStatus, 0) << other.out << other.err;
    EXPECT_TRUE(fs::exists(working / "other.txt"));
    // The second product's run used the same working folder and must not have ended the first or
    // taken its files; the readme.txt check below completes the proof.
    EXPECT_TRUE(first.Running());

    // Comes after both other runs, so they took place entirely while the first was waiting for its
    // download.
    files.ReleaseStalls();
    const ChildResult completed = first.Wait(runTimeoutSeconds);
    ASSERT_TRUE(completed.finished);
    EXPECT_EQ(completed.exitStatus, 0) << completed.out << completed.err;
    EXPECT_TRUE(fs::exists(working / "readme.txt"));
    ASSERT_TRUE(Relaunched());
    // The argument "first" shows that the product was started by the updater that held the update,
    // and the missing flag that the update succeeded.
    EXPECT_EQ(RelaunchedWith(), (std::vector<std::string>{Quoted(Product()), "\"first\""}));
}

// --- an installer that vanished before its install -----------------------------------------------

// Deletes the installer as soon as its download's confirmation is created, before the install
// thread looks for it: the updater is stopped while the file goes, since its install follows
// within a fraction of a millisecond.
class DeleteWhenConfirmed
{
public:
    // The folder must exist already, since inotify watches an existing directory. Creating the
    // object before the updater starts ensures that the confirmation cannot appear unwatched.
    DeleteWhenConfirmed(const fs::path& folder, const std::string& installerName)
        : descriptor(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        // On failure no thread is started and Watching() stays false; the destructor still closes
        // the descriptor if there is one.
        if (descriptor < 0 || ::inotify_add_watch(descriptor, folder.c_str(), IN_CREATE) < 0)
            return;
        watching = true;
        // The folder and the name are captured by value because the thread outlives the
        // constructor's references.
        worker = std::thread([this, folder, installerName] { Watch(folder, installerName); });
    }
    ~DeleteWhenConfirmed()
    {
        // The order matters: ask the thread to stop, join it, and only then close the descriptor
        // it polls. Closed earlier, the number could be reused for another file under the thread.
        // The join can take up to one poll interval, 100 milliseconds.
        stop = true;
        if (worker.joinable())
            worker.join();
        if (descriptor >= 0)
            ::close(descriptor);
    }
    bool Watching() const { return watching; }
    bool Deleted() const { return deleted.load(); }
    // Stops nothing itself: it tells the thread which process to stop when the moment comes. The
    // process id is known only after the start, while the watch has to stand before it. A
    // confirmation seen before this call still deletes the file, without the pause.
    void Freeze(pid_t process) { frozen = process; }

private:
    void Watch(const fs::path& folder, const std::string& installerName)
    {
        const std::string confirmName = installerName + ".confirm";
        // The buffer is read as inotify_event records, so it needs their alignment, and it has
        // room for several records with their names.
        alignas(struct inotify_event) char buffer[4096];
        while (!stop && !deleted)
        {
            // The timeout lets the loop look at stop again even if no event ever arrives.
            pollfd ready{descriptor, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            // A failed read gives -1 and the loop below does not run; the next turn polls again.
            const ssize_t length = ::read(descriptor, buffer, sizeof buffer);
            // One read may return several events, so each is looked at and not just the first.
            for (ssize_t at = 0; at < length;)
            {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                // An event without a name has len 0, and its name field must then not be read.
                if (event->len > 0 && confirmName == event->name)
                {
                    // Loaded once, so that the stop and the continue go to the same process even
                    // if Freeze() is called in between. The test for a positive id matters: kill()
                    // with -1 would signal every process the user may signal, and with 0 the whole
                    // process group.
                    const pid_t process = frozen.load();
                    if (process > 0)
                        ::kill(process, SIGSTOP);
                    // Becomes true only when unlink succeeded; otherwise the watch goes on. The
                    // continue signal follows either way, or the updater would stay stopped.
                    deleted = ::unlink((folder / installerName).c_str()) == 0;
                    if (process > 0)
                        ::kill(process, SIGCONT);
                }
                // Records vary in length: the fixed part plus len bytes of padded name. Stepping
                // by the struct's size alone would land inside the name.
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    }

    int descriptor;
    // Not atomic, unlike the fields below: it is written before the thread starts, and the thread
    // does not use it.
    bool watching = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> deleted{false};
    std::atomic<pid_t> frozen{-1};
    // Stays empty when the watch could not be set, which is why the destructor asks joinable()
    // first.
    std::thread worker;
};

TEST_F(UpdaterExitTest, InstallerThatVanishedBeforeItsInstallEndsInInstallFailed)
{
    PublishGoodRelease();
    StartServer();
    auto environment = Environment();
    // The test reads the updater's output to learn which way the race went, and the line about the
    // vanished file is part of the install's log.
    environment["VELMORA_LOG"] = "install:info";
    const std::string vanished = "\"" + (working / "Product_2.0.zip").string() + "\" does not exist";

    // The deletion races the install thread; a run it came too late for proves nothing and is
    // run again.
    bool vanishedSeen = false;
    for (int attempt = 0; attempt < 3 && !vanishedSeen; ++attempt)
    {
        SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
        fs::remove_all(working);
        // Created here and not left to the updater, because the watch needs the folder before the
        // run begins.
        ASSERT_EQ(::mkdir(working.c_str(), 0700), 0);
        DeleteWhenConfirmed deleter(working, "Product_2.0.zip");
        ASSERT_TRUE(deleter.Watching());

        ChildProcess updater;
        ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, {"--product-sku", "prod", "--server", serverUrl}, environment));
        deleter.Freeze(updater.Pid());
        // Ends on either outcome, the buttons or the end of the process, so an attempt whose
        // install went through does not use up the whole limit. False means that neither happened
        // in time.
        const bool decided =
            WaitUntil([&] { return InstallFailedButtonsShown() || !updater.Running(); }, runTimeoutSeconds);
        // Decides whether the attempt counts. The log line is the evidence, not Deleted(): the
        // file may have gone after the install thread had already found it.
        vanishedSeen = updater.Output().find(vanished) != std::string::npos;
        if (!vanishedSeen)
        {
            // The next attempt is for the same product and would be refused while this updater
            // still runs.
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
        // The updater is waiting for a click that nobody will make, so the test has to end it.
        updater.Kill();
    }
    EXPECT_TRUE(vanishedSeen) << "the installer was never deleted before the install thread looked for it";
    EXPECT_FALSE(Relaunched());
}

// --- permalinks of other schemes ----------------------------------------------------------------

TEST_F(UpdaterExitTest, PermalinkOfAnotherSchemeFailsTheDownloadAndRelaunchesTheProduct)
{
    // Served and on disk: whatever fetched it would install the update.
    const std::string installer = StoredZip("readme.txt", Payload(3000));
    // Serves both the description and the installer, and lives through all the schemes, so the
    // count at the end covers every run.
    LoopbackHttpServer resources;
    resources.Serve("/files/Product_2.0.zip", Reply::Ok(installer));
    const fs::path local = directory / "Product_2.0.zip";
    // The same bytes as those served, in binary mode, so a fetch from disk would also match the
    // description and show up as an installed readme.txt.
    std::ofstream(local, std::ios::binary) << installer;
    const std::string hostPort = "127.0.0.1:" + std::to_string(resources.Port());
    auto environment = Environment();
    environment["VELMORA_LOG"] = "download:error";
    environment["VELMORA_LOG_CONFIG"] = "";

    for (const std::string& permalink :
         {"ftp://" + hostPort + "/files/Product_2.0.zip", "file://" + local.string(), "file:" + local.string()})
    {
        SCOPED_TRACE(permalink);
        fs::remove_all(working);
        fs::remove(directory / "record.txt");
        // Serving the route again puts this turn's permalink into the answer.
        resources.Serve("/api/resources/soft/prod/mac/latest",
                        Reply::Ok(ResourcesAnswer("prod", permalink, installer)));

        ChildProcess updater;
        ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH,
                                  {"--product-sku", "prod", "--server", resources.BaseUrl(), "--", Product()},
                                  environment));
        // Only a hang reaches the limit: an updater left idling with its window open.
        const ChildResult result = updater.Wait(runTimeoutSeconds);
        ASSERT_TRUE(result.finished) << "the updater did not end: " << updater.Output();
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        ASSERT_TRUE(Relaunched()) << result.out << result.err;
        EXPECT_EQ(RelaunchedWith(), (std::vector<std::string>{Quoted(Product()), "--disable-auto-update"}));
        EXPECT_NE(result.out.find("Unsupported URL scheme, not downloaded: " + permalink), std::string::npos)
            << result.out;
        EXPECT_FALSE(fs::exists(working / "readme.txt"));
    }
    // The ftp permalink names this very server and path, so a client that fell back to HTTP would
    // be counted here.
    EXPECT_EQ(resources.RequestCount("/files/Product_2.0.zip"), 0u);
}

// --- credentials in URLs -------------------------------------------------------------------------

std::string Base64(const std::string& text)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder << text;
    // Closing writes the last, incomplete group with its padding: "a:" becomes "YTo=" only now.
    // Reading the text before this could lose its end.
    encoder.close();
    return out.str();
}

// "http://USERINFO@127.0.0.1:PORT/path" from "http://127.0.0.1:PORT/path".
std::string WithUser(const std::string& url, const std::string& userInfo)
{
    const std::size_t authority = url.find("://") + 3;
    return url.substr(0, authority) + userInfo + "@" + url.substr(authority);
}

TEST_F(UpdaterExitTest, CredentialsInUrlsAreSentButNeverShown)
{
    // One password for all cases, so a single search finds a leak from any source. The user names
    // differ from case to case, which lets a received header be traced to its own case.
    const std::string password = "pw-7Hq2-never-shown";
    const std::string installer = StoredZip("readme.txt", Payload(3000));
    const std::string route = "/api/resources/soft/prod/mac/latest";
    LoopbackHttpServer resources;
    LoopbackHttpServer files;
    LoopbackHttpServer proxy;
    const std::string good = files.Url("/files/Product_2.0.zip");
    const std::string missing = files.Url("/files/missing.zip");
    files.Serve("/files/Product_2.0.zip", Reply::Ok(installer));
    // The credentials are in the redirect's target and not in the permalink, so the updater meets
    // them only in a Location header, during the download.
    for (const auto& [from, to] : {std::pair{"/moved/good", WithUser(good, "mirror1:" + password)},
                                   std::pair{"/moved/missing", WithUser(missing, "mirror2:" + password)}})
    {
        Reply moved = Reply::Status(302);
        moved.headers = {{"Location", to}};
        files.Serve(from, moved);
    }
    // Stands in for a proxy: it answers the absolute URLs it is asked for.
    proxy.Serve(resources.Url(route), Reply::Ok(ResourcesAnswer("prod", good, installer)));
    // A client using the proxy sends the installer's request there too, so the proxy needs an
    // answer for both absolute URLs.
    proxy.Serve(good, Reply::Ok(installer));
    const std::string proxyPort = std::to_string(proxy.Port());
    // A port on which nothing listens, so the connection is refused with the credentials still in
    // the URL that the message reports.
    const std::string closed = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    const std::string server = resources.BaseUrl();

    // The log in a file, every category at debug level.
    const fs::path logFile = directory / "updater.log";
    const fs::path configuration = directory / "log.conf";
    std::ofstream(configuration) << "OutputFile " << logFile.string() << "\nExtendedFilename 0\n"
                                 << "download debug\ninstall debug\nweb debug\nupdate_manager debug\n"
                                 << "description debug\ninit debug\nrelaunch debug\ntiming debug\n";

    // The ending also decides the command line: NotRelaunched runs get no product and must exit 1,
    // the other two get one and must exit 0. Those two are told apart by the flag passed to the
    // product.
    enum class Ending
    {
        Updated,
        RelaunchedWithoutUpdate,
        NotRelaunched,
    };
    // Where the credentials had to go: a request to this server with this header.
    struct Sent
    {
        const LoopbackHttpServer* to;
        const char* header;
        // Kept as plain text, "user:password", and encoded when it is compared with the header.
        std::string userInfo;
    };
    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        std::string permalink;
        // Empty for no proxy; otherwise passed on as http_proxy.
        std::string httpProxy;
        Ending ending;
        // Texts standard error or the log must hold: where the credentials were hidden.
        std::vector<std::string> shown;
        // Left empty where no request can carry the credentials: nothing listens, the argument is
        // skipped, or the proxy is rejected.
        std::optional<Sent> sent;
    };
    // Builds the options without a separator or product, which the loop adds according to the
    // ending.
    const auto updating = [](const std::string& sku, const std::string& url) {
        return std::vector<std::string>{"--product-sku", sku, "--server", url};
    };
    // Three stars replace the whole user information, name included. A token may stand where the
    // user name does, as in one case below, so hiding just the password would not be enough.
    const std::string hidden = WithUser(server, "***");
    const std::vector<Case> cases = {
        {"server URL, update completes",
         updating("prod", WithUser(server, "server1:" + password)),
         good,
         "",
         Ending::Updated,
         {},
         Sent{&resources, "authorization", "server1:" + password}},
        {"server URL, product unknown",
         updating("nobody", WithUser(server, "server2:" + password)),
         good,
         "",
         Ending::NotRelaunched,
         {"velmora-updater: no usable answer from " + hidden + "/api/resources/soft/nobody/mac/latest\n"},
         Sent{&resources, "authorization", "server2:" + password}},
        {"server URL, nothing listening",
         updating("prod", WithUser(closed, "server3:" + password)),
         good,
         "",
         Ending::NotRelaunched,
         {"velmora-updater: cannot reach " + WithUser(closed, "***") + route + ": Connection refused\n",
          "Error connecting to " + WithUser(closed, "***") + route + ": Connection refused\n"},
         std::nullopt},
        {"server address without a scheme, product unknown",
         updating("nobody", "server4:" + password + "@" + server.substr(server.find("://") + 3)),
         good,
         "",
         Ending::NotRelaunched,
         {"velmora-updater: no usable answer from " + hidden + "/api/resources/soft/nobody/mac/latest\n"},
         Sent{&resources, "authorization", "server4:" + password}},
        {"server URL with a token for its user",
         updating("nobody", WithUser(server, password)),
         good,
         "",
         Ending::NotRelaunched,
         {"velmora-updater: no usable answer from " + hidden + "/api/resources/soft/nobody/mac/latest\n"},
         Sent{&resources, "authorization", password + ":"}},
        {"URL of a mistyped option",
         {"--product-sku", "prod", "--server", server, "--sever", WithUser(server, "typo:" + password)},
         good,
         "",
         Ending::Updated,
         {"velmora-updater: unexpected argument " + hidden + "\n"},
         std::nullopt},
        {"permalink, update completes",
         updating("prod", server),
         WithUser(good, "link1:" + password),
         "",
         Ending::Updated,
         {"HttpDownload Start " + WithUser(good, "***") + " -> "},
         Sent{&files, "authorization", "link1:" + password}},
        {"permalink, download fails",
         updating("prod", server),
         WithUser(missing, "link2:" + password),
         "",
         Ending::NotRelaunched,
         {"HttpDownload Start " + WithUser(missing, "***") + " -> ",
          "velmora-updater: the download of prod failed: " + WithUser(missing, "***") +
              " answered 404 Not Found; no product command line to start\n"},
         Sent{&files, "authorization", "link2:" + password}},
        {"redirect target, update completes",
         updating("prod", server),
         files.Url("/moved/good"),
         "",
         Ending::Updated,
         {"Redirect 302 from " + files.Url("/moved/good") + " to " + WithUser(good, "***") + "\n"},
         Sent{&files, "authorization", "mirror1:" + password}},
        {"redirect target, download fails",
         updating("prod", server),
         files.Url("/moved/missing"),
         "",
         Ending::RelaunchedWithoutUpdate,
         {"Redirect 302 from " + files.Url("/moved/missing") + " to " + WithUser(missing, "***") + "\n"},
         Sent{&files, "authorization", "mirror2:" + password}},
        {"proxy, update completes",
         updating("prod", server),
         good,
         WithUser(proxy.BaseUrl(), "proxy1:" + password),
         Ending::Updated,
         {},
         Sent{&proxy, "proxy-authorization", "proxy1:" + password}},
        {"proxy of an unsupported kind",
         updating("prod", server),
         good,
         "socks5://proxy2:" + password + "@127.0.0.1:" + proxyPort,
         Ending::NotRelaunched,
         {"Unsupported proxy socks5://***@127.0.0.1:" + proxyPort + " (only http:// proxies)"},
         std::nullopt},
        {"proxy without a scheme, with a bad port",
         updating("prod", server),
         good,
         "proxy3:" + password + "@127.0.0.1:none",
         Ending::NotRelaunched,
         {"Unusable proxy http://***@127.0.0.1:none: "},
         std::nullopt},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(working);
        fs::remove(directory / "record.txt");
        // Each run must be judged by its own log; an older one could supply an expected text or a
        // debug line that this run did not write.
        fs::remove(logFile);
        resources.Serve(route, Reply::Ok(ResourcesAnswer("prod", c.permalink, installer)));
        std::vector<std::string> arguments = c.arguments;
        // Separator and product are left out for NotRelaunched, since a failed download with a
        // product to start would relaunch it.
        if (c.ending != Ending::NotRelaunched)
            arguments.insert(arguments.end(), {"--", Product()});
        auto environment = Environment();
        environment["VELMORA_LOG"] = "";
        environment["VELMORA_LOG_CONFIG"] = configuration.string();
        // No proxy but the case's, whatever the test program was started with.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
            environment[name] = "";
        environment["http_proxy"] = c.httpProxy;

        ChildProcess updater;
        ASSERT_TRUE(updater.Start(VELMORA_UPDATER_PATH, arguments, environment));
        const ChildResult result = updater.Wait(runTimeoutSeconds);
        ASSERT_TRUE(result.finished) << "the updater did not end: " << updater.Output();
        // Read after the updater has ended, so that its last lines are in the file.
        const std::string log = ReadFile(logFile);

        switch (c.ending)
        {
        case Ending::Updated:
            EXPECT_EQ(result.exitStatus, 0) << result.err;
            // The product alone, without the flag, stands for a completed update.
            EXPECT_EQ(RelaunchedWith(), std::vector<std::string>{Quoted(Product())});
            break;
        case Ending::RelaunchedWithoutUpdate:
            EXPECT_EQ(result.exitStatus, 0) << result.err;
            EXPECT_EQ(RelaunchedWith(), (std::vector<std::string>{Quoted(Product()), "--disable-auto-update"}));
            break;
        case Ending::NotRelaunched:
            EXPECT_EQ(result.exitStatus, 1) << result.err;
            EXPECT_FALSE(Relaunched());
            break;
        }
        EXPECT_EQ(UnprefixedLines(result.err), std::vector<std::string>{}) << result.err;
        // Guards the search for the password below: an empty or missing log would not contain it
        // either, and the case would prove nothing.
        EXPECT_NE(log.find("| debug  | "), std::string::npos) << "the log was not written: " << log;
        for (const std::string& text : c.shown)
        {
            // The two texts are joined because some expected lines go to standard error and others
            // to the log, and a case does not say which.
            EXPECT_NE((result.err + log).find(text), std::string::npos) << text << "\n" << result.err << log;
        }
        // Covers all three places the run writes to, whether it succeeded or failed.
        for (const std::string* written : {&result.out, &result.err, &log})
        {
            EXPECT_EQ(written->find(password), std::string::npos) << *written;
        }
        if (c.sent)
        {
            const std::string expected = "Basic " + Base64(c.sent->userInfo);
            const std::vector<Velmora::Test::ReceivedRequest> requests = c.sent->to->Requests();
            // One matching request is enough, since others in the list may belong to earlier
            // cases: the servers keep their requests over the whole loop. An older request cannot
            // match by accident, because the user information is different in each case.
            EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                                    [&](const auto& request) { return request.Header(c.sent->header) == expected; }))
                << c.sent->header << ": " << expected;
        }
    }
}

} // namespace
