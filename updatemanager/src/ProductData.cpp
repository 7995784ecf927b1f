/*
 * Gives each ProductData its own downloader at construction, provided the downloader's header is
 * found at build time.
 */
#include "ProductData.h"

#if __has_include("BackgroundDownloader.h")
#include "BackgroundDownloader.h"
#define VELMORA_HAVE_DOWNLOADER 1
#endif

namespace Velmora::UpdateManager
{

ProductData::ProductData()
#ifdef VELMORA_HAVE_DOWNLOADER
    : downloader(std::make_shared<BackgroundDownloader>())
#endif
{
}

} // namespace Velmora::UpdateManager
