#pragma once

#include "ReleaseStore.h"
#include "ServerSettings.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <string>
#include <vector>

namespace Velmora::Tools
{

// Answers the resources query and serves installer files.
//   GET /api/resources/TYPE/SKUS/mac/latest  -> {"resources": [...]}
//   GET /files/NAME                           -> the file, with Range support
class ResourcesRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit ResourcesRequestHandler(ServerSettings& settings);

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    // SKU lists arrive joined by ";" (or %3B) or by ","; empty items and
    // repeats are dropped, order is kept.
    static std::vector<std::string> SplitSkus(const std::string& list);

private:
    struct Outcome
    {
        int status = 0;
        std::string detail;
    };

    // Whether an answer carries its body (GET) or only its head (HEAD).
    enum class BodyMode
    {
        Send,
        Omit,
    };

    Outcome Route(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    Outcome AnswerResources(const std::string& skuList, BodyMode bodyMode, Poco::Net::HTTPServerResponse& response);
    Outcome ServeFile(const std::string& name, Poco::Net::HTTPServerRequest& request, BodyMode bodyMode,
                      Poco::Net::HTTPServerResponse& response);
    Outcome SendText(Poco::Net::HTTPServerResponse& response, int status, const std::string& contentType,
                     const std::string& body, BodyMode bodyMode);
    void LogLine(const std::string& line);

    ServerSettings& settings;
    ReleaseStore store;
};

class ResourcesHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit ResourcesHandlerFactory(ServerSettings& settings);
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    ServerSettings& settings;
};

} // namespace Velmora::Tools
