#pragma once

// Small fixtures shared by the engine's tests: the engine's log captured, listeners that record
// what the engine publishes, products and addresses to feed it.

#include "engine/Events.h"
#include "LogCapture.h"
#include "TemporaryDirectory.h"
#include "engine/UpdateManager.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

namespace EngineTest
{

namespace fs = boost::filesystem;
using namespace Velmora::UpdateManager;

using Velmora::Test::ReadFile;
using Velmora::Test::TemporaryDirectory;
using Velmora::Test::WriteFile;

// Names for the flags and empty texts of LaunchDownload and LaunchInstall.
constexpr bool kRestartDownload = true;
constexpr bool kContinueDownload = false;
constexpr bool kSilentInstall = true;
constexpr bool kInteractiveInstall = false;
const char* const kNoLaunchArguments = "";
const char* const kBesideTheArchive = ""; // where a zip is unpacked

// Turns the log on for the engine's own category only (other categories stay quiet, so that
// background threads never write) and collects its lines from standard output. The log is
// silenced rather than destroyed at the end, as the manager's threads may still be running.
inline Velmora::Test::LogCapture CaptureEngineLog()
{
    return Velmora::Test::LogCapture("update_manager debug\n"
                                     "download assert\nweb assert\ninit assert\ninstall assert\n"
                                     "description assert\ntiming assert\n",
                                     Velmora::Test::LogCapture::Ending::SilenceLog);
}

// Records every event the manager raises, with the product's status (as the engine reports it)
// at the time.
class EventRecorder : public Velmora::IEventListener<ProductChangedEvent>,
                      public Velmora::IEventListener<ProductListChangedEvent>
{
public:
    explicit EventRecorder(UpdateManager& manager) : m_manager(manager)
    {
        manager.Subscribe(static_cast<Velmora::IEventListener<ProductChangedEvent>*>(this));
        manager.Subscribe(static_cast<Velmora::IEventListener<ProductListChangedEvent>*>(this));
    }
    ~EventRecorder() override
    {
        m_manager.Unsubscribe(static_cast<Velmora::IEventListener<ProductChangedEvent>*>(this));
        m_manager.Unsubscribe(static_cast<Velmora::IEventListener<ProductListChangedEvent>*>(this));
    }

    void OnEvent(const ProductChangedEvent& event) override
    {
        changed.push_back(event.key);
        const auto& products = m_manager.GetProducts();
        auto found = products.find(event.key);
        statuses.push_back(found == products.end() ? ProductStatus::Error : m_manager.GetProductStatus(event.key));
    }
    void OnEvent(const ProductListChangedEvent&) override { ++listChanged; }

    int CountStatus(ProductStatus status) const
    {
        int count = 0;
        for (ProductStatus seen : statuses)
            count += seen == status ? 1 : 0;
        return count;
    }
    bool SawStatus(ProductStatus status) const { return CountStatus(status) > 0; }

    std::vector<ProductKey> changed;
    std::vector<ProductStatus> statuses;
    int listChanged = 0;

private:
    UpdateManager& m_manager;
};

// The engine took the product's install back from the install thread (or never handed it over):
// it no longer reports the install as starting or in progress.
inline bool InstallCameBack(const UpdateManager& manager, const ProductKey& key)
{
    const ProductStatus status = manager.GetProductStatus(key);
    return status != ProductStatus::InstallerStart && status != ProductStatus::InstallInProgress;
}

// A loopback address nobody listens on: the port of a socket that was bound and closed again.
inline std::string ClosedLoopbackUrl()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const unsigned port = socket.address().port();
    socket.close();
    return "http://127.0.0.1:" + std::to_string(port);
}

// The engine's working directory as it requires it: present and private to the user.
inline void MakePrivateDirectory(const std::string& path)
{
    fs::create_directory(path);
    fs::permissions(path, fs::owner_all);
}

inline ProductInfo MakeInfo(const std::string& sku, const std::string& type = "soft")
{
    ProductInfo info;
    info.sku = sku;
    info.type = type;
    info.name = sku;
    info.localVersion = "0.0";
    return info;
}

// Product sku with its install records in prefs, where component kind is recorded as installed
// already (at hash): a release in components of it is then handled in component mode.
inline ProductInfo InfoWithInstalledComponent(const std::string& sku, const std::string& prefs, const std::string& kind,
                                              const std::string& hash)
{
    WriteFile(prefs + "/Install" + kind + ".info", kind + "\n" + hash + "\n");
    ProductInfo info = MakeInfo(sku);
    info.prefsPath = prefs + "/prefs.plist";
    return info;
}

} // namespace EngineTest
