/*
 * Checks how a version string is read from a property list. Each test writes small lists into a
 * temporary directory that belongs to its fixture and passes their paths to ReadBundleVersion,
 * which answers with an empty string when it finds no usable version. The cases cover how the
 * number is cut into pieces, which of two entries supplies it, and files that cannot be read as a
 * dictionary. The last test reads the list that the build itself lays out.
 */
#include "BundleResources.h"

#include "PlistReader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using Velmora::Platform::ReadBundleVersion;

namespace
{

std::string Plist(const std::string& entries)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
           "</dict>\n</plist>\n";
}

// Key and value go in without XML escaping, so test values must not contain markup characters such
// as < or &.
std::string Entry(const std::string& key, const std::string& value)
{
    return "<key>" + key + "</key><string>" + value + "</string>\n";
}

class ReadBundleVersionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // made.
        char pattern[] = "/tmp/velmora-plist-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        m_directory = pattern;
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(m_directory, ignored);
    }
    std::string Write(const std::string& text)
    {
        const std::string path = m_directory + "/Info" + std::to_string(m_count++) + ".plist";
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before its path is handed out.
        std::ofstream(path) << text;
        return path;
    }

    std::string m_directory;
    int m_count = 0;
};

} // namespace

TEST_F(ReadBundleVersionTest, BundleVersionPieces)
{
    struct Case
    {
        const char* version;
        const char* expected;
    };
    // Empty pieces between dots are dropped, so "1..2.3" gives 1.2.3. Three numeric pieces are
    // required; a fourth is kept only if it is usable, and a fifth is ignored. Leading zeros and
    // text after the digits vanish, as "01.2.3beta" shows. With a 64-bit unsigned long, -1 wraps
    // to 18446744073709551615.
    const Case cases[] = {
        {"1.0.2", "1.0.2"},
        {"1..2.3", "1.2.3"},
        {".1.2.3.", "1.2.3"},
        {"01.2.3beta", "1.2.3"},
        {" 1.+2.3", "1.2.3"},
        {"2", ""},
        {"1.2", ""},
        {"1.2.3.4", "1.2.3.4"},
        {"1.2.3.4.5", "1.2.3.4"},
        {"1.2.3.x", "1.2.3"},
        {"1.2.3.99999999999999999999999", "1.2.3"},
        {"a.2.3", ""},
        {"1.2.b", ""},
        {"1.2.99999999999999999999999", ""},
        {"-1.2.3", "18446744073709551615.2.3"}, // a sign is read as strtoul reads it
        {"...", ""},
    };
    for (const Case& c : cases)
    {
        const std::string path = Write(Plist(Entry("CFBundleVersion", c.version)));
        EXPECT_EQ(c.expected, ReadBundleVersion(path)) << "version \"" << c.version << "\"";
    }
}

TEST_F(ReadBundleVersionTest, WhichEntryCounts)
{
    struct Case
    {
        const char* name;
        std::string entries;
        const char* expected;
    };
    // The short version steps in only when the bundle version is missing, empty or not a string. A
    // bundle version of "2" is present but too short, so the result is empty rather than 4.5.6.
    const Case cases[] = {
        {"bundle version wins", Entry("CFBundleVersion", "7.8.9") + Entry("CFBundleShortVersionString", "1.1.1"),
         "7.8.9"},
        {"empty bundle version", Entry("CFBundleVersion", "") + Entry("CFBundleShortVersionString", "4.5.6"), "4.5.6"},
        {"missing bundle version", Entry("CFBundleShortVersionString", "4.5.6"), "4.5.6"},
        {"non-string bundle version",
         "<key>CFBundleVersion</key><integer>3</integer>\n" + Entry("CFBundleShortVersionString", "4.5.6"), "4.5.6"},
        {"non-string short version", "<key>CFBundleShortVersionString</key><real>4.5</real>\n", ""},
        {"unusable bundle version is not replaced",
         Entry("CFBundleVersion", "2") + Entry("CFBundleShortVersionString", "4.5.6"), ""},
        {"neither", Entry("CFBundleName", "InstallHelper"), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, ReadBundleVersion(Write(Plist(c.entries)))) << c.name;
}

TEST_F(ReadBundleVersionTest, UnreadableListsHaveNoVersion)
{
    EXPECT_EQ("", ReadBundleVersion(m_directory + "/missing.plist"));
    EXPECT_EQ("", ReadBundleVersion(Write("<plist><array/></plist>")));
    EXPECT_EQ("", ReadBundleVersion(Write("<plist><dict><key>CFBundleVersion</key>")));
    EXPECT_EQ("", ReadBundleVersion(Write("")));

    Velmora::PlistReader empty;
    EXPECT_EQ("", ReadBundleVersion(empty));
}

TEST_F(ReadBundleVersionTest, ShippedHelperListHasAVersion)
{
    // The same number feeds the helper and the bundle: what the build lays out must read back.
    const std::string shipped =
        std::string(VELMORA_BINARY_DIR) + "/Updater.app/Contents/Resources/InstallHelper-Info.plist";
    // The skip returns from the test, so a build without the helper does not reach the check
    // below.
    if (!std::filesystem::exists(shipped))
        GTEST_SKIP() << "helper not built";
    EXPECT_FALSE(ReadBundleVersion(shipped).empty());
}
