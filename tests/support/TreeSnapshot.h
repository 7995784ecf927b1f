#pragma once

// Trees compared before and after an unpack: what a test needs to tell that nothing of a folder
// changed, or that it is exactly what an archive holds.
#include "TemporaryDirectory.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace Velmora::Test
{

// Every entry below root with its kind, mode (unless left out) and content's MD5 or link target:
// two equal snapshots mean the tree is byte for byte the same. Empty when root does not exist.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& root, bool withModes = true)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    if (!fs::exists(fs::symlink_status(root)))
        return tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        const fs::file_status status = fs::symlink_status(it->path());
        const std::string mode = withModes ? std::to_string(static_cast<int>(status.permissions())) : "";
        std::string& line = tree[it->path().lexically_relative(root).string()];
        if (fs::is_symlink(status))
            line = "link -> " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            line = "folder " + mode;
        else
            line = "file " + mode + ": " + Md5Hex(ReadFile(it->path().string()));
    }
    return tree;
}

// A file with content and mode, its folders made as needed.
inline void WriteWithMode(const std::filesystem::path& path, const std::string& content,
                          std::filesystem::perms mode = std::filesystem::perms(0644))
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    std::filesystem::permissions(path, mode);
}

} // namespace Velmora::Test
