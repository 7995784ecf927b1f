// Opening a package for the user: the bundle's open tool hands it to the desktop (xdg-open)
// and fails when there is none; a non-silent install reports what the tool reported.
#include "InstallFixtures.h"
#include "install/InstallThread.h"
#include "records/Installer.h"

#include <gtest/gtest.h>

using namespace InstallTest;
using namespace Velmora::UpdateManager;

namespace
{

struct OpenCase
{
    const char* label;
    const char* display;
    const char* waylandDisplay;
    // The xdg-open stand-in on PATH: its exit status, or -1 for none on PATH at all.
    int xdgOpenStatus;
    bool opened;
};

void PrintTo(const OpenCase& c, std::ostream* out)
{
    *out << c.label;
}

class OpenToolTest : public testing::TestWithParam<OpenCase>
{
protected:
    void TearDown() override { InstallThread::Kill(); }

    // PATH is the test's own folder, holding an xdg-open that records its arguments or none.
    std::string InstallXdgOpen(int status)
    {
        const std::string record = m_dir / "xdg-open.args";
        if (status >= 0)
        {
            WriteFile(m_bin / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + "'\nexit " + std::to_string(status) + "\n");
            fs::permissions(m_bin / "xdg-open", fs::owner_all);
        }
        return record;
    }

    TemporaryDirectory m_dir;
    TemporaryDirectory m_bin;
    ToolFolder m_tools;
    ScopedEnvironment m_toolDir{"VELMORA_TOOL_DIR", m_tools.Path()};
    ScopedEnvironment m_path{"PATH", m_bin.Path()};
    ScopedEnvironment m_display{"DISPLAY", GetParam().display};
    ScopedEnvironment m_wayland{"WAYLAND_DISPLAY", GetParam().waylandDisplay};
};

TEST_P(OpenToolTest, ToolSucceedsOnlyWhenTheDesktopTookThePackage)
{
    const OpenCase& c = GetParam();
    const std::string record = InstallXdgOpen(c.xdgOpenStatus);
    const std::string package = m_dir / "My Product.pkg";
    WriteFile(package, "package");

    EXPECT_EQ(c.opened ? 0 : 256, RunProgram(m_tools / "open", {"-W", package}));
    const bool desktop = *c.display != '\0' || *c.waylandDisplay != '\0';
    if (c.xdgOpenStatus >= 0 && desktop)
    {
        EXPECT_EQ(package + "\n", ReadFile(record));
    }
    else
    {
        EXPECT_FALSE(fs::exists(record)) << "xdg-open was called without a desktop";
    }
    EXPECT_EQ(256, RunProgram(m_tools / "open", {"-W", m_dir / "missing.pkg"}));
}

TEST_P(OpenToolTest, NonSilentInstallReportsWhetherThePackageWasOpened)
{
    const OpenCase& c = GetParam();
    const std::string record = InstallXdgOpen(c.xdgOpenStatus);
    const std::string package = m_dir / "Product.pkg";
    WriteFile(package, "package");

    Installer installer;
    installer.installerPath = package;
    installer.silent = false;
    installer.status = ProductStatus::InstallInProgress;
    LogCapture log;
    InstallAndWait(installer);
    log.Stop();

    EXPECT_EQ(c.opened ? ProductStatus::InstallComplete : ProductStatus::Error, installer.status.load());
    EXPECT_TRUE(log.Contains("Open installer " + package));
    EXPECT_EQ(!c.opened, log.Contains("Could not open " + package + " for the user (returned 256)"));
    EXPECT_EQ(!c.opened, log.Contains("Error during install of " + package));
    // What the tool said lands in the log, not on this program's output.
    if (c.xdgOpenStatus < 0 && *c.display != '\0')
    {
        EXPECT_TRUE(log.Contains("| open: open: cannot open " + package + ": xdg-open is not installed"));
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, OpenToolTest,
                         testing::Values(OpenCase{"x11", ":99", "", 0, true},
                                         OpenCase{"wayland", "", "wayland-0", 0, true},
                                         OpenCase{"noDesktopSession", "", "", 0, false},
                                         OpenCase{"noXdgOpen", ":99", "", -1, false},
                                         OpenCase{"xdgOpenFails", ":99", "", 4, false}),
                         [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.label); });

} // namespace
