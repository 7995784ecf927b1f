// The updater binary installing a zip over a product folder that is a file system of its own (a
// tmpfs or a bind mount the test makes in its own working folder; root only): the update goes
// through with modes, links and the user's files, a failure leaves every file as it was, a run
// killed mid-unpack is put right by the next one, and a refusal for space says what is needed.
#include "TreeSnapshot.h"
#include "UpdaterRunFixture.h"

#include "LockedFolder.h"
#include "SmallFileSystem.h"

#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

using Velmora::Test::Snapshot;
using Velmora::Test::WriteWithMode;

namespace
{

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string Shell(const std::string& command)
{
    ChildProcess shell;
    if (!shell.Start("/bin/sh", {"-c", command}, {}))
        return "cannot start /bin/sh";
    const ChildResult result = shell.Wait(runTimeoutSeconds);
    return result.finished && result.exitStatus == 0 ? std::string() : command + ": " + result.out + result.err;
}

std::string Quote(const fs::path& path)
{
    return "'" + path.string() + "'";
}

bool HasStagingFolder(const fs::path& root)
{
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    {
        if (it->path().filename().string().rfind(".velmora-unpack-", 0) == 0)
            return true;
    }
    return false;
}

// A bind mount of a folder of the test's over at.
class BindMount
{
public:
    BindMount(const fs::path& source, const fs::path& at) : m_at(at)
    {
        fs::create_directories(source);
        m_mounted = ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount()
    {
        if (m_mounted)
            ::umount2(m_at.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool Mounted() const { return m_mounted; }

private:
    fs::path m_at;
    bool m_mounted = false;
};

enum class MountKind
{
    Tmpfs,
    Bind,
};

struct MountCase
{
    const char* label;
    MountKind kind;
};

class UpdaterMountedProductTest : public UpdaterRunTest
{
public:
    // The fixture's own folders only: the machine's /tmp/Velmora is never touched.
    void SetUp() override
    {
        char pattern[] = "/tmp/velmora-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        for (const char* folder : {"root/releases", "root/files", "services", "helper-tools", "scratch"})
            fs::create_directories(directory / folder);
        fs::create_directories(Working());
        fs::permissions(Working(), fs::perms::owner_all);
        installed = Working() / "Hon";
        fs::create_directories(installed);
    }

    void TearDown() override
    {
        server.Kill();
        binds.clear();
        disks.clear();
        fs::remove_all(directory);
    }

    fs::path Working() const { return directory / "work"; }

    std::map<std::string, std::string> Environment() const
    {
        auto environment = UpdaterRunTest::Environment();
        environment["VELMORA_WORKING_DIR"] = Working().string();
        environment["VELMORA_LOG"] = "install:info";
        return environment;
    }

    // Makes the product folder a mount point of its own; false, with the reason, when this
    // machine does not allow it.
    bool MountProductFolder(MountKind kind, std::string& why, std::uint64_t bytes = 64 * kMiB)
    {
        if (::geteuid() != 0)
        {
            why = "mounting needs root";
            return false;
        }
        bool mounted = false;
        if (kind == MountKind::Tmpfs)
        {
            disks.push_back(std::make_unique<Velmora::Test::SmallFileSystem>(bytes, installed.string()));
            mounted = disks.back()->Mounted();
            ::chmod(installed.c_str(), 0755);
        }
        else
        {
            binds.push_back(
                std::make_unique<BindMount>(directory / ("bound-" + std::to_string(binds.size())), installed));
            mounted = binds.back()->Mounted();
        }
        if (!mounted)
            why = "mounts are not allowed here";
        return mounted;
    }

    // Version 1 as the user has it, with the user's own files among the product's.
    void InstallVersionOne()
    {
        WriteWithMode(installed / "bin/product", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$VELMORA_TEST_RECORD\"\n",
                      fs::perms(0755));
        WriteWithMode(installed / "lib/libfoo.so.1.0.0", "version 1 of the library");
        fs::create_symlink("libfoo.so.1.0.0", installed / "lib/libfoo.so.1");
        WriteWithMode(installed / "plugins/core.txt", "core plugin 1");
        WriteWithMode(installed / "plugins/user.txt", "the user's own plugin");
        WriteWithMode(installed / "docs/old.txt", "the docs, in a folder");
        WriteWithMode(installed / "settings.ini", "the user's settings", fs::perms(0600));
    }

    // Version 2 packed as its maker does (zip -r -y): the program, a library with its links, a
    // plugin, a folder that becomes a file; extra adds to the tree first.
    std::string PublishVersionTwo(const std::function<void(const fs::path&)>& extra = nullptr)
    {
        const fs::path tree = directory / "release";
        fs::create_directories(tree / "Hon/bin");
        fs::copy_file(Product(), tree / "Hon/bin/product", fs::copy_options::overwrite_existing);
        fs::permissions(tree / "Hon/bin/product", fs::perms(0755));
        WriteWithMode(tree / "Hon/lib/libfoo.so.1.2.3", "version 2 of the library");
        fs::create_symlink("libfoo.so.1.2.3", tree / "Hon/lib/libfoo.so.1");
        fs::create_symlink("libfoo.so.1", tree / "Hon/lib/libfoo.so");
        WriteWithMode(tree / "Hon/plugins/core.txt", "core plugin 2");
        WriteWithMode(tree / "Hon/docs", "the docs, now one file");
        if (extra)
            extra(tree);
        const fs::path archive = directory / "Hon_2.0.zip";
        if (const std::string failed = Shell("cd " + Quote(tree) + " && zip -q -r -y " + Quote(archive) + " .");
            !failed.empty())
            return failed;
        bytes = ReadFile(archive);
        Publish("hon", "Hon_2.0.zip", bytes);
        return std::string();
    }

    std::vector<std::string> ProductCommand() const
    {
        return {"--product-sku", "hon", "--server", serverUrl, "--", (installed / "bin/product").string(), "after"};
    }

    ChildResult Run()
    {
        ChildProcess updater;
        EXPECT_TRUE(updater.Start(VELMORA_UPDATER_PATH, ProductCommand(), Environment()));
        ChildResult result = updater.Wait(runTimeoutSeconds);
        EXPECT_TRUE(result.finished) << "the updater did not end";
        return result;
    }

    // Runs the updater until its install failed (the window then waits for the user) and ends it.
    std::string RunUntilTheInstallFails()
    {
        ChildProcess updater;
        EXPECT_TRUE(updater.Start(VELMORA_UPDATER_PATH, ProductCommand(), Environment()));
        const bool failed = WaitUntil(
            [&] { return updater.Output().find("Error during install") != std::string::npos || !updater.Running(); },
            runTimeoutSeconds);
        const std::string output = updater.Output();
        updater.Kill();
        EXPECT_TRUE(failed) << "the install neither failed nor ended";
        return output;
    }

    fs::path installed;
    std::string bytes;
    std::vector<std::unique_ptr<Velmora::Test::SmallFileSystem>> disks;
    std::vector<std::unique_ptr<BindMount>> binds;
};

class UpdaterMountKindTest : public UpdaterMountedProductTest, public ::testing::WithParamInterface<MountCase>
{
};

TEST_P(UpdaterMountKindTest, UpdateInstallsAndKeepsTheUsersFiles)
{
    std::string why;
    if (!MountProductFolder(GetParam().kind, why))
        GTEST_SKIP() << why;
    InstallVersionOne();
    ASSERT_EQ("", PublishVersionTwo());
    StartServer();

    const ChildResult result = Run();

    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    ASSERT_TRUE(Relaunched()) << result.out << result.err;
    EXPECT_EQ(RelaunchedWith(), (std::vector<std::string>{Quoted((installed / "bin/product").string()), "\"after\""}));
    EXPECT_EQ(ReadFile(Product()), ReadFile(installed / "bin/product"));
    EXPECT_EQ(fs::perms(0755), fs::status(installed / "bin/product").permissions());
    ASSERT_TRUE(fs::is_symlink(installed / "lib/libfoo.so.1"));
    EXPECT_EQ("libfoo.so.1.2.3", fs::read_symlink(installed / "lib/libfoo.so.1").string());
    EXPECT_EQ("version 2 of the library", ReadFile(installed / "lib/libfoo.so"));
    EXPECT_EQ("version 1 of the library", ReadFile(installed / "lib/libfoo.so.1.0.0"));
    EXPECT_EQ("core plugin 2", ReadFile(installed / "plugins/core.txt"));
    EXPECT_EQ("the user's own plugin", ReadFile(installed / "plugins/user.txt"));
    EXPECT_EQ("the user's settings", ReadFile(installed / "settings.ini"));
    EXPECT_EQ(fs::perms(0600), fs::status(installed / "settings.ini").permissions());
    EXPECT_EQ("the docs, now one file", ReadFile(installed / "docs"));
    EXPECT_FALSE(HasStagingFolder(Working()));
    EXPECT_EQ(result.err.find("cross-device"), std::string::npos) << result.err;
}

// plugins/ of the product cannot be changed: core.txt cannot go aside after the entries before
// it took their places. They go back, on both file systems.
TEST_P(UpdaterMountKindTest, FailedInstallLeavesEveryFileAsItWas)
{
    std::string why;
    if (!MountProductFolder(GetParam().kind, why))
        GTEST_SKIP() << why;
    InstallVersionOne();
    ASSERT_EQ("",
              PublishVersionTwo([](const fs::path& tree) { WriteWithMode(tree / "top.txt", "beside the product"); }));
    StartServer();
    Velmora::Test::LockedFolder locked((installed / "plugins").string());
    if (!locked.Locked())
        GTEST_SKIP() << "this file system cannot keep root from changing a folder";
    const auto before = Snapshot(installed);

    const std::string output = RunUntilTheInstallFails();

    EXPECT_NE(output.find("/Hon/plugins/core.txt\" aside: "), std::string::npos) << output;
    EXPECT_EQ(before, Snapshot(installed));
    EXPECT_FALSE(fs::exists(Working() / "top.txt"));
    EXPECT_FALSE(HasStagingFolder(Working()));
    EXPECT_FALSE(Relaunched());
}

INSTANTIATE_TEST_SUITE_P(Mounts, UpdaterMountKindTest,
                         ::testing::Values(MountCase{"Tmpfs", MountKind::Tmpfs},
                                           MountCase{"BindMount", MountKind::Bind}),
                         [](const ::testing::TestParamInfo<MountCase>& info) { return std::string(info.param.label); });

// Killed at points spread over its moves onto the mounted product, the updater's next run puts
// back what the killed one moved, then installs version 2 whole and starts it.
TEST_F(UpdaterMountedProductTest, KilledInstallIsPutRightByTheNextRun)
{
    std::string why;
    if (!MountProductFolder(MountKind::Tmpfs, why))
        GTEST_SKIP() << why;
    ASSERT_EQ("", PublishVersionTwo([](const fs::path& tree) {
                  for (int i = 0; i < 2000; ++i)
                      WriteWithMode(tree / "Hon/res" / std::to_string(i % 40) / std::to_string(i),
                                    "resource " + std::to_string(i));
              }));
    StartServer();
    // Each of these is replaced on its own: the moves take a while.
    const auto installWithResources = [this] {
        InstallVersionOne();
        for (int i = 0; i < 2000; i += 2)
            WriteWithMode(installed / "res" / std::to_string(i % 40) / std::to_string(i), "old");
    };

    installWithResources();
    ChildProcess first;
    ASSERT_TRUE(first.Start(VELMORA_UPDATER_PATH, ProductCommand(), Environment()));
    ASSERT_TRUE(PollClosely([&] { return JournalPresent(Working()) || !first.Running(); }));
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(PollClosely([&] { return !JournalPresent(Working()); }));
    const auto moves = std::chrono::steady_clock::now() - begun;
    ASSERT_EQ(first.Wait(runTimeoutSeconds).exitStatus, 0);
    const auto whole = Snapshot(installed);

    constexpr int kPoints = 6;
    int putBack = 0;
    for (int point = 0; point < kPoints; ++point)
    {
        SCOPED_TRACE("killed at point " + std::to_string(point));
        for (const auto& entry : fs::directory_iterator(installed))
            fs::remove_all(entry.path());
        fs::remove(Working() / "Hon_2.0.zip");
        fs::remove(Working() / "Hon_2.0.zip.confirm");
        fs::remove(directory / "record.txt");
        installWithResources();
        ChildProcess killed;
        ASSERT_TRUE(killed.Start(VELMORA_UPDATER_PATH, ProductCommand(), Environment()));
        ASSERT_TRUE(PollClosely([&] { return JournalPresent(Working()) || !killed.Running(); }));
        std::this_thread::sleep_for(moves * point / kPoints);
        ::kill(killed.Pid(), SIGKILL);
        killed.Wait(runTimeoutSeconds);

        fs::remove(directory / "record.txt");
        const ChildResult next = Run();
        EXPECT_EQ(next.exitStatus, 0) << next.out << next.err;
        ASSERT_TRUE(Relaunched());
        EXPECT_EQ(whole, Snapshot(installed));
        EXPECT_FALSE(HasStagingFolder(Working()));
        putBack += next.out.find("after an interrupted unpack") != std::string::npos;
    }
    std::cout << "kill sweep: " << kPoints << " points over the moves, " << putBack << " put back by the next run"
              << std::endl;
}

// A product folder on a small file system: the refusal names what the unpack needs there, the
// margin in it, and what is free, in units a user reads; nothing changes.
TEST_F(UpdaterMountedProductTest, RefusalForSpaceNamesTheNeedAndTheMargin)
{
    std::string why;
    if (!MountProductFolder(MountKind::Tmpfs, why, 18 * kMiB))
        GTEST_SKIP() << why;
    InstallVersionOne();
    ASSERT_EQ("", PublishVersionTwo([](const fs::path& tree) {
                  std::string data(3 * kMiB, '\0');
                  for (std::size_t i = 0; i < data.size(); ++i)
                      data[i] = static_cast<char>((i * 7919) >> 5);
                  WriteWithMode(tree / "Hon/data.bin", data);
              }));
    StartServer();
    const auto before = Snapshot(installed);

    const std::string output = RunUntilTheInstallFails();

    const std::size_t line = output.find("Not enough free space to unpack ");
    ASSERT_NE(line, std::string::npos) << output;
    std::cout << "refused: " << output.substr(line, output.find('\n', line) - line) << std::endl;
    EXPECT_NE(output.find(" into \"" + installed.string() + "\": it needs 19."), std::string::npos) << output;
    EXPECT_NE(output.find("and a margin of 16.0 MiB that stays free); 17."), std::string::npos) << output;
    EXPECT_NE(output.find(" MiB are free"), std::string::npos) << output;
    EXPECT_EQ(before, Snapshot(installed));
    EXPECT_FALSE(HasStagingFolder(Working()));
}

} // namespace
