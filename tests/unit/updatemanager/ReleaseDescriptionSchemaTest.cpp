#include "records/ReleaseDescriptionSchema.h"

#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

using Schema = Velmora::UpdateManager::ReleaseDescriptionSchema;

namespace
{

std::string Trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" `");
    if (first == std::string::npos)
        return "";
    const auto last = text.find_last_not_of(" `");
    return text.substr(first, last - first + 1);
}

// What the README's "required" column says of a key.
std::string RequiredWords(Schema::Presence presence)
{
    switch (presence)
    {
    case Schema::Presence::Required:
        return "yes";
    case Schema::Presence::Optional:
        return "no";
    case Schema::Presence::RequiredUnless:
        return "yes, unless";
    }
    return "?";
}

// key -> "kind | required", from the rows of the table under "### The release description".
std::map<std::string, std::string> DocumentedKeys(std::string& problems)
{
    std::ifstream readme(VELMORA_SOURCE_DIR "/tools/README.md");
    std::map<std::string, std::string> keys;
    bool inSection = false;
    std::string line;
    while (std::getline(readme, line))
    {
        if (line.rfind("#", 0) == 0)
            inSection = line == "### The release description";
        if (!inSection || line.rfind("| `", 0) != 0)
            continue;
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');)
            cells.push_back(Trimmed(cell));
        if (cells.size() < 3)
        {
            problems += "short row: " + line + "\n";
            continue;
        }
        std::string required = cells[2];
        if (required.rfind("yes, unless ", 0) == 0)
            required = "yes, unless";
        if (!keys.emplace(cells[0], cells[1] + " | " + required).second)
            problems += "named twice: " + cells[0] + "\n";
    }
    return keys;
}

TEST(ReleaseDescriptionSchemaTest, ToolsReadmeDocumentsExactlyTheSchemasKeys)
{
    std::map<std::string, std::string> declared;
    for (const Schema::Field& field : Schema::Fields)
        declared[field.key] = Schema::KindName(field.kind) + " | " + RequiredWords(field.presence);
    for (const Schema::Field& field : Schema::ComponentFields)
        declared[std::string(Schema::Components.key) + "[]." + field.key] =
            Schema::KindName(field.kind) + " | " + RequiredWords(field.presence);

    std::string problems;
    const std::map<std::string, std::string> documented = DocumentedKeys(problems);
    ASSERT_FALSE(documented.empty()) << "no table under \"### The release description\" in tools/README.md";
    for (const auto& [key, facts] : declared)
    {
        const auto found = documented.find(key);
        if (found == documented.end())
            problems += "not in the README: " + key + " (" + facts + ")\n";
        else if (found->second != facts)
            problems += key + ": README says \"" + found->second + "\", the schema \"" + facts + "\"\n";
    }
    for (const auto& [key, facts] : documented)
    {
        if (declared.count(key) == 0)
            problems += "not in the schema: " + key + " (" + facts + ")\n";
    }
    EXPECT_EQ(problems, "");
}

TEST(ReleaseDescriptionSchemaTest, PutMakesTheObjectsOnAPathAndKeepsWhatIsThere)
{
    Poco::JSON::Object description(Poco::JSON_PRESERVE_KEY_ORDER);
    Schema::Put(description, Schema::ProductSku, "A");
    Schema::Put(description, Schema::ProductPage, "http://p");
    Schema::Put(description, Schema::BuyPage, "http://b");
    Schema::Put(description, Schema::ProductPage, "http://q");
    Schema::Put(description, Schema::Size, Poco::UInt64{12});

    std::ostringstream text;
    description.stringify(text);
    EXPECT_EQ(
        text.str(),
        R"({"product_sku":"A","links":{"product_page":{"href":"http://q"},"buy":{"href":"http://b"}},"size":12})");
}

} // namespace
