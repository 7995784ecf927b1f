/*
 * Checks the polkit action XML that lets an administrator run the install helper, and the file it
 * is saved in. The text is built for a path full of XML metacharacters, parsed again with RapidXML
 * and compared field by field, so escaping is judged by what a reader gets back. Saving is tested
 * in a temporary directory, and paths that cannot be stated must yield neither text nor file.
 */
#include "ChannelTestSupport.h"
#include "PolicyKitAction.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <vector>

using namespace Velmora::Platform;
using Velmora::Test::ReadFile;
using Velmora::Test::TemporaryDirectory;

namespace
{

// Characters XML gives a meaning to, in a path that is still a legal one.
const char* const kAwkwardPath = "/opt/Velmora & <Co> \"x\" 'y'/InstallHelper";

// Takes a null parent, so a missing "defaults" element shows up as "<missing>" in the comparison
// instead of crashing the test.
std::string ChildText(rapidxml::xml_node<>* parent, const char* name)
{
    rapidxml::xml_node<>* child = parent != nullptr ? parent->first_node(name) : nullptr;
    return child != nullptr ? std::string(child->value(), child->value_size()) : std::string("<missing>");
}

} // namespace

TEST(PolicyKitActionTest, ActionAsksAnAdministratorBeforeRunningTheHelper)
{
    const std::string text = PolicyKitActionText(kAwkwardPath);
    EXPECT_EQ(0u, text.find("<?xml")) << text;
    EXPECT_NE(std::string::npos, text.find("<!DOCTYPE policyconfig")) << text;
    EXPECT_EQ(std::string::npos, text.find("<Co>")) << "path not escaped:\n" << text;

    // RapidXML parses in place: it needs a writable, zero-terminated copy, and its nodes point
    // into that copy, so the buffer has to outlive the document.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    rapidxml::xml_document<> document;
    document.parse<rapidxml::parse_default>(buffer.data());
    rapidxml::xml_node<>* policy = document.first_node("policyconfig");
    ASSERT_NE(nullptr, policy);
    rapidxml::xml_node<>* action = policy->first_node("action");
    ASSERT_NE(nullptr, action);
    ASSERT_NE(nullptr, action->first_attribute("id"));
    EXPECT_STREQ(kInstallHelperActionId, action->first_attribute("id")->value());
    EXPECT_EQ("Velmora Updater needs to install its helper", ChildText(action, "message"));
    for (const char* who : {"allow_any", "allow_inactive", "allow_active"})
        EXPECT_EQ("auth_admin", ChildText(action->first_node("defaults"), who)) << who;

    std::map<std::string, std::string> annotations;
    for (auto* node = action->first_node("annotate"); node != nullptr; node = node->next_sibling("annotate"))
        annotations[node->first_attribute("key")->value()] = node->value();
    EXPECT_EQ(kAwkwardPath, annotations["org.freedesktop.policykit.exec.path"]);
    EXPECT_EQ("true", annotations["org.freedesktop.policykit.exec.allow_gui"]);
}

TEST(PolicyKitActionTest, ActionFileIsWrittenWithMode0644)
{
    TemporaryDirectory actions;
    // Under umask 077 a file created with 0644 comes out as 0600, so the check below holds only if
    // the mode is set regardless of the mask.
    const mode_t savedMask = ::umask(077);
    ASSERT_TRUE(InstallPolicyKitAction(kAwkwardPath, actions.Path()));
    ::umask(savedMask);
    const std::string file = actions / "com.velmora.updater.policy";
    EXPECT_EQ(PolicyKitActionText(kAwkwardPath), ReadFile(file));
    struct stat info
    {
    };
    ASSERT_EQ(0, ::stat(file.c_str(), &info));
    EXPECT_EQ(0644u, info.st_mode & 07777);

    // xmllint, where installed, is stricter about well-formedness than RapidXML.
    if (::access("/usr/bin/xmllint", X_OK) == 0)
    {
        EXPECT_EQ(0, std::system(("/usr/bin/xmllint --noout --nonet '" + file + "'").c_str()));
    }
}

TEST(PolicyKitActionTest, UnusablePathsGiveNoAction)
{
    TemporaryDirectory actions;
    // Byte 0x01 has no legal form in XML 1.0, not even escaped. The escape ends before "Helper"
    // because H is no hex digit.
    for (const char* path : {"", "InstallHelper", "/opt/Install\nHelper", "/opt/Install\x01Helper"})
    {
        EXPECT_EQ("", PolicyKitActionText(path)) << path;
        EXPECT_FALSE(InstallPolicyKitAction(path, actions.Path())) << path;
    }
    // A missing directory is an error and is not created, which the empty count below confirms
    // too.
    EXPECT_FALSE(InstallPolicyKitAction("/opt/InstallHelper", actions / "missing"));
    EXPECT_EQ(0u, Velmora::Testing::CountEntries(actions.Path().c_str()));
}
