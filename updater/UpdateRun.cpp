#include "UpdateRun.h"

#include "CLog.h"
#include "net/HiddenText.h"
#include "records/ProductInfo.h"

#include <optional>
#include <stdexcept>
#include <system_error>

namespace Velmora::Updater
{

using UpdateManager::ProductStatus;

namespace
{
// An aborted request ends within about a second; a worker still busy after this long is left
// to end on its own, so that quitting never waits on the network.
constexpr std::chrono::seconds abandonedQueryWait{5};

// A fresh start: only files whose bytes can be checked are resumed.
constexpr bool restartDownload = true;

std::string ServerOf(const CommandLine& commandLine)
{
    return commandLine.server.empty() ? DefaultResourcesServer : commandLine.server;
}

UpdateManager::ProductInfo StartInfo(const UpdateManager::ProductKey& key)
{
    UpdateManager::ProductInfo info;
    info.sku = key.sku;
    info.type = key.type;
    info.name = key.sku;
    info.localVersion = "0.0";
    return info;
}
} // namespace

UpdateRun::UpdateRun(UpdaterController& controller)
    : m_controller(controller),
      m_manager(std::make_unique<UpdateManager::UpdateManager>("", ServerOf(controller.GetCommandLine()), "mac",
                                                               controller.GetWorkingDirectory())),
      m_productKey(controller.GetCommandLine().sku, "soft")
{
    if (const std::string& affinity = controller.GetCommandLine().affinity; !affinity.empty())
    {
        // The header's name stays out of the binary's plain strings.
        m_manager->SetRequestHeaders({{VELMORA_HIDDEN_TEXT("X-V-Affinity"), affinity}});
    }
    m_manager->SetWakeUp(m_wakeUp);
}

UpdateRun::~UpdateRun()
{
    m_wakeUp->Clear();
    AbandonFirstQuery();
}

bool UpdateRun::BeginQuery()
{
    m_begun = true;
    m_firstQuery = m_manager->PrepareProductQuery({StartInfo(m_productKey)});
    try
    {
        m_firstQueryWorker = std::thread([query = m_firstQuery, wakeUp = m_wakeUp] {
            query->Run();
            (*wakeUp)();
        });
    }
    catch (const std::system_error& error)
    {
        m_controller.QueryNotStarted(error.what());
        m_firstQuery.reset();
        return false;
    }
    return true;
}

bool UpdateRun::WaitForAnswer(std::chrono::milliseconds limit) const
{
    return m_firstQuery != nullptr && m_firstQuery->WaitUntilDone(limit);
}

bool UpdateRun::FinishStart(IEventListener<UpdateManager::ProductChangedEvent>* listener)
{
    // Run has returned, so this does not wait.
    m_firstQueryWorker.join();
    const std::shared_ptr<UpdateManager::ProductQuery> answers = std::move(m_firstQuery);
    const Result described = m_manager->ProcessSingleProduct(StartInfo(m_productKey), *answers);

    if (listener != nullptr)
        m_manager->Subscribe(listener);

    std::optional<ProductStatus> status;
    try
    {
        status = m_manager->GetProductStatus(m_productKey);
    }
    catch (const std::out_of_range&)
    {
        // Not in the table: the controller's to decide.
    }
    if (!m_controller.ProductDescribed(status, described.reason))
        return false;
    if (const auto launched = m_manager->LaunchDownload(m_productKey, restartDownload); !launched)
    {
        m_controller.DownloadNotLaunched(launched.reason);
        return false;
    }
    return true;
}

void UpdateRun::AbandonFirstQuery()
{
    if (!m_firstQueryWorker.joinable())
        return;
    m_firstQuery->Abort();
    if (m_firstQuery->WaitUntilDone(abandonedQueryWait))
    {
        m_firstQueryWorker.join();
    }
    else
    {
        // The worker shares only its query and the wake-up, which it keeps alive itself.
        VELMORA_LOG("init", LogLevel::Warning,
                    "The query for product " << m_productKey.sku << " did not end; left behind");
        m_firstQueryWorker.detach();
    }
    m_firstQuery.reset();
}

} // namespace Velmora::Updater
