#pragma once

#include "Result.h"

#include <Poco/JSON/Object.h>

#include <string>

namespace Velmora::Tools
{

// The publisher's directory: releases/SKU.json holds the latest release
// description of a product, files/NAME the installers it points to.
class ReleaseStore
{
public:
    // Written into descriptions in place of the server's own address, so a
    // published root can be served from any port.
    static const std::string ServerPlaceholder;

    explicit ReleaseStore(std::string root);

    // Names from requests and command lines become file names under the
    // root; only plain names are accepted so none can point elsewhere.
    static bool IsSafeName(const std::string& name);

    const std::string& Root() const { return root; }
    std::string ReleasesDirectory() const;
    std::string FilesDirectory() const;
    std::string DescriptionPath(const std::string& sku) const;
    std::string InstallerPath(const std::string& name) const;

    // Reads the release description of a SKU, with the placeholder replaced by
    // baseUrl. Fails when the SKU has no readable description; the reason then says
    // why (empty for a SKU that is simply not published).
    Result ReadDescription(const std::string& sku, const std::string& baseUrl,
                           Poco::JSON::Object::Ptr& description) const;

private:
    std::string root;
};

} // namespace Velmora::Tools
