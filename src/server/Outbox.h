#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Protocol.h"
#include "server/Connection.h"

// How much media one connection may hold back (about a second of the
// stream), and how many bytes of control frames may wait unread. Media are
// thinned past their limits; control frames are never thinned, so a peer that
// lets them pile up past the budget has the connection closed instead.
struct OutboxLimits {
    size_t maxMediaBytes = 2 * 1024 * 1024;
    std::chrono::milliseconds maxMediaAge{1000};
    size_t controlBudget = SIZE_MAX;
};

struct OutboxStats {
    uint64_t droppedVideo = 0;  // VIDEO frames, keyframes included
    uint64_t droppedAudio = 0;
    uint64_t droppedBytes = 0;
    uint64_t droppedConfigs = 0;  // VIDEO_CFGs that went with a superseded keyframe
    uint64_t episodes = 0;
    uint64_t keyframeRequests = 0;
    uint64_t droppedAtOverflow = 0;  // frames thrown away when the control budget ran out
    size_t queuedBytes = 0;          // now, control and media
    size_t peakQueuedBytes = 0;
};

// The send queue of one connection, as a policy without I/O.
//
// Control frames (everything that is not VIDEO, VIDEO_CFG, AUDIO or
// AUDIO_CFG) are never dropped and go out ahead of queued media, in their own
// order. Media keep their order. Past the limits (bytes or the age of the
// oldest queued media frame):
// - a VIDEO that is not a keyframe is dropped, and so is every following one
//   until a keyframe, so the decoder never sees a broken reference chain; once
//   the media queue has drained the connection asks for a keyframe;
// - a keyframe is always kept, but replaces the video still queued before it
//   (with those frames' VIDEO_CFGs): it starts a new chain, so the queue
//   holds at most one keyframe beyond the limits;
// - the oldest AUDIO chunks are dropped; AUDIO_CFG never is.
// A VIDEO_CFG leaves together with the frame after it (its keyframe), so
// nothing comes between them. Frames are numbered 1, 2, 3, ... in the order
// they are taken, so the peer sees consecutive numbers whatever was dropped
// or reordered. Drops are counted and described in one log line per episode.
class Outbox {
public:
    using Clock = std::chrono::steady_clock;
    enum class Kind { control, videoConfig, keyframe, video, audioConfig, audio };

    struct Item {
        VQP::Bytes frame;
        Connection::SendCompletion completion;
        Kind kind = Kind::control;
        Clock::time_point queuedAt;
    };

    explicit Outbox(OutboxLimits limits = {}) : limits_(limits) {}

    // By the frame's header; frames too short for one count as control.
    static Kind classify(VQP::ByteView frame);

    // Queues a complete frame. Returns the frames this push dropped (possibly
    // the new one); the caller completes them.
    std::vector<Item> push(VQP::Bytes frame, Connection::SendCompletion completion,
                           Clock::time_point now);

    // The next frames to write, sequence numbers filled in: one frame, or a
    // VIDEO_CFG with the frame after it. Empty when nothing is ready; a
    // VIDEO_CFG waits for its keyframe unless `flush`.
    std::vector<Item> take(bool flush = false);

    struct Advice {
        bool requestKeyframe = false;
        std::optional<std::string> logLine;  // an episode of drops ended
    };
    // To be called after every push and every finished write: tells when the
    // drained queue needs a keyframe and when an episode of drops is over.
    Advice settle(Clock::time_point now);

    // Everything still queued, control first; for a connection that ends.
    std::vector<Item> takeAll();
    // The line of an episode still open, for a connection that ends.
    std::optional<std::string> closeEpisode(Clock::time_point now);

    // Applies to control frames pushed from now on.
    void setControlBudget(size_t bytes) { limits_.controlBudget = bytes; }
    // True once a control frame found the budget used up.
    bool overflowed() const { return overflowed_; }
    size_t controlBytes() const { return controlBytes_; }

    bool empty() const { return control_.empty() && media_.empty(); }
    size_t mediaBytes() const { return mediaBytes_; }
    const OutboxStats& stats() const { return stats_; }

private:
    enum class Video { passing, skipping, keyframeAsked };

    bool overLimits(Clock::time_point now, size_t extra) const;
    void drop(Item& item, std::vector<Item>& dropped, Clock::time_point now);
    void supersedeVideo(std::vector<Item>& dropped, Clock::time_point now);
    void dropOldestAudio(std::vector<Item>& dropped, Clock::time_point now);
    void stamp(Item& item);
    void updateQueued();
    void overflow(std::vector<Item>& dropped);

    OutboxLimits limits_;
    std::deque<Item> control_;
    std::deque<Item> media_;
    size_t controlBytes_ = 0;
    size_t mediaBytes_ = 0;
    Video video_ = Video::passing;
    bool overflowed_ = false;
    uint32_t seq_ = 0;
    OutboxStats stats_;

    bool episodeOpen_ = false;
    Clock::time_point episodeStart_;
    OutboxStats atEpisodeStart_;
};
