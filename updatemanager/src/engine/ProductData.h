#pragma once

#include "records/Installer.h"
#include "records/ProductDescription.h"

#include <memory>

namespace Velmora::UpdateManager
{

class BackgroundDownloader;

// The engine's record of one product. Copies share the downloader, which a running download
// task also holds, so the transfer outlives neither the record nor the task.
struct ProductData
{
    // A fresh record owns a new downloader and an installer in its initial state.
    ProductData();

    ProductDescription description;
    Installer installer;
    std::shared_ptr<BackgroundDownloader> downloader;
};

} // namespace Velmora::UpdateManager
