#include "Resources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using Velmora::GetParentDirectory;
using Velmora::GetStandardPath;

namespace
{

class HomeGuard
{
public:
    HomeGuard()
    {
        if (const char* home = std::getenv("HOME"))
        {
            m_had = true;
            m_home = home;
        }
    }
    ~HomeGuard()
    {
        if (m_had)
            ::setenv("HOME", m_home.c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    bool m_had = false;
    std::string m_home;
};

} // namespace

TEST(ResourcesTest, StandardPathsWithHome)
{
    HomeGuard guard;
    ::setenv("HOME", "/Users/x", 1);
    const char* expected[] = {"/Library/",           "",          "",  "/Users/x/Desktop/",
                              "/Users/x/Downloads/", "/Users/x/", "/", "/Users/x/Documents/"};
    for (unsigned kind = 0; kind < 8; ++kind)
    {
        std::string out = "unchanged";
        EXPECT_TRUE(GetStandardPath(kind, out));
        EXPECT_EQ(out, expected[kind]) << "kind " << kind;
    }
    std::string out = "unchanged";
    EXPECT_FALSE(GetStandardPath(8, out));
    EXPECT_EQ(out, "unchanged");
}

TEST(ResourcesTest, StandardPathsWithoutHomeKeepTilde)
{
    HomeGuard guard;
    ::unsetenv("HOME");
    std::string out;
    EXPECT_TRUE(GetStandardPath(5, out));
    EXPECT_EQ(out, "~/");
}

TEST(ResourcesTest, ParentDirectory)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/c/", "/a/b"}, {"a/b", "a"}, {"/a", ""},   {"name", ""},       {"/", ""},
        {"///", ""},         {"/a//", ""}, {"a\\b", ""}, {"/a/b\\\\", "/a"}, {"", ""},
    };
    for (const auto& [path, parent] : cases)
        EXPECT_EQ(GetParentDirectory(path), parent) << "path \"" << path << "\"";
}

TEST(ResourcesTest, SingleInstanceWithProgramDataPath)
{
    Velmora::Resources* seen[2] = {};
    std::thread a([&seen] { seen[0] = &Velmora::Resources::Instance(); });
    std::thread b([&seen] { seen[1] = &Velmora::Resources::Instance(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0]->GetProgramDataPath(), "/Library");
    EXPECT_EQ(seen[0]->GetResourcesFolder(), "");
}
