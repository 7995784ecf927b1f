#include "FileUtilities.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Velmora::HexDigestOfFile;
using Velmora::ReplaceFile;

namespace
{

class FileUtilitiesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmora-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string Read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir;
};

TEST_F(FileUtilitiesTest, DigestsAWholeFile)
{
    std::ofstream(dir / "abc") << "abc";
    std::ofstream(dir / "empty");
    EXPECT_EQ(HexDigestOfFile((dir / "abc").string()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(HexDigestOfFile((dir / "empty").string(), "SHA256"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(HexDigestOfFile((dir / "missing").string()), "");
}

TEST_F(FileUtilitiesTest, ReplacesWholeWithTheModeAskedForWhateverTheUmask)
{
    const fs::path target = dir / "target";
    std::ofstream(target) << "old";
    const mode_t previous = ::umask(077);
    const Velmora::Result replaced = ReplaceFile(target.string(), std::string("new content"), 0644);
    EXPECT_TRUE(replaced) << replaced.reason;
    ::umask(previous);
    EXPECT_EQ(Read(target), "new content");
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FileUtilitiesTest, FailureLeavesTheTargetAndWhatIsLinkedAlone)
{
    const fs::path target = dir / "target";
    std::ofstream(target) << "old";
    std::ofstream(dir / "precious") << "precious";
    // A link planted at the name the new file would get is neither followed nor replaced.
    const fs::path planted = dir / ("target.new" + std::to_string(::getpid()));
    fs::create_symlink(dir / "precious", planted);
    const Velmora::Result refused = ReplaceFile(target.string(), std::string("new"), 0644);
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.reason.find("cannot create"), std::string::npos) << refused.reason;
    EXPECT_EQ(Read(target), "old");
    EXPECT_EQ(Read(dir / "precious"), "precious");
    EXPECT_TRUE(fs::is_symlink(planted));

    // A source that breaks off is no reason to cut the target short.
    fs::remove(planted);
    std::istringstream broken("partial");
    broken.setstate(std::ios::badbit);
    EXPECT_FALSE(ReplaceFile(target.string(), broken, 0644));
    EXPECT_EQ(Read(target), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(FileUtilitiesTest, UnlinksInAProcessOfItsOwnThatIsNotTheCallersChild)
{
    const fs::path doomed = dir / "doomed";
    std::ofstream(doomed) << "old seed";
    const int file = ::open((dir / "kept").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);

    Velmora::UnlinkDetached(doomed.string());
    for (int i = 0; i < 1000 && fs::exists(doomed); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(doomed));
    // The caller's files are its own still, and no child of its is left for it (or for the
    // program it execs) to reap.
    EXPECT_EQ(::write(file, "y", 1), 1);
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ::close(file);
}

} // namespace
