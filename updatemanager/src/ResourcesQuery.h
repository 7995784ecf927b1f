#pragma once

#include "HttpClient.h"

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// base + "/api/resources/" + type + "/" + SKUs joined with ";" + "/" + platform + "/" + selector.
// Nothing is escaped here: the client encodes the request target.
std::string ComposeResourcesUrl(const std::string& base, const std::string& productType,
                                const std::vector<std::string>& skus, const std::string& platform,
                                const std::string& selector);

// Asks the resources server and parses its JSON answer into result. False when the answer did
// not arrive completely or is not JSON; the client's status then tells which (ConnectionFailed:
// the server was not reachable).
bool GetResources(HttpClient& client, const std::string& url, boost::property_tree::ptree& result,
                  const HttpClient::Headers& headers);

} // namespace Velmora::UpdateManager
