#pragma once

#include "engine/Events.h"
#include "engine/ProductData.h"
#include "records/ProductInfo.h"
#include "records/ProductKey.h"
#include "net/ProductQuery.h"
#include "Result.h"
#include "WakeUp.h"
#include "net/SSLContextInitializer.h"
#include "engine/WorkingDirectory.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Velmora::Signing
{
class TrustedKeys;
} // namespace Velmora::Signing

namespace Velmora::UpdateManager
{

// The update engine: the product table, the merge of local information with the resources
// server's descriptions, the installer records, downloads and installs. Runs on one thread
// (the message thread) and takes no locks; events are delivered synchronously on that thread.
// Nothing here throws to the caller except GetProduct for an unknown key.
class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public Velmora::UpdateManager::SSLContextInitializer
{
public:
    using ProductMap = std::map<ProductKey, ProductData>;
    using HeaderMap = std::map<std::string, std::string>;

    static constexpr const char* DefaultWorkingDirectory = "/tmp/Velmora";

    // The working directory is where installers are downloaded; tests pass their own.
    UpdateManager(const std::string& scannerDefinitionPath, const std::string& server, const std::string& platform,
                  const std::string& workingDirectory = DefaultWorkingDirectory);
    ~UpdateManager() override;

    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // The two sources share operation names; make them both visible for overload resolution.
    using EventSource<ProductListChangedEvent>::Subscribe;
    using EventSource<ProductChangedEvent>::Subscribe;
    using EventSource<ProductListChangedEvent>::Unsubscribe;
    using EventSource<ProductChangedEvent>::Unsubscribe;
    using EventSource<ProductListChangedEvent>::Notify;
    using EventSource<ProductChangedEvent>::Notify;

    // Product processing.
    void ProcessProductInfo(const std::vector<ProductInfo>& products);
    void ProcessSingleProduct(const ProductInfo& info);
    // The same in steps, for a caller whose thread must not wait on the network: the query for
    // the products (without groups when the server is not asked) runs on any thread, and its
    // answers are then processed here with the products' local information.
    std::shared_ptr<ProductQuery> PrepareProductQuery(const std::vector<ProductInfo>& products) const;
    void ProcessProductInfo(const std::vector<ProductInfo>& products, const ProductQuery& answers);
    // Fails, with the reason, when the answers leave the product without a release that can
    // be downloaded: the server could not be asked, does not know it, or its version is no number.
    Result ProcessSingleProduct(const ProductInfo& info, const ProductQuery& answers);
    bool RefreshProduct(const ProductKey& key);
    void RefreshInstallers(ProductMap::iterator first, ProductMap::iterator last);
    void ReadComponentInfo(ProductData& record);
    // Working directory + last segment of the URL. Empty when that segment is empty, "." or
    // "..": such a name would point at the working directory or its parent, never a file.
    std::string GetInstallerPath(const std::string& url) const;
    // Throws std::out_of_range for a key the table does not hold.
    ProductData& GetProduct(const ProductKey& key);
    // The product's status as the engine stands by it: "install in progress" while the install
    // thread has the record, whatever the worker has written into it so far, until
    // ProcessCompletedInstalls has taken it back and settled it. Callers act on this, not on
    // the record's own status field. Throws std::out_of_range for a key the table does not hold.
    ProductStatus GetProductStatus(const ProductKey& key) const;
    const ProductMap& GetProducts() const { return m_products; }

    // Downloads and installs. A download or install that cannot be launched fails with the
    // reason; one that fails later leaves its reason in the record's failureReason.
    Result LaunchDownload(const ProductKey& key, bool restart);
    bool StopProductDownload(const ProductKey& key);
    bool CancelProductDownload(const ProductKey& key);
    Result LaunchInstall(const ProductKey& key, bool silent, const std::string& launchArguments,
                         const std::string& destinationDirectory);
    // One engine step: downloader states become statuses and events.
    void Update();
    // Called from worker threads whenever a step has something to take up (a download ended,
    // an install finished) and after LaunchInstall, so that the caller steps the engine at once
    // rather than on its next poll. Must be quick and safe from any thread; no call is made
    // once the engine is gone. Null: none.
    void SetWakeUp(std::shared_ptr<WakeUp> wakeUp);
    // Takes finished installs back from the install thread and publishes their outcome. The
    // record is refreshed from the files on disk only, never from the server, so that nothing
    // waits on the network once an install is complete (RefreshProduct asks the server). A
    // complete install makes the release it installed the product's local version, unless that
    // already names a newer one: no scanner would tell the engine otherwise.
    void ProcessCompletedInstalls();
    // What a record the install thread handed back stands for: "install complete" stays, every
    // other status (an error, a vanished installer, a worker that gave up halfway) is a failed
    // install, so that whoever waits on the record always gets a decision.
    static ProductStatus SettleInstallStatus(ProductStatus returned);
    // The working directory must be this user's own private folder (created 0700 when missing);
    // fails with the reason otherwise. For a caller that does not keep the folder open.
    static Result PrepareWorkingDirectory(const std::string& directory);

    // Overall download progress of a record, a fraction between 0 and 1.
    static double GetDownloadProgress(const ProductData& record);
    // Whether the product's download attempt that just ended left more of its files to keep
    // (a resume fetches their last 32 KiB again) than any attempt before it: an attempt that
    // did not is a failure of the link, one that did only an interruption.
    bool LastDownloadAttemptProgressed(const ProductKey& key) const;

    // Settings.
    const std::string& GetServer() const { return m_server; }
    void SetServer(const std::string& server) { m_server = server; }
    const HeaderMap& GetRequestHeaders() const { return m_requestHeaders; }
    void SetRequestHeaders(const HeaderMap& headers) { m_requestHeaders = headers; }
    const std::string& GetScannerDefinitionPath() const { return m_scannerDefinitionPath; }
    bool GetQueryServer() const { return m_queryServer; }
    void SetQueryServer(bool queryServer) { m_queryServer = queryServer; }
    bool GetSilentInstall() const { return m_silentInstall; }
    void SetSilentInstall(bool silentInstall) { m_silentInstall = silentInstall; }
    const std::string& GetPlatform() const { return m_platform; }
    const std::string& GetWorkingDirectory() const { return m_workingDirectory.Path(); }
    // The maker's keys that downloaded releases must be signed with. Read once from the
    // bundle when first needed, unless set before; never null, possibly empty.
    const std::shared_ptr<const Signing::TrustedKeys>& GetReleaseKeys();
    void SetReleaseKeys(std::shared_ptr<const Signing::TrustedKeys> keys);

private:
    void SetUpInstaller(ProductData& record, const ProductKey& key, const std::string& installerPath);
    // Why the answers left record without a release that can be downloaded.
    Result ExplainUnusableDescription(const ProductData& record, const ProductQuery& answers) const;
    // The status decision, with file-system errors logged instead of thrown.
    void RunUpdateStatus(ProductData& record);
    Result EnsureDownloadDirectory(const std::string& directory);
    // From the hand-over until ProcessCompletedInstalls takes the record back; meanwhile no
    // operation writes its status or its files.
    bool WithInstallThread(const ProductKey& key) const { return m_withInstallThread.count(key) != 0; }
    ProductStatus ReportedStatus(const ProductKey& key, const ProductData& record) const;
    void DumpProducts();
    Result LaunchDownloadUnguarded(const ProductKey& key, bool restart);
    bool CancelProductDownloadUnguarded(const ProductKey& key);
    void UpdateRecord(const ProductKey& key, ProductData& record);
    static void LogStatusSwitch(const ProductKey& key, ProductStatus from, ProductStatus to);
    void FinishDownload(const ProductKey& key, ProductData& record);
    // The local version after a complete install of installedVersion.
    static void TakeAsInstalled(ProductData& record, const std::string& installedVersion);
    void NoteDownloadAttemptEnd(const ProductKey& key, const ProductData& record);
    // The engine takes no locks: it must stay on the thread that made it.
    bool OnEngineThread() const { return std::this_thread::get_id() == m_engineThread; }

    struct DownloadAttempts
    {
        // The most bytes of the product's files any attempt left to keep.
        std::int64_t mostKept = 0;
        bool progressed = false;
    };

    // The local product scanner would come first; this updater gives it no definition file,
    // so it would know no products and is left out.
    std::string m_server;
    HeaderMap m_requestHeaders;
    ProductMap m_products;
    std::string m_scannerDefinitionPath;
    bool m_queryServer = true;
    bool m_silentInstall = false;
    std::string m_platform;
    WorkingDirectory m_workingDirectory;
    std::shared_ptr<WakeUp> m_wakeUp;
    // Null until first needed: tests and query-only runs never touch the bundle's keys.
    std::shared_ptr<const Signing::TrustedKeys> m_releaseKeys;
    // Records handed to the install thread and not yet taken back (the thread writes them),
    // with the release version each one installs.
    std::map<ProductKey, std::string> m_withInstallThread;
    // Whether unpacks a killed run left halfway in the working directory were put right.
    bool m_unpacksRecovered = false;
    // Per product, since its first download launch; cleared when its files are deleted.
    std::map<ProductKey, DownloadAttempts> m_downloadAttempts;
    const std::thread::id m_engineThread = std::this_thread::get_id();
};

} // namespace Velmora::UpdateManager
