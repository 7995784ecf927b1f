#pragma once

#include "engine/UpdateManager.h"

#include <string>

namespace Velmora::Updater
{

// One updater per product at a time: two would share the download file, delete each other's
// download and start the product twice. The lock is flock(2) on "<working directory>/.<SKU>.lock",
// held until the process ends or replaces itself with the product (the descriptor is close-on-exec,
// so the product never holds it).
class SkuLock
{
public:
    SkuLock() = default;
    ~SkuLock();
    SkuLock(const SkuLock&) = delete;
    SkuLock& operator=(const SkuLock&) = delete;

    // Checks the working directory first (the user's own private folder, created when missing),
    // then takes the lock without waiting. Fails with the reason; "another updater for SKU is
    // running" when it is held.
    Result Acquire(const std::string& workingDirectory, const std::string& sku);
    bool Held() const { return descriptor >= 0; }

    // The lock file's name for sku: bytes other than letters, digits, '.', '_', '-' and '+' are
    // written as %XX, so that no SKU leaves the folder or names another SKU's file.
    static std::string FileName(const std::string& sku);

private:
    int descriptor = -1;
};

} // namespace Velmora::Updater
