#include "CException.h"
#include "PlistReader.h"
#include "xml_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace
{

class PlistReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("plist-test-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string Write(const std::string& text)
    {
        const fs::path path = m_dir / ("file" + std::to_string(m_count++) + ".plist");
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    fs::path m_dir;
    int m_count = 0;
};

const char* const kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>CFBundleVersion</key>
    <string>1.0.2</string>
    <key>CFBundleVersion</key>
    <string>9.9.9</string>
    <key>Multi</key>
    <string>one
two</string>
    <key>Count</key>
    <integer>3</integer>
    <key>Empty</key>
    <string></string>
    <key>Nested</key>
    <dict><key>Inner</key><string>deep</string></dict>
    <key>List</key>
    <array><string>item</string></array>
    <key>Last</key>
</dict>
</plist>
)";

} // namespace

TEST_F(PlistReaderTest, LooksUpStringsInTheTopLevelDictionary)
{
    Velmora::PlistReader reader;
    reader.Load(Write(kPlist));
    struct Case
    {
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"CFBundleVersion", "1.0.2"}, // the first occurrence wins
        {"Multi", "onetwo"},          // line breaks vanish on loading
        {"Count", "default"},         // not a string
        {"Empty", ""},
        {"Inner", "default"}, // nested dictionaries are not searched
        {"List", "default"},
        {"Last", "default"}, // key without a value
        {"Missing", "default"},
        {"cfbundleversion", "default"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reader.GetString(c.key, "default"), c.expected) << c.key;
    EXPECT_EQ(reader.FindValueNode("Last"), nullptr);
    ASSERT_NE(reader.FindValueNode("Count"), nullptr);
}

TEST_F(PlistReaderTest, DocumentsWithoutADictionaryAnswerDefaults)
{
    const char* documents[] = {
        "<root><dict><key>A</key><string>x</string></dict></root>",
        "<plist><array><string>x</string></array></plist>",
        "<plist><dict><key>A</key><string q=1>broken</string></dict></plist>",
        "\n",
    };
    for (const char* text : documents)
    {
        Velmora::PlistReader reader;
        reader.Load(Write(text));
        EXPECT_EQ(reader.GetString("A", "default"), "default") << text;
    }
    Velmora::PlistReader missing;
    missing.Load((m_dir / "absent.plist").string());
    EXPECT_EQ(missing.GetString("A", "default"), "default");
}

TEST_F(PlistReaderTest, ParseXmlFileReportsEmptyAndMalformedFiles)
{
    rapidxml::xml_document<char> document;
    std::vector<char> text;
    EXPECT_FALSE(Velmora::ParseXmlFile(Write("\n"), document, text));
    EXPECT_FALSE(Velmora::ParseXmlFile((m_dir / "absent.xml").string(), document, text));

    const std::string path = Write("<plist><dict><key>A</key>\n<string q=1>x</string></dict></plist>");
    rapidxml::xml_document<char> broken;
    std::vector<char> brokenText;
    try
    {
        Velmora::ParseXmlFile(path, broken, brokenText);
        FAIL() << "malformed XML must throw";
    }
    catch (const Velmora::CException& e)
    {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("Failed to parse file: " + path + "\nwith message: \"", 0), 0u) << message;
        EXPECT_NE(message.find("\"\nat location: "), std::string::npos) << message;
        // The excerpt runs from the error position to the first ">" after it.
        EXPECT_NE(message.find("\"\nat location: 1>(basictools/xml_tools:158)"), std::string::npos) << message;
    }
}
