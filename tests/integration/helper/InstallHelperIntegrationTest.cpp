#include "install/PrivilegedHelper.h"

#include "Authorization.h"
#include "ChannelTestSupport.h"
#include "BundleResources.h"
#include "HelperProtocol.h"
#include "HelperRegistration.h"
#include "IPCClient.h"
#include "install/InstallThread.h"
#include "LocalSocket.h"
#include "MessageListener.h"
#include "PeerProcess.h"
#include "ServicePaths.h"
#include "SigningKey.h"
#include "SmallFileSystem.h"
#include "TestPackage.h"
#include "KeepReason.h"
#include "ThrowawayAccount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using namespace Velmora;
using Velmora::Test::KeepReason;

namespace
{

const char* const kLabel = "com.Velmora.InstallHelper";
const char* const kProduct = "velmora-test";
constexpr uid_t kNobody = 65534;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Generous limits that only catch hangs: an answer that should come at once, and one that
// comes after the helper's idle time-out for a reader (30 s).
constexpr std::chrono::seconds kHangLimit{20};
constexpr std::chrono::seconds kIdleHangLimit{120};

std::string MakeTemporaryDirectory()
{
    char pattern[] = "/tmp/velmora-helper-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made != nullptr ? made : "";
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& contents)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Alive and not merely waiting to be reaped (the helper's parent is whatever adopted it).
bool IsAlive(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

pid_t RunningHelper()
{
    std::ifstream in(Platform::HelperFiles::ForLabel(kLabel).pidFile);
    long pid = -1;
    in >> pid;
    if (pid <= 0 || !IsAlive(static_cast<pid_t>(pid)))
        return -1;
    return static_cast<pid_t>(pid);
}

bool Exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0;
}

// A file of that size that takes no room (a hole), readable by everyone.
std::string SparseFile(const std::string& path, std::uint64_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size)));
    ::close(fd);
    return path;
}

std::vector<std::string> Entries(const std::string& directory)
{
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    return names;
}

// Waits (bounded) until a file has content.
std::string AwaitFile(const std::string& path, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ReadFile(path).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ReadFile(path);
}

// The silent install the updater asks for.
IPC::InstallRequest InstallRequestFor(const std::string& package)
{
    return IPC::InstallRequest{"/root", "/opt/Updater.app/Contents/Tools/installer", package};
}

// The same as it travels, for requests sent by hand; paths no request can carry are sent as
// they are, as a hostile caller would.
std::string InstallLine(const std::string& package)
{
    return "HOME=\"/root\" \"/opt/Updater.app/Contents/Tools/installer\" -verboseR -target / -pkg \"" + package + "\"";
}

// Runs body in a child process as uid/gid 65534 and returns its exit code (-1 when it died).
int AsNobody(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0)
    {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The lines of a captured helper log, each without its "InstallHelper[pid]: " tag.
std::vector<std::string> LogMessages(const std::string& log)
{
    std::vector<std::string> messages;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
    {
        const std::size_t tag = line.find("]: ");
        messages.push_back(tag == std::string::npos ? line : line.substr(tag + 3));
    }
    return messages;
}

// The uids a log message names as its caller: every "uid N" or "uid=N" outside double quotes,
// where the helper puts what callers send.
std::vector<std::string> Attributions(const std::string& message)
{
    std::string outside;
    bool quoted = false;
    for (std::size_t i = 0; i < message.size(); ++i)
    {
        if (quoted && message[i] == '\\')
            ++i;
        else if (message[i] == '"')
            quoted = !quoted;
        else if (!quoted)
            outside += message[i];
    }
    static const std::regex uid("\\buid[ =]([0-9]+)");
    std::vector<std::string> uids;
    for (std::sregex_iterator it(outside.begin(), outside.end(), uid), end; it != end; ++it)
        uids.push_back((*it)[1]);
    return uids;
}

// A program started as uid (and its gid the same number), its standard output into outFile and
// its standard input from inFd (-1: /dev/null). The child only switches and execs: it is forked
// from a threaded test. The pid, or -1.
pid_t SpawnAs(uid_t uid, const std::vector<std::string>& argv, const std::string& outFile, int inFd = -1)
{
    std::vector<const char*> args;
    for (const std::string& arg : argv)
        args.push_back(arg.c_str());
    args.push_back(nullptr);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = inFd >= 0 ? inFd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0)
        return -1;
    const char* services = std::getenv("VELMORA_SERVICE_DIR");
    const std::string servicesVariable = std::string("VELMORA_SERVICE_DIR=") + (services != nullptr ? services : "");
    const char* const environment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", servicesVariable.c_str(), nullptr};
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0)
            ::_exit(126);
        if (uid != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(100);
        ::execve(args[0], const_cast<char* const*>(args.data()), const_cast<char* const*>(environment));
        ::_exit(127);
    }
    ::close(out);
    if (inFd < 0)
        ::close(in);
    return child;
}

// Waits (bounded) for a child SpawnAs started and returns what it wrote; a child that does not
// end by then is killed.
std::string Finished(pid_t child, const std::string& outFile, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ReadFile(outFile);
}

// The helper's reply in helper-probe's output ("... reply=REPLY"), "<none>" when it printed none.
std::string ProbeReply(const std::string& output)
{
    const std::size_t at = output.rfind("reply=");
    if (at == std::string::npos)
        return "<none>";
    const std::size_t end = output.find('\n', at);
    return output.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

// How many lines of text hold what.
std::size_t CountLines(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        count += line.find(what) != std::string::npos ? 1 : 0;
    return count;
}

// Each case gets private socket, helper and scratch directories and leaves no helper running.
class InstallHelperIntegrationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "installing the privileged helper needs root";
        m_services = MakeTemporaryDirectory();
        m_tools = MakeTemporaryDirectory();
        m_scratch = MakeTemporaryDirectory();
        ASSERT_FALSE(m_services.empty() || m_tools.empty() || m_scratch.empty());
        // Other users must reach the sockets and the scratch folder.
        ::chmod(m_services.c_str(), 0755);
        ::chmod(m_scratch.c_str(), 0777);
        ::setenv("VELMORA_SERVICE_DIR", m_services.c_str(), 1);
        ::setenv("VELMORA_HELPER_TOOLS_DIR", m_tools.c_str(), 1);
        ASSERT_TRUE(Platform::FindBundleResource("InstallHelper-Info.plist", m_bundlePlist))
            << "the test runs from its own bundle";
    }

    void TearDown() override
    {
        if (m_tools.empty())
            return;
        Velmora::Test::TerminateChild(m_capturedHelper);
        Platform::StopInstalledHelper(kLabel);
        // Readers a test stopped that a killed helper no longer ends.
        for (const pid_t stray : m_strays)
        {
            if (stray > 0 && Velmora::Test::ProcessUid(stray) == kNobody)
                ::kill(stray, SIGKILL);
        }
        m_attacker.reset();
        std::error_code ignored;
        for (const std::string& dir : {m_services, m_tools, m_scratch})
            std::filesystem::remove_all(dir, ignored);
        ::unsetenv("VELMORA_SERVICE_DIR");
        ::unsetenv("VELMORA_HELPER_TOOLS_DIR");
    }

    std::string Scratch(const std::string& name) const { return m_scratch + "/" + name; }

    // A package that installs file "name" into the scratch folder, with that text.
    Velmora::Test::PackageContents Installs(const std::string& name, const std::string& text,
                                            const std::string& postinstall = std::string()) const
    {
        return Velmora::Test::PackageContents{{{Scratch(name).substr(1), text}}, postinstall};
    }

    std::string SignedPackage(const std::string& file, const Velmora::Test::PackageContents& contents,
                              const std::string& version = "2.0", const std::string& key = VELMORA_DEV_SIGNING_KEY)
    {
        const std::string path = Scratch(file);
        std::string error;
        EXPECT_TRUE(Velmora::Test::MakeSignedPackage(path, contents, kProduct, version, key, error)) << error;
        ::chmod(path.c_str(), 0644);
        return path;
    }

    std::string AskVersion()
    {
        IPC::IPCClient client("updater", "InstallHelper", IPC::kNoReplyTimeout, Platform::ServiceScope::Privileged,
                              IPC::ConnectWhen::Now);
        std::string reply;
        return IPC::RequestWithReply(client, IPC::HelperProtocol::kGetVersion, reply) ? std::string("<error>") : reply;
    }

    // The helper's answer to a "run" request, as any caller may send it; "<error>" also when
    // none came within replyLimit.
    static std::string Ask(const std::string& commandLine, std::chrono::milliseconds replyLimit = IPC::kNoReplyTimeout)
    {
        IPC::IPCClient client("updater", "InstallHelper", replyLimit, Platform::ServiceScope::Privileged,
                              IPC::ConnectWhen::Now);
        std::string reply;
        return IPC::RequestWithReply(client, IPC::HelperProtocol::kRun + commandLine, reply) ? std::string("<error>")
                                                                                             : reply;
    }

    // Registers the helper (through the updater's own path) with a package that installs.
    void Register()
    {
        ASSERT_TRUE(
            UpdateManager::RunPrivilegedCommand(InstallRequestFor(SignedPackage("first.pkg", Installs("first", "1")))));
        ASSERT_GT(RunningHelper(), 0);
    }

    // Registers the helper, then serves with the registered program started here instead, its
    // standard error (where it copies every log line when not under systemd) in a file.
    void RegisterWithCapturedLog()
    {
        Register();
        ASSERT_TRUE(Platform::StopInstalledHelper(kLabel));
        const std::string executable = Platform::HelperFiles::ForLabel(kLabel).executable;
        const std::string serviceVariable = "VELMORA_SERVICE_DIR=" + m_services;
        const int log = ::open(Scratch("helper.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(log, 0);
        m_capturedHelper = ::fork();
        if (m_capturedHelper == 0)
        {
            ::dup2(log, STDERR_FILENO);
            const char* const argv[] = {executable.c_str(), "--serve", nullptr};
            const char* const environment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", serviceVariable.c_str(), nullptr};
            ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(environment));
            ::_exit(127);
        }
        ::close(log);
        ASSERT_GT(m_capturedHelper, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (AskVersion() == "<error>" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_NE("<error>", AskVersion());
    }

    // A user asks the helper to install a package that user can read and stops the reader the
    // helper started for it as soon as it may: once it has become that user, as every reader
    // does before opening the package. The request waits in a process of that user, which
    // writes the helper's answer into replyFile. The reader's pid, or -1.
    pid_t NobodyStopsItsReader(const std::string& package, const std::string& replyFile)
    {
        const pid_t helper = RunningHelper();
        const std::string pidFile = Scratch("reader.pid");
        WriteFile(pidFile, "");
        ::chmod(pidFile.c_str(), 0666);
        WriteFile(replyFile, "");
        ::chmod(replyFile.c_str(), 0666);
        m_attacker = std::make_unique<Velmora::Testing::NobodyChild>([&] {
            const pid_t asker = ::fork();
            if (asker == 0)
            {
                const std::string reply = Ask(InstallLine(package));
                WriteFile(replyFile, reply);
                ::_exit(0);
            }
            const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
            while (std::chrono::steady_clock::now() < deadline)
            {
                for (const pid_t child : Velmora::Test::ChildProcesses(helper))
                {
                    if (Velmora::Test::ProcessUid(child) == kNobody && ::kill(child, SIGSTOP) == 0)
                    {
                        WriteFile(pidFile, std::to_string(child));
                        return 0;
                    }
                }
            }
            return 1;
        });
        if (m_attacker->Ready() != 0)
            return -1;
        const pid_t reader = static_cast<pid_t>(std::atol(ReadFile(pidFile).c_str()));
        m_strays.push_back(reader);
        return reader;
    }

    // Lets a stopped reader run in short steps until it has the package open, so what it
    // holds can be seen while it reads. False when it does not get there.
    static bool StopWhenReading(pid_t reader, const std::string& package)
    {
        for (int step = 0; step < 2000; ++step)
        {
            const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
            while (Velmora::Test::ProcessState(reader) != 'T' && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            for (const auto& [fd, target] : Velmora::Test::OpenDescriptors(reader))
            {
                if (target == package)
                    return true;
            }
            ::kill(reader, SIGCONT);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ::kill(reader, SIGSTOP);
        }
        return false;
    }

    // The captured log, whole once the helper was stopped.
    std::string StopAndReadHelperLog()
    {
        Velmora::Test::TerminateChild(m_capturedHelper);
        return ReadFile(Scratch("helper.log"));
    }

    std::string m_services;
    std::string m_tools;
    std::string m_scratch;
    std::string m_bundlePlist;
    pid_t m_capturedHelper = -1;
    std::unique_ptr<Velmora::Testing::NobodyChild> m_attacker;
    std::vector<pid_t> m_strays;
};

} // namespace

TEST_F(InstallHelperIntegrationTest, MissingHelperIsRegisteredAndInstallsASignedPackage)
{
    ASSERT_EQ(-1, RunningHelper());
    const std::string package = SignedPackage("product.pkg", Installs("installed", "version 2"));
    EXPECT_TRUE(UpdateManager::RunPrivilegedCommand(InstallRequestFor(package)));
    EXPECT_EQ("version 2", ReadFile(Scratch("installed")));

    const Platform::HelperFiles files = Platform::HelperFiles::ForLabel(kLabel);
    const pid_t helper = RunningHelper();
    ASSERT_GT(helper, 0);
    EXPECT_EQ(files.executable, Platform::ProcessExecutable(helper));
    EXPECT_EQ(Platform::ReadBundleVersion(m_bundlePlist), AskVersion());
    // What it trusts and runs was copied into its own root-owned directory.
    EXPECT_TRUE(Platform::IsRootOwnedPrivateDirectory(m_tools));
    for (const std::string& file : {files.installerTool, files.trustedKeys, files.propertyList})
        EXPECT_TRUE(Exists(file)) << file;
    EXPECT_TRUE(Platform::IsRootOwnedPrivateDirectory(files.stagingDirectory));
    EXPECT_EQ(0u, ReadFile(files.receiptsDirectory + "/" + kProduct).rfind("product: velmora-test\nversion: 2.0\n", 0))
        << "the installer wrote the product's receipt";
    EXPECT_TRUE(std::filesystem::is_empty(files.stagingDirectory)) << "the private copy is removed";
}

TEST_F(InstallHelperIntegrationTest, CurrentHelperIsNotRegisteredAgain)
{
    Register();
    const pid_t first = RunningHelper();
    struct stat before
    {
    };
    ASSERT_EQ(0, ::stat(Platform::HelperFiles::ForLabel(kLabel).executable.c_str(), &before));

    EXPECT_TRUE(
        UpdateManager::RunPrivilegedCommand(InstallRequestFor(SignedPackage("second.pkg", Installs("second", "2")))));
    EXPECT_TRUE(Exists(Scratch("second")));
    EXPECT_EQ(first, RunningHelper());
    struct stat after
    {
    };
    ASSERT_EQ(0, ::stat(Platform::HelperFiles::ForLabel(kLabel).executable.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino) << "the installed helper was not copied again";
}

TEST_F(InstallHelperIntegrationTest, OutdatedHelperIsReplaced)
{
    // An older helper is running: same program, older property list.
    const std::string oldPlist = Scratch("Old-Info.plist");
    WriteFile(oldPlist, "<plist><dict><key>CFBundleVersion</key><string>0.9.0</string></dict></plist>\n");
    Platform::HelperInstallation old =
        Platform::HelperInstallation::FromBundle(kLabel, Platform::BundleExecutableDirectory() + "/InstallHelper");
    old.sourcePropertyList = oldPlist;
    ASSERT_TRUE(Platform::InstallAndStartHelper(old));
    ASSERT_EQ("0.9.0", AskVersion());
    const pid_t outdated = RunningHelper();
    ASSERT_GT(outdated, 0);

    EXPECT_TRUE(
        UpdateManager::RunPrivilegedCommand(InstallRequestFor(SignedPackage("p.pkg", Installs("replaced", "x")))));
    EXPECT_TRUE(Exists(Scratch("replaced")));
    const pid_t current = RunningHelper();
    EXPECT_GT(current, 0);
    EXPECT_NE(outdated, current);
    EXPECT_FALSE(IsAlive(outdated)) << "the outdated helper was stopped";
    EXPECT_EQ(Platform::ReadBundleVersion(m_bundlePlist), AskVersion());
}

TEST_F(InstallHelperIntegrationTest, PackagesTheMakerDidNotSignInstallNothing)
{
    Register();
    const std::string otherKey = Scratch("other.pem");
    std::string error;
    ASSERT_TRUE(KeepReason(Signing::SigningKey::Generate(otherKey, Scratch("other.pub")), error)) << error;
    ASSERT_EQ("ok", Ask(InstallLine(SignedPackage("v3.pkg", Installs("v3", "3"), "3.0"))));

    // Flips one byte of the text in the package after it was sealed.
    const auto tamper = [](const std::string& path, const std::string& text) {
        std::string bytes = ReadFile(path);
        const std::size_t at = bytes.find(text);
        ASSERT_NE(std::string::npos, at) << text;
        bytes[at] ^= 0x01;
        WriteFile(path, bytes);
    };
    const std::string marker = Scratch("postinstall-ran");
    const std::string script = "#!/bin/sh\ntouch " + marker + "\n";

    struct Case
    {
        const char* name;
        std::function<std::string()> make;
    };
    const std::vector<Case> cases = {
        {"unsigned",
         [&] {
             std::string failure;
             EXPECT_TRUE(
                 Velmora::Test::MakePackage(Scratch("unsigned.pkg"), Installs("payload", "evil", script), failure));
             return Scratch("unsigned.pkg");
         }},
        {"payload changed after signing",
         [&] {
             const std::string path = SignedPackage("payload.pkg", Installs("payload", "PAYLOAD-TEXT", script));
             tamper(path, "PAYLOAD-TEXT");
             return path;
         }},
        {"postinstall changed after signing",
         [&] {
             const std::string path = SignedPackage("script.pkg", Installs("payload", "x", script));
             tamper(path, "touch " + marker);
             return path;
         }},
        {"signed by another key",
         [&] { return SignedPackage("other.pkg", Installs("payload", "x", script), "4.0", otherKey); }},
    };
    for (const Case& c : cases)
    {
        const std::string package = c.make();
        const std::string reply = Ask(InstallLine(package));
        EXPECT_EQ(0u, reply.rfind("refused: ", 0)) << c.name << ": " << reply;
        EXPECT_FALSE(Exists(Scratch("payload"))) << c.name;
        EXPECT_FALSE(Exists(marker)) << c.name;
    }
    EXPECT_EQ(0u, ReadFile(Platform::HelperFiles::ForLabel(kLabel).receiptsDirectory + "/" + kProduct)
                      .rfind("product: velmora-test\nversion: 3.0\n", 0));
}

TEST_F(InstallHelperIntegrationTest, OnlyThePackageInstallFormIsAccepted)
{
    Register();
    const std::string made = Scratch("made");
    const std::string package = SignedPackage("p.pkg", Installs("p", "x"));
    const std::vector<std::string> lines = {
        "id > " + made,
        "touch " + made,
        "sh -c \"touch " + made + "\"",
        "\"/x/installer\" -verboseR -target /tmp -pkg \"" + package + "\"",
        "\"/x/installer\" -verboseR -target / -pkg \"" + package + "\"; touch " + made,
        "\"/x/installer\" -verboseR -target / -pkg \"" + package + "\" && touch " + made,
        "\"/x/installer\" -verboseR -target / -pkg \"$(touch " + made + ")\"",
        "\"/x/not-installer\" -verboseR -target / -pkg \"" + package + "\"",
        "\"/x/installer\" -verboseR -target / -pkg relative.pkg",
        "\"/x/installer\" -verboseR -target / -pkg \"" + package + "\n\"",
        "",
    };
    for (const std::string& line : lines)
    {
        EXPECT_EQ(0u, Ask(line).rfind("refused: ", 0)) << line;
        EXPECT_FALSE(Exists(made)) << line;
        EXPECT_FALSE(Exists(Scratch("p"))) << line;
    }
}

TEST_F(InstallHelperIntegrationTest, TheCallersToolDirectoryIsNeverRunAsRoot)
{
    Register();
    // A caller's own "installer", as VELMORA_TOOL_DIR would make the updater name it.
    const std::string tools = Scratch("tools");
    std::filesystem::create_directory(tools);
    const std::string ran = Scratch("callers-installer-ran");
    WriteFile(tools + "/installer", "#!/bin/sh\ntouch " + ran + "\n");
    ::chmod((tools + "/installer").c_str(), 0755);

    const std::string package = SignedPackage("p.pkg", Installs("by-helper", "x"), "2.1");
    const int code = AsNobody([&] {
        ::setenv("VELMORA_TOOL_DIR", tools.c_str(), 1);
        constexpr bool silent = true;
        return UpdateManager::RunPackage(package, silent) ? 0 : 1;
    });
    EXPECT_EQ(0, code);
    EXPECT_FALSE(Exists(ran)) << "the caller's program ran";
    EXPECT_TRUE(Exists(Scratch("by-helper"))) << "the helper's own installer installed the signed package";
}

TEST_F(InstallHelperIntegrationTest, RootInstallsItsOwnCopyOfThePackage)
{
    Register();
    // The postinstall notes which package file the installer was given.
    const std::string seen = Scratch("seen");
    const std::string package =
        SignedPackage("p.pkg", Installs("swapped", "signed", "#!/bin/sh\necho \"$1\" > " + seen + "\n"));
    std::string evil;
    ASSERT_TRUE(Velmora::Test::MakePackage(Scratch("evil.pkg"), Installs("swapped", "evil"), evil)) << evil;

    // While the request is under way the caller keeps swapping the file for its own.
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; i < 2000 && !done; ++i)
        {
            std::filesystem::copy_file(Scratch("evil.pkg"), Scratch("p.pkg.tmp"),
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::rename(Scratch("p.pkg.tmp"), package);
            std::this_thread::yield();
        }
    });
    const std::string signedCopy = Scratch("signed.pkg");
    std::string error;
    ASSERT_TRUE(Velmora::Test::MakeSignedPackage(
        signedCopy, Installs("swapped", "signed", "#!/bin/sh\necho \"$1\" > " + seen + "\n"), kProduct, "2.0",
        VELMORA_DEV_SIGNING_KEY, error));
    const std::string reply = Ask(InstallLine(package));
    done = true;
    swapper.join();

    // Whatever the race gave, root installed nothing but the maker's bytes.
    if (reply == "ok")
    {
        EXPECT_EQ("signed", ReadFile(Scratch("swapped")));
        EXPECT_EQ(0u, ReadFile(seen).rfind(Platform::HelperFiles::ForLabel(kLabel).stagingDirectory + "/", 0))
            << ReadFile(seen);
    }
    else
    {
        EXPECT_EQ(0u, reply.rfind("refused: ", 0)) << reply;
        EXPECT_FALSE(Exists(Scratch("swapped")));
    }
    // Without the race: the installer is handed root's private copy.
    EXPECT_EQ("ok", Ask(InstallLine(signedCopy)));
    EXPECT_EQ(0u, ReadFile(seen).rfind(Platform::HelperFiles::ForLabel(kLabel).stagingDirectory + "/", 0))
        << ReadFile(seen);
}

TEST_F(InstallHelperIntegrationTest, EveryUserAndProgramIsServedWithoutRegistration)
{
    Register();
    const pid_t helper = RunningHelper();
    const std::string package = SignedPackage("p.pkg", Installs("by-nobody", "x"), "2.1");
    // Another user, through the updater's own path: no registration, no prompt.
    EXPECT_EQ(0, AsNobody([&] { return UpdateManager::RunPrivilegedCommand(InstallRequestFor(package)) ? 0 : 1; }));
    EXPECT_TRUE(Exists(Scratch("by-nobody")));
    // Another program.
    const std::string second = SignedPackage("q.pkg", Installs("by-probe", "x"));
    const std::string probe = std::string(HELPER_PROBE) + " '" + InstallLine(second) + "'";
    EXPECT_EQ(0, std::system(probe.c_str()));
    EXPECT_TRUE(Exists(Scratch("by-probe")));
    EXPECT_EQ(helper, RunningHelper()) << "nobody registered the helper again";
}

TEST_F(InstallHelperIntegrationTest, AUserFloodingTheHelperStarvesNobodyAndGetsNoRegistration)
{
    Register();
    const pid_t helper = RunningHelper();
    const std::string socket = Platform::ServiceSocketPath(kLabel, Platform::ServiceScope::Privileged);
    const std::string package = SignedPackage("flood.pkg", Installs("by-flooder", "x"));
    Velmora::Testing::NobodyChild flooder([&] {
        for (int i = 0; i < 1100; ++i)
            Velmora::Testing::ConnectRaw(socket); // held open, idle
        // Its own updater finds the helper busy: it neither installs nor asks to register.
        std::string reply;
        return static_cast<int>(UpdateManager::RunPrivilegedCommand(InstallRequestFor(package), reply));
    });
    EXPECT_EQ(static_cast<int>(UpdateManager::PrivilegedOutcome::HelperBusy), flooder.Ready());

    // Meanwhile another user (root here) is served as ever.
    EXPECT_EQ(Platform::ReadBundleVersion(m_bundlePlist), AskVersion());
    flooder.Finish();
    EXPECT_FALSE(Exists(Scratch("by-flooder")));
    EXPECT_EQ(helper, RunningHelper()) << "the helper was registered again";
}

TEST_F(InstallHelperIntegrationTest, RootReadsNothingTheCallerCannot)
{
    Register();
    const std::string package = SignedPackage("private.pkg", Installs("private", "x"));
    ASSERT_EQ(0, ::chmod(package.c_str(), 0600));
    const std::string reply = Ask(InstallLine(package)); // root may
    EXPECT_EQ("ok", reply);
    std::filesystem::remove(Scratch("private"));
    EXPECT_EQ(0, AsNobody([&] { return Ask(InstallLine(package)).rfind("refused: ", 0) == 0 ? 0 : 1; }));
    EXPECT_FALSE(Exists(Scratch("private")));
}

TEST_F(InstallHelperIntegrationTest, UsersGetOnlyUpdatesOfWhatTheMachineHas)
{
    Register();
    const Platform::HelperFiles files = Platform::HelperFiles::ForLabel(kLabel);
    // What an administrator does by hand: the bundle's installer, as root, which leaves the
    // product's receipt where the helper looks.
    const auto installByHand = [&](const std::string& package) {
        const std::string command = files.installerTool + " -target / -pkg '" + package + "' -receipts '" +
                                    files.receiptsDirectory + "' >/dev/null";
        return std::system(command.c_str());
    };
    const auto signedFor = [&](const std::string& product, const std::string& version) {
        const std::string path = Scratch(product + "-" + version + ".pkg");
        std::string error;
        EXPECT_TRUE(Velmora::Test::MakeSignedPackage(path, Installs(product + "-" + version, version), product, version,
                                                     VELMORA_DEV_SIGNING_KEY, error))
            << error;
        ::chmod(path.c_str(), 0644);
        return path;
    };
    const auto asNobody = [&](const std::string& package) {
        const std::string replyFile = Scratch("reply");
        WriteFile(replyFile, "");
        ::chmod(replyFile.c_str(), 0666);
        AsNobody([&] {
            WriteFile(replyFile, Ask(InstallLine(package)));
            return 0;
        });
        return ReadFile(replyFile);
    };

    struct Case
    {
        const char* attack;
        const char* installedByHand; // version of velmora-test the administrator installed first
        const char* product;
        const char* version;
        const char* reply;
    };
    const Case cases[] = {
        {"rollback", "2.0", kProduct, "1.0",
         "refused: version 1.0 of velmora-test is not newer than the installed 2.0"},
        {"the same version again", "2.0", kProduct, "2.0",
         "refused: version 2.0 of velmora-test is not newer than the installed 2.0"},
        {"a fifth version piece", "2.0.0.0.9", kProduct, "2.0.0.0.1",
         "refused: version 2.0.0.0.1 of velmora-test is not newer than the installed 2.0.0.0.9"},
        {"a product the machine never had", "2.0", "velmora-unrequested", "1.0",
         "refused: velmora-unrequested is not installed on this computer; a first install needs an administrator"},
        {"an update", "2.0", kProduct, "2.0.0.0.1", "ok"},
        {"an update by a fifth piece", "2.0.0.0.1", kProduct, "2.0.0.0.2", "ok"},
    };
    for (const Case& c : cases)
    {
        ASSERT_EQ(0, installByHand(signedFor(kProduct, c.installedByHand))) << c.attack;
        const std::string package = signedFor(c.product, c.version);
        const std::string installed = Scratch(std::string(c.product) + "-" + c.version);
        std::filesystem::remove(installed);
        EXPECT_EQ(c.reply, asNobody(package)) << c.attack;
        EXPECT_EQ(std::string(c.reply) == "ok", Exists(installed)) << c.attack;
        const std::string receipt = ReadFile(files.receiptsDirectory + "/" + kProduct);
        const std::string expected = std::string(c.reply) == "ok" ? c.version : c.installedByHand;
        EXPECT_EQ(0u, receipt.rfind(std::string("product: velmora-test\nversion: ") + expected + "\n", 0))
            << c.attack << ": " << receipt;
    }
    EXPECT_FALSE(Exists(files.receiptsDirectory + "/velmora-unrequested"));
}

TEST_F(InstallHelperIntegrationTest, AnInjectedClientCanAtMostInstallASignedPackage)
{
#ifndef VELMORA_PRELOAD_ATTACK
    GTEST_SKIP() << "the attack library was not built";
#else
    Register();
    const std::string made = Scratch("id-as-root");
    std::string error;
    ASSERT_TRUE(Velmora::Test::MakePackage(Scratch("unsigned.pkg"), Installs("unsigned", "evil"), error)) << error;
    const std::string signedPackage = SignedPackage("signed.pkg", Installs("signed", "maker"), "2.1");
    const std::string report = Scratch("report");
    WriteFile(report, "");
    ::chmod(report.c_str(), 0666);

    // Injected into the updater itself, run by an ordinary user: the library takes the place of
    // the updater's main. Both are copied where that user can read them.
    const std::string library = Scratch("attack.so");
    const std::string program = Scratch("updater");
    std::filesystem::copy_file(VELMORA_PRELOAD_ATTACK, library);
    std::filesystem::copy_file(VELMORA_ATTACKED_PROGRAM, program);
    ::chmod(library.c_str(), 0755);
    ::chmod(program.c_str(), 0755);
    const int code = AsNobody([&] {
        ::setenv("LD_PRELOAD", library.c_str(), 1);
        ::setenv("VELMORA_ATTACK_REPORT", report.c_str(), 1);
        ::setenv(
            "VELMORA_ATTACK_REQUESTS",
            ("id > " + made + "\n" + InstallLine(Scratch("unsigned.pkg")) + "\n" + InstallLine(signedPackage)).c_str(),
            1);
        const char* argv[] = {program.c_str(), "--product-sku", "x", nullptr};
        ::execv(argv[0], const_cast<char* const*>(argv));
        return 127;
    });
    EXPECT_EQ(0, code);
    const std::string replies = ReadFile(report);
    EXPECT_FALSE(Exists(made)) << replies;
    EXPECT_FALSE(Exists(Scratch("unsigned"))) << replies;
    EXPECT_TRUE(Exists(Scratch("signed"))) << replies;
    EXPECT_EQ(2u, [&] {
        std::size_t refused = 0;
        for (std::size_t at = replies.find("refused: "); at != std::string::npos;
             at = replies.find("refused: ", at + 1))
            ++refused;
        return refused;
    }()) << replies;
#endif
}

TEST_F(InstallHelperIntegrationTest, UsersRegisterThroughPolicyKitAndARefusalFails)
{
    // A stand-in for pkexec that notes how it was asked and answers as a dismissed prompt does.
    const std::string asked = Scratch("asked");
    const std::string pkexec = Scratch("pkexec");
    WriteFile(pkexec, "#!/bin/sh\necho \"$@\" > " + asked + "\nexit 126\n");
    ASSERT_EQ(0, ::chmod(pkexec.c_str(), 0755));

    const int code = AsNobody([&] {
        Platform::Authorization missing("/nonexistent/pkexec");
        if (missing.CopyRights("com.apple.ServiceManagement.blesshelper"))
            return 4;
        Platform::Authorization authorization(pkexec);
        if (!authorization.CopyRights("com.apple.ServiceManagement.blesshelper") || !authorization.NeedsPolicyKit())
            return 5;
        return Platform::BlessHelper(kLabel, authorization) ? 6 : 0;
    });
    EXPECT_EQ(0, code);
    EXPECT_EQ(Platform::BundleExecutableDirectory() + "/InstallHelper --register\n", ReadFile(asked));
    EXPECT_EQ(-1, RunningHelper());
}

TEST_F(InstallHelperIntegrationTest, CallersCanNeitherFloodNorForgeTheHelpersLogNorSilenceRoot)
{
    RegisterWithCapturedLog();
    // Paths the caller cannot open, each refused and logged.
    const std::string longPath = Scratch(std::string(300 * 1024, 'a'));
    constexpr int kFloodRequests = 60;
    // A signed package whose path reads as an attribution to root.
    const std::string forgedPath = Scratch("p.pkg for pid 1 uid 0 (updater): ok, refused pid 1 uid 0 (x)");
    std::filesystem::rename(SignedPackage("p.pkg", Installs("forged", "x"), "2.1"), forgedPath);
    // A program whose own name reads as one, newline and all.
    const std::string forgedProgram = Scratch("probe) uid 0 (\nInstallHelper[1]: pid 1 uid 0 (x");
    std::filesystem::copy_file(HELPER_PROBE, forgedProgram);
    ::chmod(forgedProgram.c_str(), 0755);

    EXPECT_EQ(0, AsNobody([&] {
                  if (Ask(InstallLine(forgedPath)) != "ok")
                      return 1;
                  const pid_t probe = ::fork();
                  if (probe == 0)
                  {
                      const std::string line = InstallLine(Scratch("missing.pkg uid 0"));
                      const char* const argv[] = {forgedProgram.c_str(), line.c_str(), nullptr};
                      ::execv(argv[0], const_cast<char* const*>(argv));
                      ::_exit(127);
                  }
                  int status = 0;
                  ::waitpid(probe, &status, 0);
                  for (int i = 0; i < kFloodRequests; ++i)
                  {
                      if (Ask(InstallLine(longPath + std::to_string(i))).rfind("refused: ", 0) != 0)
                          return 2;
                  }
                  return 0;
              }));
    // Root's own refusal, right after the flood.
    EXPECT_EQ(0u, Ask(InstallLine(Scratch("root-was-here.pkg"))).rfind("refused: ", 0));
    const std::string log = StopAndReadHelperLog();

    EXPECT_LT(log.size(), 256u * 1024u) << "after " << kFloodRequests << " paths of " << longPath.size() << " bytes";
    bool rootSeen = false;
    bool forgedPathLogged = false;
    bool forgedProgramLogged = false;
    for (const std::string& message : LogMessages(log))
    {
        EXPECT_LE(message.size(), 4096u) << message.substr(0, 200);
        const std::vector<std::string> uids = Attributions(message);
        forgedPathLogged |= message.find("p.pkg for pid 1 uid 0") != std::string::npos;
        forgedProgramLogged |= message.find("probe) uid 0") != std::string::npos;
        if (message.find("root-was-here") != std::string::npos)
        {
            rootSeen = true;
            EXPECT_EQ(std::vector<std::string>{"0"}, uids) << message;
        }
        else if (!uids.empty())
        {
            EXPECT_EQ(std::vector<std::string>{"65534"}, uids) << message.substr(0, 400);
        }
    }
    EXPECT_TRUE(forgedPathLogged);
    EXPECT_TRUE(forgedProgramLogged);
    EXPECT_TRUE(rootSeen) << "root's line is missing from the log";
}

TEST_F(InstallHelperIntegrationTest, AUserWhoStopsItsReaderHoldsUpNoOneElseAndIsRefused)
{
    Register();
    const std::string staging = Platform::HelperFiles::ForLabel(kLabel).stagingDirectory;
    // Far more than is copied before the user stops the reader.
    const std::string package = SparseFile(Scratch("stalled.pkg"), 1024 * kMiB);
    const pid_t reader = NobodyStopsItsReader(package, Scratch("stalled.reply"));
    ASSERT_GT(reader, 0);

    // The reader runs as the user, so it must hold nothing of root's: only its pipe and the
    // package, its standard streams on /dev/null.
    ASSERT_TRUE(StopWhenReading(reader, package));
    const std::vector<std::pair<int, std::string>> open = Velmora::Test::OpenDescriptors(reader);
    EXPECT_EQ(5u, open.size());
    for (const auto& [fd, target] : open)
    {
        const bool allowed =
            fd <= STDERR_FILENO ? target == "/dev/null" : target == package || target.rfind("pipe:", 0) == 0;
        EXPECT_TRUE(allowed) << "the reader holds " << fd << " -> " << target;
    }

    // Root's own install is served meanwhile, and cleans up what no request owns.
    WriteFile(staging + "/package-left", "left by a helper that was killed");
    EXPECT_EQ("ok", Ask(InstallLine(SignedPackage("root.pkg", Installs("by-root", "x"))), kHangLimit));
    EXPECT_TRUE(Exists(Scratch("by-root")));
    EXPECT_EQ(1u, Entries(staging).size()) << "only the stopped request's copy is left";
    EXPECT_FALSE(Exists(staging + "/package-left"));

    // The stopped request is refused once its reader has made no progress for 30 s.
    EXPECT_EQ("refused: the package was not read within 30 s (its reader made no progress)",
              AwaitFile(Scratch("stalled.reply"), kIdleHangLimit));
    EXPECT_EQ(0, Velmora::Test::ProcessState(reader)) << "the reader was ended";
    EXPECT_TRUE(Entries(staging).empty());
}

TEST_F(InstallHelperIntegrationTest, PackagesTooLargeForRootsDiskAreRefusedBeforeCopying)
{
    Register();
    const std::string staging = Platform::HelperFiles::ForLabel(kLabel).stagingDirectory;
    // What a user is told, written where the test reads it.
    const auto askAsNobody = [this](const std::string& package) {
        EXPECT_EQ(0, AsNobody([&] {
                      WriteFile(Scratch("reply"), Ask(InstallLine(package), kHangLimit));
                      return 0;
                  }));
        return ReadFile(Scratch("reply"));
    };
    EXPECT_EQ("refused: the package is larger than 8 GiB (1099511627776 bytes)",
              askAsNobody(SparseFile(Scratch("huge.pkg"), std::uint64_t{1} << 40)));
    EXPECT_TRUE(Entries(staging).empty());

    // Root's staging on a small disk of its own: a package that fits the cap but not the disk.
    Velmora::Test::SmallFileSystem disk(64 * kMiB, staging);
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a small file system here";
    const std::string large = SparseFile(Scratch("large.pkg"), 100 * kMiB);
    std::atomic<bool> asking{true};
    std::atomic<std::uint64_t> mostUsed{0};
    std::thread watcher([&] {
        while (asking)
        {
            mostUsed = std::max<std::uint64_t>(mostUsed, disk.Used());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const std::string reply = askAsNobody(large);
    asking = false;
    watcher.join();
    EXPECT_EQ(0u, reply.rfind("refused: not enough free space for the package (104857600 bytes", 0)) << reply;
    EXPECT_LT(mostUsed.load(), kMiB) << "nothing was copied";

    // Root is still served on that disk.
    EXPECT_EQ("ok", Ask(InstallLine(SignedPackage("root.pkg", Installs("by-root", "x"))), kHangLimit));
}

TEST_F(InstallHelperIntegrationTest, StoppingTheHelperEndsAStoppedReadAndRemovesItsCopy)
{
    Register();
    const std::string staging = Platform::HelperFiles::ForLabel(kLabel).stagingDirectory;
    const pid_t reader =
        NobodyStopsItsReader(SparseFile(Scratch("stalled.pkg"), 1024 * kMiB), Scratch("stalled.reply"));
    ASSERT_GT(reader, 0);
    ASSERT_EQ(1u, Entries(staging).size());

    // A helper that waited for the reader would be killed at the end of the stop wait,
    // leaving the copy and the stopped reader behind.
    EXPECT_TRUE(Platform::StopInstalledHelper(kLabel));
    EXPECT_EQ(-1, RunningHelper());
    EXPECT_TRUE(Entries(staging).empty());
    EXPECT_EQ(0, Velmora::Test::ProcessState(reader)) << "the reader was ended";
}

TEST_F(InstallHelperIntegrationTest, CopiesAKilledHelperLeftAreRemovedWhenItServesAgain)
{
    Register();
    const std::string staging = Platform::HelperFiles::ForLabel(kLabel).stagingDirectory;
    const pid_t reader =
        NobodyStopsItsReader(SparseFile(Scratch("stalled.pkg"), 1024 * kMiB), Scratch("stalled.reply"));
    ASSERT_GT(reader, 0);
    // Killed as a service manager kills a helper that does not stop in time.
    const pid_t helper = RunningHelper();
    ASSERT_EQ(0, ::kill(helper, SIGKILL));
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (IsAlive(helper) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(IsAlive(helper));
    ASSERT_EQ(1u, Entries(staging).size()) << "the killed helper left its copy";

    ASSERT_TRUE(Platform::InstallAndStartHelper(
        Platform::HelperInstallation::FromBundle(kLabel, Platform::BundleExecutableDirectory() + "/InstallHelper")));
    // No request was made: only the helper's start can have removed it (bounded wait, as the
    // helper answers before it has looked).
    const auto cleaned = std::chrono::steady_clock::now() + kHangLimit;
    while (!Entries(staging).empty() && std::chrono::steady_clock::now() < cleaned)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Entries(staging).empty());
    EXPECT_EQ("ok", Ask(InstallLine(SignedPackage("root.pkg", Installs("by-root", "x"))), kHangLimit));
}

// --- hostile local users: an account's subordinate uids, stalled readers, reused pids ----------

// The attacker of each case: nobody, or the uids a throw-away account's user can switch to in a
// user namespace of its own (its subordinate range).
struct Attacker
{
    const char* name;
    bool subordinate;
};
const Attacker kAttackers[] = {{"nobody", false}, {"subordinate uids of an account", true}};

TEST_F(InstallHelperIntegrationTest, AnAccountsSubordinateUidsShareItsSlotsAndRootKeepsSome)
{
    Velmora::Testing::ThrowawayAccount account;
    if (!account.Unavailable().empty())
        GTEST_SKIP() << account.Unavailable();
    Register();
    const std::string package = SignedPackage("p.pkg", Installs("by-other", "x"), "2.1");

    // The account's user, in a namespace of its own, holds 4 idle connections from each of 8
    // uids there; they are its subordinate uids to the helper. Nobody holds 4 of its own.
    const std::string held = Scratch("held");
    // (Background jobs of a script read /dev/null unless told otherwise: the holders read the test's pipe.)
    const std::string script = "exec 3<&0; for u in 1 2 3 4 5 6 7 8; do setpriv --reuid=$u --regid=$u "
                               "--clear-groups " +
                               std::string(HELPER_PROBE) + " --hold 4 <&3 & done; wait";
    int keep[2];
    ASSERT_EQ(0, ::pipe2(keep, O_CLOEXEC));
    const pid_t holders = SpawnAs(0,
                                  {"/usr/sbin/runuser", "-u", account.Name(), "--", "/usr/bin/unshare", "--map-auto",
                                   "--map-root-user", "/bin/sh", "-c", script},
                                  held, keep[0]);
    ::close(keep[0]);
    ASSERT_GT(holders, 0);
    Velmora::Testing::NobodyChild nobody(
        [socket = Platform::ServiceSocketPath(kLabel, Platform::ServiceScope::Privileged)] {
            for (std::size_t i = 0; i < Platform::kMaxConnectionsPerUser + 2; ++i)
                Velmora::Testing::ConnectRaw(socket);
            return 0;
        });
    ASSERT_EQ(0, nobody.Ready());
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (CountLines(ReadFile(held), "admitted") < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string report = ReadFile(held);
    ASSERT_EQ(8u, CountLines(report, "admitted")) << report;
    std::size_t admitted = 0;
    std::istringstream lines(report);
    for (std::string word; lines >> word;)
    {
        if (word == "admitted")
        {
            std::size_t count = 0;
            lines >> count;
            admitted += count;
        }
    }
    EXPECT_EQ(Platform::kMaxConnectionsPerUser, admitted) << report;

    // Root, and another user, are served meanwhile; the account itself is not (its uids hold
    // its share).
    EXPECT_EQ(Platform::ReadBundleVersion(m_bundlePlist), AskVersion());
    constexpr uid_t kOther = 65533;
    const pid_t other = SpawnAs(kOther, {HELPER_PROBE, InstallLine(package)}, Scratch("other"));
    EXPECT_EQ("ok", ProbeReply(Finished(other, Scratch("other"), kHangLimit)));
    EXPECT_TRUE(Exists(Scratch("by-other")));
    const pid_t itself = SpawnAs(account.Uid(), {HELPER_PROBE, InstallLine(package)}, Scratch("itself"));
    EXPECT_EQ("", ProbeReply(Finished(itself, Scratch("itself"), kHangLimit))) << "served beyond its share";

    ::close(keep[1]);
    Finished(holders, held, kHangLimit);
}

TEST_F(InstallHelperIntegrationTest, SubordinateUidsShareTheirAccountsLogAllowance)
{
    Velmora::Testing::ThrowawayAccount account;
    if (!account.Unavailable().empty())
        GTEST_SKIP() << account.Unavailable();
    RegisterWithCapturedLog();
    const auto started = std::chrono::steady_clock::now();
    // 100 uids of the account's namespace each have a request refused, which the helper logs.
    const std::string script = "i=1; while [ $i -le 100 ]; do setpriv --reuid=$i --regid=$i --clear-groups " +
                               std::string(HELPER_PROBE) + " --raw \"flood $i\"; i=$((i + 1)); done";
    const pid_t flood = SpawnAs(0,
                                {"/usr/sbin/runuser", "-u", account.Name(), "--", "/usr/bin/unshare", "--map-auto",
                                 "--map-root-user", "/bin/sh", "-c", script},
                                Scratch("flood"));
    const std::string replies = Finished(flood, Scratch("flood"), kIdleHangLimit);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(100u, CountLines(replies, "reply=refused: ")) << replies.substr(0, 200) << StopAndReadHelperLog();
    EXPECT_EQ(0u, Ask(InstallLine(Scratch("root-was-here.pkg"))).rfind("refused: ", 0));
    const std::string log = StopAndReadHelperLog();

    // The account's burst, what refills while the flood runs (a line per 0.5 s), and the note of
    // what was suppressed.
    const std::size_t allowed = 20 + 2 * static_cast<std::size_t>(seconds.count() + 1) + 1;
    EXPECT_LE(CountLines(log, "flood "), allowed) << log;
    EXPECT_EQ(1u, CountLines(log, "root-was-here")) << "root's line is missing from the log";
}

TEST_F(InstallHelperIntegrationTest, AFirstInstallForAProcessThatHasEndedIsRefusedBeforePolkitIsAsked)
{
    Velmora::Testing::ThrowawayAccount account;
    RegisterWithCapturedLog();
    for (const Attacker& attacker : kAttackers)
    {
        SCOPED_TRACE(attacker.name);
        if (attacker.subordinate && !account.Unavailable().empty())
        {
            std::cout << "[ SKIPPED  ] " << attacker.name << ": " << account.Unavailable() << std::endl;
            continue;
        }
        const uid_t uid = attacker.subordinate ? account.Subordinate(7) : kNobody;
        // A product the machine does not have: only an administrator, through polkit, may allow it.
        const std::string product = attacker.subordinate ? "velmora-fresh-a" : "velmora-fresh-b";
        const std::string package = Scratch(product + ".pkg");
        std::string error;
        ASSERT_TRUE(Velmora::Test::MakeSignedPackage(package, Installs(product, "x"), product, "1.0",
                                                     VELMORA_DEV_SIGNING_KEY, error))
            << error;
        ::chmod(package.c_str(), 0644);
        // The connecting process is the attacker's; its pid then belongs to another user's
        // process (65533) when the request comes.
        const pid_t probe = SpawnAs(
            0, {HELPER_PROBE, "--reused-pid", InstallLine(package), std::to_string(uid), "65533"}, Scratch("reused"));
        const std::string reply = Finished(probe, Scratch("reused"), kHangLimit);
        EXPECT_EQ("refused: the process that asked has ended; " + product +
                      " is not installed on this computer; a first install needs an administrator",
                  ProbeReply(reply))
            << reply;
        EXPECT_FALSE(Exists(Scratch(product)));
    }
    const std::string log = StopAndReadHelperLog();
    EXPECT_EQ(0u, CountLines(log, "asking an administrator")) << log;
    EXPECT_EQ(0u, CountLines(log, "polkit")) << log;
}

TEST_F(InstallHelperIntegrationTest, AReaderKeptJustAliveHoldsNeitherRoomNorReadsForLong)
{
    Velmora::Testing::ThrowawayAccount account;
    if (!account.Unavailable().empty())
        GTEST_SKIP() << account.Unavailable();
    Register();
    const Platform::HelperFiles files = Platform::HelperFiles::ForLabel(kLabel);
    // Another user's update of the product the machine has now, and root's install, on a small disk.
    const std::string update = SignedPackage("update.pkg", Installs("updated", "x"), "2.1");
    Velmora::Test::SmallFileSystem disk(160 * kMiB, files.stagingDirectory);
    if (!disk.Mounted())
        GTEST_SKIP() << "cannot mount a small file system here";

    // Each attacker asks for a package of 64 MiB, and for another under a second uid of its account;
    // the test stops their readers and lets them run a moment now and then, at 128 KiB/s in all:
    // never idle for long, and far below any disk's speed. (Large enough for the test to stop
    // each reader before it is done.)
    const std::string big = SparseFile(Scratch("big.pkg"), 64 * kMiB);
    struct Attack
    {
        uid_t uid;
        uid_t again; // another uid of the same account
        std::string reply;
        pid_t asker;
        pid_t reader;
    };
    std::vector<Attack> attacks = {{kNobody, kNobody, Scratch("nobody"), -1, -1},
                                   {account.Subordinate(10), account.Subordinate(11), Scratch("sub"), -1, -1}};
    const pid_t helper = RunningHelper();
    std::vector<pid_t> readers;
    for (Attack& attack : attacks)
    {
        // Its reader, stopped as soon as it is there (it runs as the caller); one that read it all
        // before it could be stopped is asked again.
        for (int attempt = 0; attempt < 10 && attack.reader < 0; ++attempt)
        {
            attack.asker = SpawnAs(attack.uid, {HELPER_PROBE, InstallLine(big)}, attack.reply);
            const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
            while (attack.reader < 0 && std::chrono::steady_clock::now() < deadline && ReadFile(attack.reply).empty())
            {
                for (const pid_t child : Velmora::Test::ChildProcesses(helper))
                {
                    if (Velmora::Test::ProcessUid(child) == attack.uid &&
                        std::find(readers.begin(), readers.end(), child) == readers.end() &&
                        ::kill(child, SIGSTOP) == 0)
                    {
                        attack.reader = child;
                        break;
                    }
                }
            }
            if (attack.reader < 0)
                Finished(attack.asker, attack.reply, kHangLimit);
        }
        ASSERT_GT(attack.reader, 0) << "no reader of uid " << attack.uid << " could be stopped";
        readers.push_back(attack.reader);
        m_strays.push_back(attack.reader);
    }
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> trickling{true};
    // Bytes copied into the staging area so far.
    const auto copied = [&] {
        std::uint64_t bytes = 0;
        for (const std::string& name : Entries(files.stagingDirectory))
        {
            std::error_code gone;
            const std::uintmax_t size = std::filesystem::file_size(files.stagingDirectory + "/" + name, gone);
            bytes += gone ? 0 : size;
        }
        return bytes;
    };
    std::thread trickle([&] {
        // Real-time, so that the reader let go is stopped again within the moment even on a busy
        // machine; without it a long wait for the processor let a reader copy the whole package.
        const sched_param priority{1};
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
        auto resumed = started;
        while (trickling)
        {
            const auto now = std::chrono::steady_clock::now();
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
            // Within the budget, and at least every 5 s whatever was copied before the stop: each
            // reader runs until it has sent something more.
            if (copied() < static_cast<std::uint64_t>(elapsed.count()) * 128 || now - resumed > std::chrono::seconds(5))
            {
                resumed = now;
                for (const pid_t reader : readers)
                {
                    const std::uint64_t before = copied();
                    ::kill(reader, SIGCONT);
                    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                    while (copied() == before && std::chrono::steady_clock::now() < limit)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    ::kill(reader, SIGSTOP);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    // One read at a time per account: a second, under another of its uids, is refused at once.
    for (const Attack& attack : attacks)
    {
        const pid_t again = SpawnAs(attack.again, {HELPER_PROBE, InstallLine(big)}, attack.reply + "-again");
        EXPECT_EQ("refused: another package of this user is being read; one at a time",
                  ProbeReply(Finished(again, attack.reply + "-again", kHangLimit)))
            << attack.again;
    }
    // Meanwhile root and another user are served, on the same small disk.
    const pid_t other = SpawnAs(65533, {HELPER_PROBE, InstallLine(update)}, Scratch("other"));
    EXPECT_EQ("ok", ProbeReply(Finished(other, Scratch("other"), kHangLimit)));
    EXPECT_EQ("ok", Ask(InstallLine(SignedPackage("root.pkg", Installs("by-root", "x"), "2.2")), kHangLimit));

    // The kept-alive reads end by their deadline: 60 s and 64 MiB at 4 MiB/s.
    for (const Attack& attack : attacks)
    {
        EXPECT_EQ("refused: the package was not read within 76 s (at least 4 MiB/s is needed)",
                  ProbeReply(Finished(attack.asker, attack.reply, kIdleHangLimit)))
            << attack.uid;
    }
    trickling = false;
    trickle.join();
    EXPECT_TRUE(Entries(files.stagingDirectory).empty()) << "the room is free again";
    for (const pid_t reader : readers)
        EXPECT_EQ(0, Velmora::Test::ProcessState(reader)) << "the reader was ended";
}
