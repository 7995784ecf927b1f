/*
 * Builds the address of a resources request and turns the server's answer into a property tree.
 * GetResources sends the request, collects the whole body in memory, checks how the transfer ended
 * and parses only a complete body, so a truncated answer is not mistaken for bad JSON.
 */
#include "ResourcesQuery.h"

#include "CLog.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* LogCategory = "web";

void DumpReceived(const std::string& text)
{
    VELMORA_LOG(LogCategory, LogLevel::Debug, "Received:\n" << text);
}

} // namespace

std::string ComposeResourcesUrl(const std::string& base, const std::string& productType,
                                const std::vector<std::string>& skus, const std::string& platform,
                                const std::string& selector)
{
    // SKUs "a" and "b" of type "t" on platform "p" with selector "s" give base +
    // "/api/resources/t/a;b/p/s".
    return base + "/api/resources/" + productType + "/" + boost::algorithm::join(skus, ";") + "/" + platform + "/"
           + selector;
}

bool GetResources(HttpClient& client, const std::string& url, boost::property_tree::ptree& result,
                  const HttpClient::Headers& headers)
{
    client.Request(url, headers);
    if (!client.IsSuccess())
        return false;

    std::ostringstream buffer;
    while (client.IsBodyPending())
        client.ReadChunk(buffer);

    // The loop above ends once nothing is pending, which also happens after a broken transfer, so
    // the final status has to be read after it.
    switch (client.GetStatus())
    {
    case TransferStatus::Complete:
        break;
    case TransferStatus::Interrupted:
        VELMORA_LOG(LogCategory, LogLevel::Error, "Failed to get resources, connection interrupted.");
        return false;
    case TransferStatus::ConnectionFailed:
        VELMORA_LOG(LogCategory, LogLevel::Error, "Failed to get resources, connection failed.");
        return false;
    default:
        VELMORA_LOG(LogCategory, LogLevel::Error, "Failed to get resources. Unknown error.");
        return false;
    }

    // The text is kept apart from the stream that parsing consumes, so the handlers below can
    // still log all of it.
    const std::string text = buffer.str();
    try
    {
        std::istringstream in(text);
        boost::property_tree::read_json(in, result);
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Invalid json format Response: " << e.what());
        DumpReceived(text);
        return false;
    }
    catch (...)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Fatal error reading json response.");
        DumpReceived(text);
        return false;
    }
    return true;
}

} // namespace Velmora::UpdateManager
