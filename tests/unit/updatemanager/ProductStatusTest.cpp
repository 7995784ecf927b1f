#include "records/ProductStatus.h"

#include <gtest/gtest.h>

#include <string>

using Velmora::UpdateManager::ProductStatus;
using Velmora::UpdateManager::ProductStatusText;

TEST(ProductStatusTest, EveryValueHasItsText)
{
    const char* const texts[] = {
        "unknown",
        "up-to-date",
        "update needed",
        "waiting for other downloads",
        "download in progress",
        "download paused",
        "download interrupted",
        "download error",
        "installer available",
        "installer start",
        "install in progress",
        "install complete",
        "uninstaller start",
        "uninstall in progress",
        "uninstall complete",
        "error",
    };
    for (int value = 0; value < 16; ++value)
        EXPECT_STREQ(ProductStatusText(static_cast<ProductStatus>(value)), texts[value]) << value;
    EXPECT_STREQ(ProductStatusText(ProductStatus::InstallComplete), "install complete");
}

TEST(ProductStatusTest, ValuesOutsideTheTableHaveTheUnknownStateText)
{
    for (std::int32_t value : {16, -1, 100, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(ProductStatusText(static_cast<ProductStatus>(value)), "<error state unknown>") << value;
}
