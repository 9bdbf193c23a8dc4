#include "server/Outbox.h"

#include <cstdio>

using VQP::MsgType;

Outbox::Kind Outbox::classify(VQP::ByteView frame) {
    if (frame.size() < VQP::kHeaderSize) return Kind::control;
    auto type = VQP::msgTypeFromRaw(frame[5]);
    if (!type) return Kind::control;
    switch (*type) {
        case MsgType::videoCfg:
            return Kind::videoConfig;
        case MsgType::video:
            return (VQP::u16BE(frame, 6) & VQP::kFlagKeyframe) ? Kind::keyframe : Kind::video;
        case MsgType::audioCfg:
            return Kind::audioConfig;
        case MsgType::audio:
            return Kind::audio;
        default:
            return Kind::control;
    }
}

bool Outbox::overLimits(Clock::time_point now, size_t extra) const {
    if (mediaBytes_ + extra > limits_.maxMediaBytes) return true;
    return !media_.empty() && now - media_.front().queuedAt > limits_.maxMediaAge;
}

void Outbox::drop(Item& item, std::vector<Item>& dropped, Clock::time_point now) {
    if (!episodeOpen_) {
        episodeOpen_ = true;
        episodeStart_ = now;
        atEpisodeStart_ = stats_;
        ++stats_.episodes;
    }
    if (item.kind == Kind::audio)
        ++stats_.droppedAudio;
    else if (item.kind == Kind::videoConfig)
        ++stats_.droppedConfigs;
    else
        ++stats_.droppedVideo;
    stats_.droppedBytes += item.frame.size();
    dropped.push_back(std::move(item));
}

void Outbox::supersedeVideo(std::vector<Item>& dropped, Clock::time_point now) {
    // Every queued VIDEO goes, and every VIDEO_CFG with a VIDEO after it (its
    // keyframe). A VIDEO_CFG with none after it belongs to the keyframe now
    // being queued.
    bool videoAfter = false;
    std::deque<Item> kept;
    std::vector<Item> gone;
    for (auto it = media_.rbegin(); it != media_.rend(); ++it) {
        const bool isVideo = it->kind == Kind::video || it->kind == Kind::keyframe;
        if (isVideo || (it->kind == Kind::videoConfig && videoAfter)) {
            videoAfter = videoAfter || isVideo;
            mediaBytes_ -= it->frame.size();
            gone.push_back(std::move(*it));
        } else {
            kept.push_front(std::move(*it));
        }
    }
    media_.swap(kept);
    // Oldest first, as they were queued.
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) drop(*it, dropped, now);
}

void Outbox::dropOldestAudio(std::vector<Item>& dropped, Clock::time_point now) {
    while (overLimits(now, 0)) {
        auto it = media_.begin();
        while (it != media_.end() && it->kind != Kind::audio) ++it;
        if (it == media_.end()) return;
        mediaBytes_ -= it->frame.size();
        Item item = std::move(*it);
        media_.erase(it);
        drop(item, dropped, now);
    }
}

void Outbox::overflow(std::vector<Item>& dropped) {
    overflowed_ = true;
    for (auto& item : takeAll()) {
        ++stats_.droppedAtOverflow;
        dropped.push_back(std::move(item));
    }
}

std::vector<Outbox::Item> Outbox::push(VQP::Bytes frame, Connection::SendCompletion completion,
                                       Clock::time_point now) {
    Item item{std::move(frame), std::move(completion), Kind::control, now};
    item.kind = classify(item.frame);
    const size_t size = item.frame.size();
    std::vector<Item> dropped;
    const bool isBye =
        item.frame.size() >= VQP::kHeaderSize && VQP::msgTypeFromRaw(item.frame[5]) == MsgType::bye;
    if (overflowed_ && !isBye) {
        ++stats_.droppedAtOverflow;
        dropped.push_back(std::move(item));
        return dropped;
    }
    switch (item.kind) {
        case Kind::control:
            // The BYE that answers an overflow finds the queue emptied.
            if (!overflowed_ && controlBytes_ >= limits_.controlBudget) {
                overflow(dropped);
                ++stats_.droppedAtOverflow;
                dropped.push_back(std::move(item));
                return dropped;
            }
            controlBytes_ += size;
            control_.push_back(std::move(item));
            break;
        case Kind::video:
            if (video_ != Video::passing || overLimits(now, size)) {
                if (video_ == Video::passing) video_ = Video::skipping;
                drop(item, dropped, now);
            } else {
                mediaBytes_ += size;
                media_.push_back(std::move(item));
            }
            break;
        case Kind::keyframe:
            if (video_ != Video::passing || overLimits(now, size)) supersedeVideo(dropped, now);
            video_ = Video::passing;
            mediaBytes_ += size;
            media_.push_back(std::move(item));
            break;
        case Kind::audio:
            mediaBytes_ += size;
            media_.push_back(std::move(item));
            dropOldestAudio(dropped, now);
            break;
        case Kind::videoConfig:
        case Kind::audioConfig:
            mediaBytes_ += size;
            media_.push_back(std::move(item));
            break;
    }
    updateQueued();
    return dropped;
}

void Outbox::stamp(Item& item) {
    ++seq_;  // wraps to 0 after 4294967295, like the session's counter
    if (item.frame.size() < VQP::kHeaderSize) return;
    for (int i = 0; i < 4; ++i) item.frame[8 + i] = static_cast<uint8_t>(seq_ >> (24 - 8 * i));
}

std::vector<Outbox::Item> Outbox::take(bool flush) {
    std::vector<Item> out;
    // A VIDEO_CFG at the head of the media waits for its keyframe, and nothing
    // may go between them, so control frames go first meanwhile.
    if (!control_.empty()) {
        out.push_back(std::move(control_.front()));
        control_.pop_front();
        controlBytes_ -= out.back().frame.size();
    } else if (!media_.empty()) {
        const bool pair = media_.front().kind == Kind::videoConfig;
        if (pair && media_.size() < 2 && !flush) return out;
        const size_t n = pair && media_.size() >= 2 ? 2 : 1;
        for (size_t i = 0; i < n; ++i) {
            mediaBytes_ -= media_.front().frame.size();
            out.push_back(std::move(media_.front()));
            media_.pop_front();
        }
    }
    for (auto& item : out) stamp(item);
    updateQueued();
    return out;
}

Outbox::Advice Outbox::settle(Clock::time_point now) {
    Advice advice;
    if (!media_.empty()) return advice;
    if (video_ == Video::skipping) {
        video_ = Video::keyframeAsked;
        ++stats_.keyframeRequests;
        advice.requestKeyframe = true;
    } else if (video_ == Video::passing) {
        advice.logLine = closeEpisode(now);
    }
    return advice;
}

std::optional<std::string> Outbox::closeEpisode(Clock::time_point now) {
    if (!episodeOpen_) return std::nullopt;
    episodeOpen_ = false;
    const double seconds = std::chrono::duration<double>(now - episodeStart_).count();
    char line[200];
    std::snprintf(
        line, sizeof line,
        "slow reader: dropped %llu video frames, %llu audio chunks (%llu kB) in %.1f s",
        static_cast<unsigned long long>(stats_.droppedVideo - atEpisodeStart_.droppedVideo),
        static_cast<unsigned long long>(stats_.droppedAudio - atEpisodeStart_.droppedAudio),
        static_cast<unsigned long long>((stats_.droppedBytes - atEpisodeStart_.droppedBytes) /
                                        1000),
        seconds);
    return std::string(line);
}

std::vector<Outbox::Item> Outbox::takeAll() {
    std::vector<Item> all;
    for (auto& item : control_) all.push_back(std::move(item));
    for (auto& item : media_) all.push_back(std::move(item));
    control_.clear();
    media_.clear();
    controlBytes_ = 0;
    mediaBytes_ = 0;
    updateQueued();
    return all;
}

void Outbox::updateQueued() {
    stats_.queuedBytes = controlBytes_ + mediaBytes_;
    if (stats_.queuedBytes > stats_.peakQueuedBytes) stats_.peakQueuedBytes = stats_.queuedBytes;
}
