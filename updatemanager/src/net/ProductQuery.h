#pragma once

#include "net/HttpClient.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// The resources server's answers for one pass over a product list, one request per product
// type. Made by UpdateManager::PrepareProductQuery on the engine's thread, run on any one
// thread (it waits on the network, bounded by the client's time-outs) and handed back to the
// engine's thread (UpdateManager::ProcessProductInfo with answers). It holds copies of all it
// needs and never touches the engine, so the engine stays with its one thread.
class ProductQuery
{
public:
    struct Group
    {
        std::string type;
        std::vector<std::string> skus;
        std::string url;
        // Set by Run when the answer arrived and is JSON.
        bool answered = false;
        // Set by Run when the server could not be reached: why.
        std::string connectionError;
        // Set by Run when the transfer itself failed (too slow, a refused redirect): why. An
        // error status of the server's says enough by itself and leaves it empty.
        std::string failureReason;
        boost::property_tree::ptree answer;
    };

    ProductQuery(std::vector<Group> groups, HttpClient::Headers headers);

    ProductQuery(const ProductQuery&) = delete;
    ProductQuery& operator=(const ProductQuery&) = delete;

    // Asks for every group in order; a server that cannot be reached ends the pass. Once only.
    void Run();
    // Safe from any thread: the request in progress ends within about a second and no other
    // one starts; the groups not answered stay so.
    void Abort();
    bool IsAborted() const { return m_aborted.load(); }

    // True once Run has returned; the groups may then be read on any thread.
    bool IsDone() const;
    // Waits at most limit for Run to return; true when it has.
    bool WaitUntilDone(std::chrono::milliseconds limit) const;

    // Read only once IsDone is true.
    const std::vector<Group>& GetGroups() const { return m_groups; }

private:
    void RunGroups();

    std::vector<Group> m_groups;
    HttpClient::Headers m_headers;
    HttpClient m_client;
    std::atomic<bool> m_aborted{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_doneChanged;
    bool m_done = false;
};

} // namespace Velmora::UpdateManager
