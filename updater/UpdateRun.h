#pragma once

#include "UpdaterController.h"

#include "WakeUp.h"
#include "engine/UpdateManager.h"
#include "records/ProductKey.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace Velmora::Updater
{

// The maker's resources server, asked when the command line names none.
inline constexpr const char* DefaultResourcesServer = "https://resources.velmora.com";

// The run's update engine and its start, apart from any window: the first query is asked on
// a worker from the moment the run begins, so the download can be under way before the window
// is built. Everything but that worker and the wake-up stays on the thread that made the run
// (the message thread), as the engine requires.
class UpdateRun
{
public:
    // The product, server, affinity and working directory are the controller's, which
    // outlives the run.
    explicit UpdateRun(UpdaterController& controller);
    // Ends the first query if it is still out; never waits long.
    ~UpdateRun();

    UpdateRun(const UpdateRun&) = delete;
    UpdateRun& operator=(const UpdateRun&) = delete;

    // Asks the server for the product on a worker thread. False (the controller told) when the
    // worker could not be started.
    bool BeginQuery();
    bool HasBegun() const { return m_begun; }
    // From BeginQuery until FinishStart.
    bool IsStarting() const { return m_firstQuery != nullptr; }
    bool AnswerIsIn() const { return m_firstQuery != nullptr && m_firstQuery->IsDone(); }
    // Waits at most limit for the first answer; true when it is in.
    bool WaitForAnswer(std::chrono::milliseconds limit) const;
    // Once the answer is in: the product is registered and its download launched; listener,
    // when given, is subscribed to the product's changes in between. False when the start
    // failed (the controller knows why).
    bool FinishStart(IEventListener<UpdateManager::ProductChangedEvent>* listener = nullptr);

    // Called from worker threads when the first answer is in, a download ended or an install
    // finished, and when an install was launched; quick and safe from any thread. Null: none.
    void SetWakeUp(std::function<void()> call) { m_wakeUp->Set(std::move(call)); }

    UpdateManager::UpdateManager& GetManager() { return *m_manager; }
    const UpdateManager::ProductKey& GetProductKey() const { return m_productKey; }

private:
    void AbandonFirstQuery();

    UpdaterController& m_controller;
    const std::shared_ptr<WakeUp> m_wakeUp = std::make_shared<WakeUp>();
    std::unique_ptr<UpdateManager::UpdateManager> m_manager;
    UpdateManager::ProductKey m_productKey;
    bool m_begun = false;
    // The first query and the worker that runs it; the engine is left alone until it is done.
    std::shared_ptr<UpdateManager::ProductQuery> m_firstQuery;
    std::thread m_firstQueryWorker;
};

} // namespace Velmora::Updater
