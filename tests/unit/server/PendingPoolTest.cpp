/*
 * Checks how a pool of five pending connections is shared between peer addresses: who gets in, who
 * is refused and whose slot is given up. The caller asks admit() first, which may already drop an
 * older entry, and calls add() only if the answer was yes. admit() reserves nothing, so a
 * connection that is never added takes no slot. The expected log lines are compared in full,
 * because they are part of the answer admit() returns.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/PendingPool.h"

namespace {

struct Conn {
    std::string peer;
};
using Pool = PendingPool<Conn>;

struct Arrival {
    std::string peer;
    bool admitted;
    std::string evicted;  // the peer whose slot went, or empty
    std::string line;
};

TEST(PendingPool, SharesItsSlotsFairlyBetweenPeers) {
    struct Case {
        const char* what;
        std::vector<Arrival> arrivals;
    };
    const std::string full = "pending pool full (5) — rejecting new conn";
    // In the second case a, b, b, a, c fill the pool. For d, a and b are tied at two slots, and a
    // has the oldest one, so a gives way. That leaves b, b, a, c, d, so b is now the busiest and
    // loses its first slot to e. With b, a, c, d, e all at one slot, age alone decides and f takes
    // b's.
    const Case cases[] = {
        {"two from one address, the third refused at once",
         {{"10.0.0.2", true, "", ""},
          {"10.0.0.2", true, "", ""},
          {"10.0.0.2", false, "", "pending pool: 10.0.0.2 holds 2 — rejecting new conn"}}},
        {"a full pool: an address with a slot is refused, a new one takes the oldest slot of "
         "the busiest",
         {{"a", true, "", ""},
          {"b", true, "", ""},
          {"b", true, "", ""},
          {"a", true, "", ""},
          {"c", true, "", ""},
          {"c", false, "", full},
          {"d", true, "a", "pending pool full (5) — oldest pending conn of a gives way to d"},
          {"e", true, "b", "pending pool full (5) — oldest pending conn of b gives way to e"},
          // One each now: the oldest slot of all goes (b's second).
          {"f", true, "b", "pending pool full (5) — oldest pending conn of b gives way to f"}}},
        {"an unknown address is one peer of its own",
         {{"", true, "", ""},
          {"", true, "", ""},
          {"", false, "", "pending pool: ? holds 2 — rejecting new conn"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pool pool;
        // Holds each added connection for the whole case, so none can disappear from the pool
        // merely because its last owner let go.
        std::vector<std::shared_ptr<Conn>> kept;
        for (const auto& arrival : c.arrivals) {
            SCOPED_TRACE(arrival.peer);
            auto admission = pool.admit(arrival.peer);
            EXPECT_EQ(admission.admitted, arrival.admitted);
            EXPECT_EQ(admission.evicted ? admission.evicted->peer : "", arrival.evicted);
            EXPECT_EQ(admission.line, arrival.line);
            // The evicted connection has left the pool by the time admit() returns; the caller
            // receives it only to close it.
            if (admission.evicted) EXPECT_FALSE(pool.contains(admission.evicted.get()));
            // A refused connection must not be added, or the pool would grow past its slots.
            if (!admission.admitted) continue;
            kept.push_back(std::make_shared<Conn>(Conn{arrival.peer}));
            pool.add(kept.back(), arrival.peer);
            EXPECT_LE(pool.size(), Pool::kSlots);
        }
    }
}

TEST(PendingPool, AFreedSlotIsTakenWithoutEvictionAndTakeAllEmptiesIt) {
    Pool pool;
    std::vector<std::shared_ptr<Conn>> conns;
    // Fills all five slots with no peer above two, so that each admission succeeds without an
    // eviction.
    for (const char* peer : {"a", "a", "b", "b", "c"}) {
        conns.push_back(std::make_shared<Conn>(Conn{peer}));
        ASSERT_TRUE(pool.admit(peer).admitted);
        pool.add(conns.back(), peer);
    }
    pool.erase(conns[0].get());  // authenticated or timed out
    // c already has a slot and would be refused in a full pool. With four entries left it gets its
    // second one and nobody gives way.
    auto admission = pool.admit("c");
    EXPECT_TRUE(admission.admitted);
    EXPECT_FALSE(admission.evicted);
    // Four and not five, since the connection just admitted was never added.
    EXPECT_EQ(pool.takeAll().size(), 4u);
    EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
