#include "engine/ProductData.h"

#include "net/BackgroundDownloader.h"

namespace Velmora::UpdateManager
{

ProductData::ProductData() : downloader(std::make_shared<BackgroundDownloader>())
{
}

} // namespace Velmora::UpdateManager
