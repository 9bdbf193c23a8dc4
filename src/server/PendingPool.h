#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The connections that have not authenticated yet, shared fairly between peer
// addresses: at most kSlots in all and kPerPeer from one address, so idle
// connections from one machine can never lock everyone else out. When the pool
// is full, a peer that holds no slot takes the oldest slot of the address that
// holds the most (of two such addresses, the one whose oldest slot is older).
// Not thread-safe: the server queue owns it.
template <class Session>
class PendingPool {
public:
    static constexpr size_t kSlots = 5;
    static constexpr size_t kPerPeer = 2;

    struct Admission {
        bool admitted = false;
        std::shared_ptr<Session> evicted;  // taken out of the pool to make room
        std::string line;                  // what to log, if anything
    };

    // Decides on a newcomer from `peer`; an eviction is already done when this returns.
    Admission admit(const std::string& peer) {
        Admission out;
        if (const size_t held = heldBy(peer); held >= kPerPeer) {
            out.line = "pending pool: " + shown(peer) + " holds " + std::to_string(held) +
                       " — rejecting new conn";
            return out;
        }
        if (slots_.size() < kSlots) {
            out.admitted = true;
            return out;
        }
        if (heldBy(peer) > 0) {
            out.line =
                "pending pool full (" + std::to_string(slots_.size()) + ") — rejecting new conn";
            return out;
        }
        const Session* victim = oldestOfBusiestPeer();
        auto it = slots_.find(victim);
        out.line = "pending pool full (" + std::to_string(slots_.size()) +
                   ") — oldest pending conn of " + shown(it->second.peer) + " gives way to " +
                   shown(peer);
        out.evicted = std::move(it->second.session);
        slots_.erase(it);
        out.admitted = true;
        return out;
    }

    void add(std::shared_ptr<Session> session, std::string peer) {
        const Session* id = session.get();
        slots_[id] = Slot{std::move(session), std::move(peer), nextOrder_++};
    }
    bool contains(const Session* id) const { return slots_.count(id) != 0; }
    void erase(const Session* id) { slots_.erase(id); }
    size_t size() const { return slots_.size(); }
    // Empties the pool, giving back what it held.
    std::vector<std::shared_ptr<Session>> takeAll() {
        std::vector<std::shared_ptr<Session>> all;
        for (auto& [id, slot] : slots_) all.push_back(std::move(slot.session));
        slots_.clear();
        return all;
    }

private:
    struct Slot {
        std::shared_ptr<Session> session;
        std::string peer;
        uint64_t order = 0;  // admission order: lower is older
    };

    static std::string shown(const std::string& peer) { return peer.empty() ? "?" : peer; }

    size_t heldBy(const std::string& peer) const {
        size_t n = 0;
        for (const auto& [id, slot] : slots_) n += slot.peer == peer;
        return n;
    }

    const Session* oldestOfBusiestPeer() const {
        // Per peer: how many slots and its oldest one.
        std::map<std::string, std::pair<size_t, const Slot*>> peers;
        for (const auto& [id, slot] : slots_) {
            auto& [count, oldest] = peers[slot.peer];
            ++count;
            if (!oldest || slot.order < oldest->order) oldest = &slot;
        }
        const Slot* chosen = nullptr;
        size_t most = 0;
        for (const auto& [peer, entry] : peers) {
            const auto& [count, oldest] = entry;
            if (count > most || (count == most && oldest->order < chosen->order)) {
                most = count;
                chosen = oldest;
            }
        }
        return chosen->session.get();
    }

    std::map<const Session*, Slot> slots_;
    uint64_t nextOrder_ = 0;
};
