/*
 * Checks the systemd service and socket units that run the install helper: their text, the files
 * they are written to and the systemctl steps that put them in force. The text tests split a unit
 * into lines and look for exact ones. The install tests write to a temporary directory and pass
 * the path of a shell script in place of systemctl; it records its arguments and environment and
 * can fail one chosen subcommand. Refused names must leave neither a file nor a systemctl call
 * behind.
 */
#include "ChannelTestSupport.h"
#include "LogCapture.h"
#include "ScopedEnvironment.h"
#include "SystemdService.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <sstream>

using namespace Velmora::Platform;
using Velmora::Test::ReadFile;
using Velmora::Test::TemporaryDirectory;
using Velmora::Test::WriteFile;

namespace
{

const char* const kLabel = "com.Velmora.InstallHelper";
const char* const kExecutable = "/usr/local/lib/velmora/PrivilegedHelperTools/com.Velmora.InstallHelper";
const char* const kSocket = "/run/velmora/com.Velmora.InstallHelper.sock";

// A set drops order and repeats, so a count of 1 in the tests means that the line is there as a
// whole, not that it occurs once or in the right section.
std::set<std::string> Lines(const std::string& text)
{
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.insert(line);
    return lines;
}

bool HasLineStartingWith(const std::string& text, const std::string& prefix)
{
    for (const std::string& line : Lines(text))
    {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

// Gives 0 when stat fails, which no expected mode equals, so a missing file fails the comparison.
// The mask removes the file type and keeps the set-id and sticky bits.
mode_t ModeOf(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Stands in for systemctl: records each command line and fails the one named FAILING.
class FakeSystemctl
{
public:
    // The default "none" is no subcommand the tests expect, so that script succeeds for each of
    // them.
    explicit FakeSystemctl(const std::string& failing = "none")
    {
        // The / operators bind before +, so each names a file in the directory, and the single
        // quotes keep the shell from splitting its path. Both records are appended to, so calls
        // stay in order, and a call is written down before the script decides to fail. Only the
        // first argument is compared: "enable" matches "enable --now X.socket".
        WriteFile(m_directory / "systemctl", "#!/bin/sh\n"
                                             "echo \"$*\" >> '" +
                                                 m_directory / "calls" +
                                                 "'\n"
                                                 "env >> '" +
                                                 m_directory / "environment" +
                                                 "'\n"
                                                 "[ \"$1\" = '" +
                                                 failing +
                                                 "' ] && exit 1\n"
                                                 "exit 0\n");
        ::chmod((m_directory / "systemctl").c_str(), 0755);
    }
    std::string Path() const { return m_directory / "systemctl"; }
    // A script that never ran has left no calls file; the tests rely on that reading as an empty
    // list.
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> calls;
        std::istringstream in(ReadFile(m_directory / "calls"));
        for (std::string line; std::getline(in, line);)
            calls.push_back(line);
        return calls;
    }
    std::string Environment() const { return ReadFile(m_directory / "environment"); }

private:
    TemporaryDirectory m_directory;
};

} // namespace

TEST(SystemdServiceTest, SystemdIsRunningWhenItsRuntimeDirectoryExists)
{
    TemporaryDirectory runtime;
    ASSERT_EQ(0, ::mkdir((runtime / "system").c_str(), 0755));
    ASSERT_TRUE(WriteFile(runtime / "file", ""));
    EXPECT_TRUE(SystemdIsRunning(runtime / "system"));
    EXPECT_FALSE(SystemdIsRunning(runtime / "missing"));
    // Mere existence is not enough: a plain file at that path does not count as a running systemd.
    EXPECT_FALSE(SystemdIsRunning(runtime / "file"));
}

TEST(SystemdServiceTest, ServiceRunsTheHelperInTheForegroundForItsSocket)
{
    const std::string text = ServiceUnitText(kLabel, kExecutable);
    const std::set<std::string> lines = Lines(text);
    // In systemd, Requires= pulls the socket unit in but sets no order, so After= is expected
    // beside it.
    for (const std::string& expected :
         {std::string("[Unit]"), std::string("[Service]"), "Requires=" + std::string(kLabel) + ".socket",
          "After=" + std::string(kLabel) + ".socket", "ExecStart=" + std::string(kExecutable) + " --serve"})
        EXPECT_EQ(1u, lines.count(expected)) << expected << " missing in\n" << text;
    EXPECT_TRUE(HasLineStartingWith(text, "Description=Velmora Updater's install helper")) << text;
    // With Type=forking systemd waits for the first process to exit, which a helper serving in the
    // foreground does not do, and a PID file belongs to that same scheme.
    EXPECT_FALSE(HasLineStartingWith(text, "Type=forking")) << text;
    EXPECT_FALSE(HasLineStartingWith(text, "PIDFile=")) << text;
}

TEST(SystemdServiceTest, ServiceIsBoundedInDescriptorsTasksAndStopTime)
{
    const std::string text = ServiceUnitText(kLabel, kExecutable);
    const std::set<std::string> lines = Lines(text);
    // The values come from the constants, so changing a limit needs no change here.
    for (const std::string& expected :
         {"LimitNOFILE=" + std::to_string(kServiceOpenFilesLimit), "TasksMax=" + std::to_string(kServiceTasksLimit),
          "TimeoutStopSec=" + std::to_string(kServiceStopTimeoutSeconds)})
        EXPECT_EQ(1u, lines.count(expected)) << expected << " missing in\n" << text;
}

TEST(SystemdServiceTest, ExecStartKeepsTheExecutableOneLiteralWord)
{
    struct Case
    {
        const char* executable;
        const char* line;
    };
    // A blank would split the path and is quoted, as is the semicolon. A percent sign starts a
    // specifier in unit files, so "100%" is written "100%%". The dollar sign stays single because
    // systemd does not expand variables in the program's path.
    const Case cases[] = {
        {"/opt/velmora/InstallHelper", "ExecStart=/opt/velmora/InstallHelper --serve"},
        {"/opt/My Tools/InstallHelper", "ExecStart=\"/opt/My Tools/InstallHelper\" --serve"},
        {"/opt/100%/InstallHelper", "ExecStart=/opt/100%%/InstallHelper --serve"},
        {"/opt/$HOME/InstallHelper", "ExecStart=/opt/$HOME/InstallHelper --serve"},
        {"/opt/a;b/InstallHelper", "ExecStart=\"/opt/a;b/InstallHelper\" --serve"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(1u, Lines(ServiceUnitText(kLabel, c.executable)).count(c.line)) << c.executable;
}

TEST(SystemdServiceTest, SocketListensForEveryLocalUserAndStartsAtBoot)
{
    const std::string text = SocketUnitText(kLabel, kSocket);
    const std::set<std::string> lines = Lines(text);
    // Connecting to a Unix socket takes write permission on it, so 0666 is what admits each local
    // user. The [Install] section with WantedBy= is what "systemctl enable" acts on; without it
    // the socket would not come up at boot.
    for (const std::string& expected :
         {"ListenStream=" + std::string(kSocket), std::string("SocketMode=0666"), std::string("DirectoryMode=0755"),
          std::string("[Install]"), std::string("WantedBy=sockets.target")})
        EXPECT_EQ(1u, lines.count(expected)) << expected << " missing in\n" << text;
    EXPECT_EQ(1u, Lines(SocketUnitText(kLabel, "/run/50%/x.sock")).count("ListenStream=/run/50%%/x.sock"));
}

TEST(SystemdServiceTest, UnusableNamesGiveNoUnits)
{
    struct Case
    {
        const char* name;
        std::string label;
        std::string executable;
        std::string socket;
    };
    // Each case spoils one argument and leaves the others usable, so a refusal can be put down to
    // that one. A line break would let a path add a directive of its own, and "@" marks a template
    // instance in unit names.
    const Case cases[] = {
        {"empty label", "", kExecutable, kSocket},
        {"label with a slash", "../evil", kExecutable, kSocket},
        {"label with a blank", "com.Velmora.Install Helper", kExecutable, kSocket},
        {"template label", "com.Velmora@x", kExecutable, kSocket},
        {"relative executable", kLabel, "InstallHelper", kSocket},
        {"executable smuggling a line", kLabel, "/bin/true\nExecStartPre=/bin/evil", kSocket},
        {"executable with a quote", kLabel, "/opt/a\"b/InstallHelper", kSocket},
        {"executable with a backslash", kLabel, "/opt/a\\b/InstallHelper", kSocket},
        {"relative socket", kLabel, kExecutable, "helper.sock"},
        {"socket smuggling a line", kLabel, kExecutable, "/run/x.sock\nListenStream=/tmp/y"},
    };
    TemporaryDirectory units;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Only one of the two texts depends on the spoiled path, so one empty text is enough here.
        // A bad label concerns both.
        EXPECT_TRUE(ServiceUnitText(c.label, c.executable).empty() || SocketUnitText(c.label, c.socket).empty());
        EXPECT_FALSE(WriteSystemdUnits(c.label, c.executable, c.socket, units.Path()));
        FakeSystemctl systemctl;
        EXPECT_FALSE(InstallSystemdUnits(c.label, c.executable, c.socket, units.Path(), systemctl.Path()));
        EXPECT_TRUE(systemctl.Calls().empty());
    }
    // The usable half must not be written either: with a relative executable the socket unit would
    // be fine, yet no .socket file may appear. So both texts have to be settled before the first
    // write.
    EXPECT_EQ(0u, Velmora::Testing::CountEntries(units.Path().c_str()));
}

TEST(SystemdServiceTest, UnitsAreWrittenWholeWithMode0644)
{
    TemporaryDirectory units;
    // A restrictive umask shows that 0644 is set on purpose and not left to the caller's mask.
    const mode_t savedMask = ::umask(077);
    // The first write leaves units for another executable, so the second has to replace existing
    // files.
    ASSERT_TRUE(WriteSystemdUnits(kLabel, "/opt/old/InstallHelper", kSocket, units.Path()));
    ASSERT_TRUE(WriteSystemdUnits(kLabel, kExecutable, kSocket, units.Path()));
    ::umask(savedMask);

    const std::string service = units / (std::string(kLabel) + ".service");
    const std::string socket = units / (std::string(kLabel) + ".socket");
    EXPECT_EQ(ServiceUnitText(kLabel, kExecutable), ReadFile(service));
    EXPECT_EQ(SocketUnitText(kLabel, kSocket), ReadFile(socket));
    EXPECT_EQ(0644u, ModeOf(service));
    EXPECT_EQ(0644u, ModeOf(socket));
    EXPECT_EQ(2u, Velmora::Testing::CountEntries(units.Path().c_str())) << "no temporary files left";
}

TEST(SystemdServiceTest, InstallReloadsEnablesTheSocketAndStopsTheOldService)
{
    TemporaryDirectory units;
    FakeSystemctl systemctl;
    // This variable is set in the test's own process, and a child that simply inherited the
    // environment would show it in the script's record.
    Velmora::Test::ScopedEnvironment marker("VELMORA_CALLER_VARIABLE", "leaked");
    ASSERT_TRUE(InstallSystemdUnits(kLabel, kExecutable, kSocket, units.Path(), systemctl.Path()));
    // The order matters. Until daemon-reload systemd goes by the units it has already loaded, and
    // "enable --now" both links the socket for boot and starts it. Stopping the service last ends
    // a helper still running from the old executable, while the socket goes on listening and
    // starts the new one on the next connection.
    const std::vector<std::string> expected = {"daemon-reload", "enable --now " + std::string(kLabel) + ".socket",
                                               "stop " + std::string(kLabel) + ".service"};
    EXPECT_EQ(expected, systemctl.Calls());
    EXPECT_EQ(ServiceUnitText(kLabel, kExecutable), ReadFile(units / (std::string(kLabel) + ".service")));
    EXPECT_EQ(std::string::npos, systemctl.Environment().find("VELMORA_CALLER_VARIABLE"));
    // The child gets a fixed PATH, so the caller's cannot decide which programs it finds.
    EXPECT_NE(std::string::npos, systemctl.Environment().find("PATH=/usr/sbin:/usr/bin:/sbin:/bin"));
}

TEST(SystemdServiceTest, UnitsAPackageShipsAreFoundOnlyWhenTheyAreTheOnesRegistrationWouldWrite)
{
    struct Case
    {
        const char* name;
        std::string service; // "" leaves the file out
        std::string socket;
        bool found;
    };
    const std::string service = ServiceUnitText(kLabel, kExecutable);
    const std::string socket = SocketUnitText(kLabel, kSocket);
    // The files are compared in full. Even a trailing comment, which means nothing to systemd,
    // makes the service a different one, and one matching file without the other is not enough.
    const Case cases[] = {
        {"both, as registration writes them", service, socket, true},
        {"another executable", ServiceUnitText(kLabel, "/opt/InstallHelper"), socket, false},
        {"another socket", service, SocketUnitText(kLabel, "/run/other.sock"), false},
        {"a longer service", service + "# edited\n", socket, false},
        {"no socket", service, "", false},
        {"no service", "", socket, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TemporaryDirectory units;
        if (!c.service.empty())
            WriteFile(units / (std::string(kLabel) + ".service"), c.service);
        if (!c.socket.empty())
            WriteFile(units / (std::string(kLabel) + ".socket"), c.socket);
        EXPECT_EQ(c.found, HasSystemdUnits(kLabel, kExecutable, kSocket, units.Path()));
    }
}

TEST(SystemdServiceTest, StartingUnitsInPlaceRunsTheInstallSteps)
{
    FakeSystemctl systemctl;
    ASSERT_TRUE(StartSystemdUnits(kLabel, systemctl.Path()));
    const std::vector<std::string> expected = {"daemon-reload", "enable --now " + std::string(kLabel) + ".socket",
                                               "stop " + std::string(kLabel) + ".service"};
    EXPECT_EQ(expected, systemctl.Calls());
    EXPECT_FALSE(StartSystemdUnits("../evil", systemctl.Path()));
    // The script is the one used above, so the three earlier calls must still be the whole record.
    EXPECT_EQ(expected, systemctl.Calls()) << "no systemctl for a label that is no unit name";
}

TEST(SystemdServiceTest, FirstFailingSystemctlStepFailsTheInstall)
{
    struct Case
    {
        const char* failing;
        std::size_t calls;
        const char* logged;
    };
    // The failing step is recorded too, so the count is its position: when "enable" fails,
    // daemon-reload and enable make 2 and the stop is not tried.
    const Case cases[] = {
        {"daemon-reload", 1, "systemctl daemon-reload failed, exit status 1"},
        {"enable", 2, "systemctl enable --now com.Velmora.InstallHelper.socket failed, exit status 1"},
        {"stop", 3, "systemctl stop com.Velmora.InstallHelper.service failed, exit status 1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.failing);
        TemporaryDirectory units;
        FakeSystemctl systemctl(c.failing);
        Velmora::Test::LogCapture log("install debug\n");
        EXPECT_FALSE(InstallSystemdUnits(kLabel, kExecutable, kSocket, units.Path(), systemctl.Path()));
        EXPECT_EQ(c.calls, systemctl.Calls().size());
        EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }

    TemporaryDirectory units;
    Velmora::Test::LogCapture log("install debug\n");
    // A program that cannot be run is reported with status 127, as a shell does, and the first
    // step is the one named. An empty path gets a message of its own.
    EXPECT_FALSE(InstallSystemdUnits(kLabel, kExecutable, kSocket, units.Path(), units / "no-systemctl"));
    EXPECT_TRUE(log.Contains("systemctl daemon-reload failed, exit status 127")) << log.Text();
    EXPECT_FALSE(InstallSystemdUnits(kLabel, kExecutable, kSocket, units.Path(), ""));
    EXPECT_TRUE(log.Contains("systemctl not found")) << log.Text();
}

TEST(SystemdServiceTest, StopStopsOnlyTheService)
{
    FakeSystemctl systemctl;
    EXPECT_TRUE(StopSystemdService(kLabel, systemctl.Path()));
    // The socket is left alone, so a later connection can start the service again.
    EXPECT_EQ(std::vector<std::string>{"stop " + std::string(kLabel) + ".service"}, systemctl.Calls());

    FakeSystemctl failing("stop");
    EXPECT_FALSE(StopSystemdService(kLabel, failing.Path()));
    EXPECT_FALSE(StopSystemdService("../evil", systemctl.Path()));
}
