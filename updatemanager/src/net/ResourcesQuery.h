#pragma once

#include "net/HttpClient.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// Largest resources answer read: the descriptions of a few products are a few KiB, and the
// whole answer is held in memory and parsed.
constexpr std::size_t MaxResourcesAnswer = 4 * 1024 * 1024;

// base + "/api/resources/" + type + "/" + SKUs joined with ";" + "/" + platform + "/" + selector.
// Nothing is escaped here: the client encodes the request target.
std::string ComposeResourcesUrl(const std::string& base, const std::string& productType,
                                const std::vector<std::string>& skus, const std::string& platform,
                                const std::string& selector);

// Asks the resources server and parses its JSON answer into result. False when the answer did
// not arrive completely, is larger than MaxResourcesAnswer, nests deeper than MaxJsonNesting or
// is not JSON; the client's status then tells which (ConnectionFailed: the server was not
// reachable; Failed: refused for its size).
bool GetResources(HttpClient& client, const std::string& url, boost::property_tree::ptree& result,
                  const HttpClient::Headers& headers);

} // namespace Velmora::UpdateManager
