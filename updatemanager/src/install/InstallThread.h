#pragma once

#include "InstallRequest.h"

#include "CSingleton.h"
#include "Result.h"
#include "WakeUp.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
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

    // Message thread only. False for a null record or a full queue (logged). The worker takes
    // the record at once and calls wakeUp (from its thread) when the record is finished.
    bool PushInstaller(Installer* installer, std::shared_ptr<const WakeUp> wakeUp = nullptr);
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
    // Wakes the idle worker for a new record or the stop request; guards m_wakeUp.
    std::mutex m_idleLock;
    std::condition_variable m_idle;
    // The wake-up of the latest record pushed.
    std::shared_ptr<const WakeUp> m_wakeUp;
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kQueueCapacity>> m_pending;
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kQueueCapacity>> m_finished;
    std::thread m_worker;
};

// The request that has the package installer install packagePath into "/", with HOME passed
// on when set. False when the request's wire form cannot carry packagePath, the installer or HOME.
bool ComposeSilentInstallRequest(const std::string& packagePath, IPC::InstallRequest& request);

// Silent: the privileged helper runs the package installer; the result is its outcome, with
// the helper's reason when it did not install. Otherwise the package is opened for the user
// with the open tool; the result is whether that tool succeeded (exit status 0), as nothing
// else of the user's install can be known.
Result RunPackage(const std::string& packagePath, bool silent);

} // namespace Velmora::UpdateManager
