#pragma once

#include "CSingleton.h"
#include "records/Result.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Velmora::UpdateManager
{

class Installer;

// The one worker that installs downloaded products, away from the message thread: an
// install can last minutes (mounting, the package installer, the user clicking through it).
// Records come in through one lock-free ring and go back through another; between the two
// only the worker writes a record's status and progress.
class InstallThread : public CSingleton<InstallThread>
{
public:
    // Each ring holds at most this many records.
    static constexpr std::size_t kQueueCapacity = 128;
    // Where disk images are attached: this path, then "-1", "-2"... Those a killed run of
    // this user left behind are detached before the next image is attached.
    static constexpr const char* kMountPointBase = "/Volumes/updatemanager";

    InstallThread();
    // Stops taking new records and waits for an install in progress to end.
    ~InstallThread() override;

    InstallThread(const InstallThread&) = delete;
    InstallThread& operator=(const InstallThread&) = delete;

    // Message thread only. False for a null record or a full queue (logged).
    bool PushInstaller(Installer* installer);
    // Message thread only: whether the next PushInstaller finds room.
    bool HasRoom() const;
    // Message thread only.
    bool HasFinishedInstallers();
    // Message thread only: the oldest finished record, or null.
    Installer* PopFinishedInstaller();

private:
    void Run();
    void Install(Installer& installer);
    Result InstallWhole(Installer& installer);
    Result InstallComponents(Installer& installer);

    std::atomic<bool> m_stop{false};
    // Only for waking the idle worker when the object is destroyed.
    std::mutex m_idleLock;
    std::condition_variable m_idle;
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kQueueCapacity>> m_pending;
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kQueueCapacity>> m_finished;
    std::thread m_worker;
};

// Above this many bytes unpacked, an archive more than kMaxCompressionRatio times smaller
// than its contents is taken for a zip bomb.
constexpr std::uint64_t kCompressionRatioFloor = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxCompressionRatio = 200;
// Left free on the destination's file system after an unpack, at the least.
constexpr std::uint64_t kFreeSpaceMargin = 16ull * 1024 * 1024;
// What a file system spends on one entry beyond its bytes (a block, an inode), roughly.
constexpr std::uint64_t kEntryOverhead = 4096;
// Unpacking goes through a folder of this name, the process id and a random part, inside the
// destination. One left by a killed run is cleaned up at the next unpack into the same place.
constexpr const char* kStagingPrefix = ".velmora-unpack-";

// False when an archive of archiveSize bytes claims more than kMaxCompressionRatio times as
// many uncompressed bytes, and more than kCompressionRatioFloor.
bool IsPlausibleCompression(std::uint64_t uncompressed, std::uint64_t archiveSize);
// Whether entries holding uncompressed bytes fit into available bytes and leave the margin
// free: kFreeSpaceMargin or a twentieth of the unpacked size, whichever is more.
bool FitsInFreeSpace(std::uint64_t uncompressed, std::uint64_t entries, std::uint64_t available);

// Free bytes for an unprivileged writer on the file system holding path. Tests put in their own.
using FreeSpaceQuery = std::function<std::uint64_t(const std::string& path)>;

// Unpacks the zip archive into destination, keeping its folder structure, all or nothing:
// each top-level entry of the archive replaces the destination's entry of that name, and the
// destination is left as it was when anything fails. Refused before anything is written: an
// archive that cannot be read or holds no entries, an entry that would land outside destination
// (absolute names, ".." components, or a path through a symbolic link leading out), implausible
// compression, or too little free space (freeSpace; empty: the file system's own answer).
// Entries are unpacked into a staging folder in destination first; any entry that fails (a
// write error, a bad checksum, a folder and a file of one name) fails the whole unpack, and
// only when all are there do they take their places. Symbolic-link entries are written as
// plain files holding the link's target, never as links. A failure comes with its reason.
Result UnpackArchive(const std::string& archivePath, const std::string& destination,
                     const FreeSpaceQuery& freeSpace = FreeSpaceQuery());

// The command line that has the package installer install packagePath into "/", with HOME
// passed on when set. False when packagePath or HOME holds a character that the shell would
// read inside double quotes.
bool ComposeSilentInstallCommand(const std::string& packagePath, std::string& commandLine);

// Silent: the privileged helper runs the package installer; the result is its outcome.
// Otherwise the package is opened for the user with the open tool; the result is whether
// that tool succeeded (exit status 0), as nothing else of the user's install can be known.
bool RunPackage(const std::string& packagePath, bool silent);

} // namespace Velmora::UpdateManager
