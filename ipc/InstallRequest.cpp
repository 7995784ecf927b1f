/*
 * Writes an install request as a command line and reads it back, accepting only that one shape.
 * ToWire puts the fields in double quotes and refuses characters the quotes cannot hold, since the
 * form has no escapes; Parse splits the line into words, then checks them by count and position.
 * The fixed words in the middle come from one list that both directions use, so a change to it
 * alters both.
 */
#include "InstallRequest.h"

#include <vector>

namespace Velmora::IPC
{

namespace
{

const std::vector<std::string> kForm{"-verboseR", "-target", "/", "-pkg"};
const char* const kNotOurs = "not a package install command";

bool CanCarry(const std::string& text)
{
    return text.find_first_of("\"\\$`") == std::string::npos;
}

// Splits at blanks outside double quotes; false for anything a shell would expand.
bool SplitWords(const std::string& line, std::vector<std::string>& words)
{
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (const char c : line)
    {
        if (c == '"')
        {
            quoted = !quoted;
            // A quote starts a word even with nothing inside, so "" gives an empty word instead of
            // vanishing.
            inWord = true;
            continue;
        }
        if (!quoted && c == ' ')
        {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        // Where char is signed, bytes above 0x7f are negative and would be refused as control
        // characters without this cast.
        const unsigned char byte = static_cast<unsigned char>(c);
        // Refused inside quotes too, because a shell still expands '$', '`' and backslash there.
        if (byte < 0x20 || byte == 0x7f || c == '\\' || c == '$' || c == '`')
            return false;
        if (!quoted && std::string("';&|<>()*?[]{}~#!").find(c) != std::string::npos)
            return false;
        word += c;
        inWord = true;
    }
    if (quoted)
        return false;
    if (inWord)
        words.push_back(word);
    return true;
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    // The size check comes first because the unsigned subtraction would wrap for a shorter text.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

bool InstallRequest::ToWire(std::string& wire) const
{
    wire.clear();
    if (installer.empty() || packagePath.empty() || packagePath[0] != '/' || !CanCarry(installer) ||
        !CanCarry(packagePath) || !CanCarry(home))
        return false;
    if (!home.empty())
        wire = "HOME=\"" + home + "\" ";
    wire += "\"" + installer + "\"";
    for (const std::string& word : kForm)
        wire += " " + word;
    wire += " \"" + packagePath + "\"";
    return true;
}

Result InstallRequest::Parse(const std::string& wire, InstallRequest& request)
{
    std::vector<std::string> words;
    if (!SplitWords(wire, words))
        return Result::Failure(kNotOurs);
    InstallRequest parsed;
    std::size_t next = 0;
    if (next < words.size() && words[next].compare(0, 5, "HOME=") == 0)
        parsed.home = words[next++].substr(5);
    // With HOME the count is 1 + 2 + 4 = 7 words, without it 6; testing it first keeps each index
    // below in range.
    if (words.size() != next + 2 + kForm.size() || (words[next] != "installer" && !EndsWith(words[next], "/installer")))
        return Result::Failure(kNotOurs);
    parsed.installer = words[next++];
    for (const std::string& expected : kForm)
    {
        if (words[next++] != expected)
            return Result::Failure(kNotOurs);
    }
    parsed.packagePath = words[next];
    if (parsed.packagePath.empty() || parsed.packagePath[0] != '/')
        return Result::Failure("the package path is not absolute");
    // Assigned only after every check has passed, so a failure leaves the caller's request as it
    // was.
    request = parsed;
    return Result::Success();
}

} // namespace Velmora::IPC
