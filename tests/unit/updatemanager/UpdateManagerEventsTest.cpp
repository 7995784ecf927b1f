/*
 * Checks how EventSource hands a ProductChangedEvent to its listeners. The tests subscribe
 * recording listeners by pointer, call Notify and then compare what the listeners stored, which
 * works because delivery has finished when Notify returns. A listener keeps the keys it received,
 * and several listeners can share one list of pointers that shows the order of calls between them.
 */
#include "engine/Events.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

using Velmora::EventSource;
using Velmora::IEventListener;
using Velmora::UpdateManager::ProductChangedEvent;
using Velmora::UpdateManager::ProductKey;

struct RecordingListener : IEventListener<ProductChangedEvent>
{
    explicit RecordingListener(std::vector<const RecordingListener*>* calls = nullptr) : calls(calls) {}

    void OnEvent(const ProductChangedEvent& event) override
    {
        received.push_back(event.key);
        if (calls)
            calls->push_back(this);
    }

    // Not owned, and null when a test does not compare the order between listeners. The vector it
    // points to must outlive the notifications.
    std::vector<const RecordingListener*>* calls;
    std::vector<ProductKey> received;
};

TEST(EventSource, NotifyWithoutListenersDoesNothing)
{
    EventSource<ProductChangedEvent> source;
    source.Notify(ProductChangedEvent{ProductKey("A", "soft")});
    SUCCEED();
}

TEST(EventSource, ListenerSubscribedTwiceReceivesEachEventOnce)
{
    EventSource<ProductChangedEvent> source;
    RecordingListener listener;
    source.Subscribe(&listener);
    source.Subscribe(&listener);
    source.Notify(ProductChangedEvent{ProductKey("A", "soft")});
    ASSERT_EQ(listener.received.size(), 1u);
    EXPECT_EQ(listener.received[0], ProductKey("A", "soft"));
}

TEST(EventSource, UnsubscribeStopsDeliveryAndUnknownListenerIsIgnored)
{
    EventSource<ProductChangedEvent> source;
    RecordingListener subscribed;
    RecordingListener stranger;
    source.Subscribe(&subscribed);
    source.Unsubscribe(&stranger);
    source.Notify(ProductChangedEvent{ProductKey("A", "soft")});
    EXPECT_EQ(subscribed.received.size(), 1u);
    EXPECT_TRUE(stranger.received.empty());

    source.Unsubscribe(&subscribed);
    source.Notify(ProductChangedEvent{ProductKey("B", "soft")});
    EXPECT_EQ(subscribed.received.size(), 1u);
}

TEST(EventSource, ListenersAreCalledOnceEachInAddressOrder)
{
    std::vector<const RecordingListener*> calls;
    // The four elements are copies of one temporary, so they all append to the same calls vector.
    // A vector stores its elements at rising addresses, so index order is the expected address
    // order. It must not grow once Subscribe has taken the addresses.
    std::vector<RecordingListener> listeners(4, RecordingListener(&calls));
    EventSource<ProductChangedEvent> source;
    // Subscribing in reverse must not change the order of delivery.
    for (auto it = listeners.rbegin(); it != listeners.rend(); ++it)
        source.Subscribe(&*it);
    source.Notify(ProductChangedEvent{ProductKey("A", "soft")});
    ASSERT_EQ(calls.size(), listeners.size());
    for (std::size_t i = 0; i < listeners.size(); ++i)
        EXPECT_EQ(calls[i], &listeners[i]);
}

TEST(EventSource, NullListenerIsSkipped)
{
    EventSource<ProductChangedEvent> source;
    RecordingListener listener;
    source.Subscribe(nullptr);
    source.Subscribe(&listener);
    source.Notify(ProductChangedEvent{ProductKey("A", "soft")});
    EXPECT_EQ(listener.received.size(), 1u);
}

TEST(EventSource, EventsCarryTheirFields)
{
    RecordingListener listener;
    EventSource<ProductChangedEvent> source;
    source.Subscribe(&listener);
    source.Notify(ProductChangedEvent{ProductKey("S", "game")});
    ASSERT_EQ(listener.received.size(), 1u);
    EXPECT_EQ(listener.received[0], ProductKey("S", "game"));
}

} // namespace
