#pragma once

#include <string>

namespace Velmora::Test
{

// A folder this process cannot change while the object lives: its mode, and for root (whom
// modes do not stop) the immutable attribute as well.
class LockedFolder
{
public:
    explicit LockedFolder(const std::string& folder);
    ~LockedFolder();
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;

    // False when nothing here could stop this process (root on a file system without the attribute).
    bool Locked() const { return m_locked; }

private:
    bool SetImmutable(bool on);

    std::string m_folder;
    bool m_immutable = false;
    bool m_locked = false;
};

} // namespace Velmora::Test
