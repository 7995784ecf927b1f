#pragma once

// A real nginx for each test of a fixture, serving the files the fixture names; the tests are
// skipped where nginx is not installed.
#include "NginxServer.h"
#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Velmora::Test
{

class NginxFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!NginxServer::Available())
            GTEST_SKIP() << "nginx is not installed";
        nginx = std::make_unique<NginxServer>();
        ASSERT_TRUE(nginx->IsRunning()) << nginx->ErrorLog();
        for (const auto& [path, content] : Files())
            ASSERT_TRUE(WriteFile(nginx->Root() + path, content));
    }

    // Path below nginx's root and content of each file it serves.
    virtual std::vector<std::pair<std::string, std::string>> Files() const = 0;

    std::unique_ptr<NginxServer> nginx;
};

} // namespace Velmora::Test
