#pragma once

#include "records/ProductKey.h"
#include "records/ProductStatus.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// A value read on one thread while another writes it whole. Relaxed order is enough because
// nothing else is published through it; unlike std::atomic it copies, so records stay copyable.
template <typename T>
class RelaxedAtomic
{
public:
    RelaxedAtomic(T value = T{}) : m_value(value) {}
    RelaxedAtomic(const RelaxedAtomic& other) : m_value(other.load()) {}
    RelaxedAtomic& operator=(const RelaxedAtomic& other)
    {
        store(other.load());
        return *this;
    }
    RelaxedAtomic& operator=(T value)
    {
        store(value);
        return *this;
    }

    operator T() const { return load(); }
    T load() const { return m_value.load(std::memory_order_relaxed); }
    void store(T value) { m_value.store(value, std::memory_order_relaxed); }

private:
    std::atomic<T> m_value;
};

// One separately installable part of a product's installer.
struct InstallerComponent
{
    std::string downloadUrl;
    // Local file of the downloaded component.
    std::string filePath;
    RelaxedAtomic<ProductStatus> status{ProductStatus::Unknown};
    // Hash recorded for the installed component.
    std::string installedHash;
    // Hash of the latest component, from the product description.
    std::string hash;
    bool infoFound = false;

    InstallerComponent() = default;
    // Derives the status at once, as every added component must have one.
    InstallerComponent(std::string componentDownloadUrl, std::string componentFilePath,
                       std::string componentInstalledHash, std::string componentHash, bool componentInfoFound);

    // Up-to-date when the installed hash equals the latest one, update needed when there is
    // something to download and somewhere to put it, unknown otherwise.
    void DeriveStatus();
};

// How one product is installed and where its installation stands. The product record owns it;
// the install queues carry plain pointers to it. While the install thread holds it, that thread
// alone writes it; its status is the worker's and not settled until the record is handed back.
class Installer
{
public:
    Installer() = default;
    Installer(const Installer&) = default;
    Installer& operator=(const Installer&) = default;
    virtual ~Installer() = default;

    // Silent, with components that all have a URL, and at least one of them neither waiting for
    // a download nor downloaded: then the product is downloaded and installed part by part.
    // Logs when a silent record has a component without a URL.
    // Once KeepComponentMode has run, the answer it kept instead; a kept component mode still
    // needs components that all have a URL.
    bool IsComponentMode() const;
    // Keeps the present answer of IsComponentMode: the files at hand were downloaded in that
    // form, and an install launched with another silent flag must install those files, not
    // look for the other form's.
    void KeepComponentMode();

    bool initialised = false;
    ProductKey productKey;
    std::string installerUrl;
    // Download directory + last path segment of installerUrl; its confirmation adds ".confirm".
    std::string installerPath;
    // Size of the downloaded file (or sum over components), kept by UpdateStatus.
    std::int64_t downloadedSize = 0;
    RelaxedAtomic<ProductStatus> status{ProductStatus::Error};
    bool silent = false;
    // Only written into the install thread's "Run" log line.
    std::string launchArguments;
    // Where archives are unpacked; empty means next to the archive.
    std::string destinationDirectory;
    // -1.0: no progress known.
    RelaxedAtomic<double> progress{-1.0};
    std::vector<InstallerComponent> components;
    // Why the last download or install failed or broke off, in words for the user; empty after
    // one that did not.
    std::string failureReason;

private:
    bool EveryComponentHasUrl() const;

    // Set by KeepComponentMode.
    std::optional<bool> m_keptComponentMode;
};

} // namespace Velmora::UpdateManager
