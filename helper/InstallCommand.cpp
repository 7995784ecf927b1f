/*
 * Recognises one fixed install command line and takes the package path out of it; nothing is run
 * here. SplitWords first turns the text into words, undoing the double quotes, and Parse then
 * compares those words by position with the expected form. Any mismatch returns false with a
 * reason and leaves the command object untouched.
 */
#include "InstallCommand.h"

#include <vector>

namespace Velmora::Helper
{

namespace
{

// Splits at blanks outside double quotes. The updater never sends characters that a shell
// would expand, so any of them, or an open quote, means the line is not one of ours.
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
            // A quote opens a word even with nothing in it, so "" yields an empty word that still
            // counts towards the total. Quotes also join their neighbours: HOME="/a b" becomes the
            // single word HOME=/a b.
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
        const unsigned char byte = static_cast<unsigned char>(c);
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
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

bool InstallCommand::Parse(const std::string& commandLine, InstallCommand& command, std::string& reason)
{
    std::vector<std::string> words;
    if (!SplitWords(commandLine, words))
    {
        reason = "not a package install command";
        return false;
    }
    std::size_t next = 0;
    if (next < words.size() && words[next].compare(0, 5, "HOME=") == 0)
        ++next;
    const std::vector<std::string> form{"-verboseR", "-target", "/", "-pkg"};
    // Six words remain after an optional HOME word: the program, the four of the form and the
    // package. Checking the count first keeps the indexing below within bounds.
    if (words.size() != next + 2 + form.size() || (words[next] != "installer" && !EndsWith(words[next], "/installer")))
    {
        reason = "not a package install command";
        return false;
    }
    ++next;
    for (const std::string& expected : form)
    {
        if (words[next++] != expected)
        {
            reason = "not a package install command";
            return false;
        }
    }
    const std::string& package = words[next];
    if (package.empty() || package[0] != '/')
    {
        reason = "the package path is not absolute";
        return false;
    }
    command.m_packagePath = package;
    return true;
}

} // namespace Velmora::Helper
