#pragma once

// Disk images, packages and private tool folders made at run time for the install tests.

#include "install/DiskImage.h"
#include "InstallTestHelpers.h"
#include "ScopedEnvironment.h"
#include "TestPackage.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace InstallTest
{

inline const std::string kBundleTools = VELMORA_BUNDLE_TOOLS_DIR;
// The product the test packages are sealed for, and the records of these tests update.
inline const std::string kTestProduct = "velmora-test";

// A package for the bundle's installer: payload/ holds the tree, scripts/ the optional
// postinstall. Made with tar and sealed for product, as a publisher would.
inline void MakePackage(const std::string& packagePath, const TemporaryDirectory& work,
                        const std::vector<std::pair<std::string, std::string>>& payload,
                        const std::string& postinstall = std::string(), const std::string& product = kTestProduct)
{
    const fs::path root = work.FsPath() / fs::unique_path("pkgroot-%%%%%%");
    fs::create_directories(root / "payload");
    for (const auto& [name, content] : payload)
        WriteFile((root / "payload" / name).string(), content);
    std::vector<std::string> arguments{"-czf", packagePath, "-C", root.string(), "payload"};
    if (!postinstall.empty())
    {
        WriteFile((root / "scripts" / "postinstall").string(), postinstall);
        arguments.push_back("scripts");
    }
    ASSERT_EQ(0, Velmora::UpdateManager::RunProgram("/bin/tar", arguments));
    // Signed as the maker would, so the helper installs it.
    std::string error;
    ASSERT_TRUE(Velmora::Test::SealPackage(packagePath, product, "1.0", VELMORA_DEV_SIGNING_KEY, error)) << error;
}

// An ISO 9660 image of folder, made with xorriso.
inline void MakeImage(const std::string& imagePath, const fs::path& folder)
{
    ASSERT_EQ(0, Velmora::UpdateManager::RunProgram(
                     "/usr/bin/xorriso", {"-as", "mkisofs", "-quiet", "-r", "-J", "-o", imagePath, folder.string()}));
}

// Attaches image at mountPoint with the disk-image tool through a shell that ends right
// after: the marker then names a process that is gone, as after a killed updater.
inline int AttachFromEndedProcess(const std::string& tool, const std::string& image, const std::string& mountPoint)
{
    // A command after the tool keeps the shell from replacing itself with it.
    return Velmora::UpdateManager::RunProgram(
        "/bin/sh", {"-c", "\"$0\" attach \"$1\" -mountpoint \"$2\"; exit $?", tool, image, mountPoint});
}

using Velmora::Test::ScopedEnvironment;

// A tool folder of the test's own: the bundle's tools, with some replaced by scripts.
class ToolFolder
{
public:
    ToolFolder()
    {
        for (const char* tool : {"hdiutil", "umount", "open", "installer"})
            fs::create_symlink(fs::path(kBundleTools) / tool, m_dir.FsPath() / tool);
    }

    void Replace(const std::string& tool, const std::string& script)
    {
        const fs::path path = m_dir.FsPath() / tool;
        fs::remove(path);
        WriteFile(path.string(), "#!/bin/sh\n" + script);
        fs::permissions(path, fs::owner_all | fs::group_read | fs::group_exe);
    }

    // An open tool that records its arguments, one a line, in the returned file.
    std::string RecordingOpen()
    {
        const std::string record = m_dir / "open.args";
        Replace("open", "printf '%s\\n' \"$@\" > '" + record + "'\n");
        return record;
    }

    std::string Path() const { return m_dir.Path(); }
    std::string operator/(const std::string& name) const { return m_dir / name; }

private:
    TemporaryDirectory m_dir;
};

} // namespace InstallTest
