#pragma once

#include <string>

namespace Velmora::UpdateManager
{

// A file only this user can reach, for handing data to a library that reads only files: made
// with O_EXCL|O_NOFOLLOW and mode 0600 inside a fresh directory from mkdtemp (mode 0700) under
// the base directory (empty: the temporary directory); the destructor removes both.
class PrivateTemporaryFile
{
public:
    // Throws std::runtime_error when the directory or the file cannot be made or written.
    PrivateTemporaryFile(const std::string& baseDirectory, const std::string& contents);
    ~PrivateTemporaryFile();

    PrivateTemporaryFile(const PrivateTemporaryFile&) = delete;
    PrivateTemporaryFile& operator=(const PrivateTemporaryFile&) = delete;

    const std::string& Path() const { return m_path; }
    const std::string& Directory() const { return m_directory; }

private:
    std::string m_directory;
    std::string m_path;
};

} // namespace Velmora::UpdateManager
