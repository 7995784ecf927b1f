#pragma once

#include "records/ProductKey.h"

#include <functional>
#include <set>

namespace Velmora
{

// Receives events of one type. Listeners are not owned by their source: a listener
// unsubscribes before it goes away.
template <typename E>
class IEventListener
{
public:
    virtual ~IEventListener() = default;
    virtual void OnEvent(const E& event) = 0;
};

// Synchronous publisher: Notify calls every subscribed listener on the caller's thread,
// in increasing address order. No locking: sources and listeners live on one thread.
template <typename E>
class EventSource
{
public:
    virtual ~EventSource() = default;

    void Subscribe(IEventListener<E>* listener) { m_listeners.insert(listener); }

    void Unsubscribe(IEventListener<E>* listener) { m_listeners.erase(listener); }

    // A listener must not subscribe or unsubscribe on this source from inside OnEvent.
    void Notify(const E& event)
    {
        for (IEventListener<E>* listener : m_listeners)
        {
            if (listener)
                listener->OnEvent(event);
        }
    }

private:
    // std::less gives a total order on pointers, which the built-in < does not promise.
    std::set<IEventListener<E>*, std::less<IEventListener<E>*>> m_listeners;
};

namespace UpdateManager
{

// Raised once at the end of every product refresh.
struct ProductListChangedEvent
{
};

// A product's record changed (status, set-up, finished install).
struct ProductChangedEvent
{
    ProductKey key;
};

// Download progress of one product: progress is a fraction between 0 and 1 while running,
// and 100.0 in the single event with completed set.
struct DownloadProgressEvent
{
    ProductKey key;
    double progress = 0.0;
    bool completed = false;
    bool interrupted = false;
};

// An install attempt came back from the install thread; success means the refreshed product
// is up to date.
struct InstallFinishedEvent
{
    ProductKey key;
    bool success = false;
    bool uninstall = false;
};

} // namespace UpdateManager

// The events are also reachable from the Velmora namespace, beside their sources.
using UpdateManager::DownloadProgressEvent;
using UpdateManager::InstallFinishedEvent;
using UpdateManager::ProductChangedEvent;
using UpdateManager::ProductListChangedEvent;

} // namespace Velmora
