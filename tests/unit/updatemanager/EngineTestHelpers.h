#pragma once

// Small fixtures shared by the engine's tests: temporary folders, files, a captured log and
// listeners that record what the engine publishes.

#include "CLog.h"
#include "Events.h"
#include "UpdateManager.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace EngineTest
{

namespace fs = boost::filesystem;
using namespace Velmora::UpdateManager;

class TempDir
{
public:
    TempDir() : m_path(fs::temp_directory_path() / fs::unique_path("velmora-engine-%%%%-%%%%-%%%%"))
    {
        fs::create_directories(m_path);
    }
    ~TempDir()
    {
        boost::system::error_code ignored;
        fs::permissions(m_path, fs::owner_all, ignored);
        fs::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

inline void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Turns the log on for the engine's own category only (other categories stay quiet, so that
// background threads never write) and collects its lines from standard output.
class LogCapture
{
public:
    LogCapture()
    {
        m_config = (fs::temp_directory_path() / fs::unique_path("velmora-log-%%%%-%%%%.conf")).string();
        WriteFile(m_config, "LogInRelease 1\n"
                            "update_manager debug\n"
                            "download assert\nweb assert\ninit assert\ninstall assert\n"
                            "description assert\ntiming assert\n");
        m_saved = std::cout.rdbuf(m_captured.rdbuf());
        CLog::Instance().LoadConfiguration(m_config, false, true);
        m_captured.str("");
    }
    ~LogCapture()
    {
        WriteFile(m_config, "");
        CLog::Instance().LoadConfiguration(m_config, false, true);
        std::cout.rdbuf(m_saved);
        boost::system::error_code ignored;
        fs::remove(m_config, ignored);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return m_captured.str(); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    void Clear() { m_captured.str(""); }

private:
    std::string m_config;
    std::ostringstream m_captured;
    std::streambuf* m_saved = nullptr;
};

// Records every event the manager raises, with the product's status at the time.
class EventRecorder : public Velmora::IEventListener<ProductChangedEvent>,
                      public Velmora::IEventListener<ProductListChangedEvent>,
                      public Velmora::IEventListener<DownloadProgressEvent>,
                      public Velmora::IEventListener<InstallFinishedEvent>
{
public:
    explicit EventRecorder(UpdateManager& manager) : m_manager(manager)
    {
        manager.Subscribe(static_cast<Velmora::IEventListener<ProductChangedEvent>*>(this));
        manager.Subscribe(static_cast<Velmora::IEventListener<ProductListChangedEvent>*>(this));
        manager.Subscribe(static_cast<Velmora::IEventListener<DownloadProgressEvent>*>(this));
        manager.Subscribe(static_cast<Velmora::IEventListener<InstallFinishedEvent>*>(this));
    }
    ~EventRecorder() override
    {
        m_manager.Unsubscribe(static_cast<Velmora::IEventListener<ProductChangedEvent>*>(this));
        m_manager.Unsubscribe(static_cast<Velmora::IEventListener<ProductListChangedEvent>*>(this));
        m_manager.Unsubscribe(static_cast<Velmora::IEventListener<DownloadProgressEvent>*>(this));
        m_manager.Unsubscribe(static_cast<Velmora::IEventListener<InstallFinishedEvent>*>(this));
    }

    void OnEvent(const ProductChangedEvent& event) override
    {
        changed.push_back(event.key);
        const auto& products = m_manager.GetProducts();
        auto found = products.find(event.key);
        statuses.push_back(found == products.end() ? ProductStatus::Error : found->second.installer.status.load());
    }
    void OnEvent(const ProductListChangedEvent&) override { ++listChanged; }
    void OnEvent(const DownloadProgressEvent& event) override { progress.push_back(event); }
    void OnEvent(const InstallFinishedEvent& event) override { finished.push_back(event); }

    int CompletedDownloads() const
    {
        int count = 0;
        for (const DownloadProgressEvent& event : progress)
            count += event.completed ? 1 : 0;
        return count;
    }
    bool SawStatus(ProductStatus status) const
    {
        for (ProductStatus seen : statuses)
        {
            if (seen == status)
                return true;
        }
        return false;
    }

    std::vector<ProductKey> changed;
    std::vector<ProductStatus> statuses;
    int listChanged = 0;
    std::vector<DownloadProgressEvent> progress;
    std::vector<InstallFinishedEvent> finished;

private:
    UpdateManager& m_manager;
};

// A loopback address nobody listens on: the port of a socket that was bound and closed again.
inline std::string ClosedLoopbackUrl()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const unsigned port = socket.address().port();
    socket.close();
    return "http://127.0.0.1:" + std::to_string(port);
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

} // namespace EngineTest
