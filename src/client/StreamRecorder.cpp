/*
 * Takes the frames of a session and turns them into a raw H.264 file, WAV files, a text log with
 * one row per video frame, and statistics. handle() sends each frame to its handler, and the lines
 * it returns are for the user. A configuration frame must come before its media: video needs the
 * NAL length size and parameter sets, audio the rate and channels. When writing a file fails, that
 * output is closed with a warning while the others go on. close() ends the outputs and reports the
 * totals.
 */
#include "client/StreamRecorder.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace VQClient {

// Puts the number before the extension: "out/a.wav" with 2 gives "out/a-2.wav".
std::string numberedPath(const std::string& path, int number) {
    const size_t slash = path.find_last_of('/');
    // A dot counts only inside the last path component and not as its first character.
    // "dir.d/take" has its dot before the slash and "dir/.take" right after it, so both get the
    // number at the end.
    const size_t dot = path.find_last_of('.');
    const bool hasExtension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = hasExtension ? path.substr(0, dot) : path;
    const std::string extension = hasExtension ? path.substr(dot) : "";
    return stem + "-" + std::to_string(number) + extension;
}

// The lines from close() are lost here; call close() first to show them to the user.
StreamRecorder::~StreamRecorder() {
    close();
}

namespace {

Failure cannotCreate(const std::string& path) {
    return Failure{"cannot create " + path + ": " + std::strerror(errno)};
}

}  // namespace

// Creates only the video file. The audio path is just kept, because a WAV file needs the rate and
// channel count, which come with the first valid audioCfg. An empty path means that this output is
// not wanted.
Expected<void> StreamRecorder::open(const std::string& videoPath, const std::string& audioPath) {
    audioPath_ = audioPath;
    if (videoPath.empty()) return {};
    video_ = std::fopen(videoPath.c_str(), "wb");
    if (!video_) return cannotCreate(videoPath);
    videoPath_ = videoPath;
    return {};
}

Expected<void> StreamRecorder::openFrameLog(const std::string& path) {
    frameLog_ = std::fopen(path.c_str(), "w");
    if (!frameLog_) return cannotCreate(path);
    frameLogPath_ = path;
    std::fputs("# arrival_us pts_us keyframe nal_bytes latency_us\n", frameLog_);
    return {};
}

void StreamRecorder::logFrame(uint64_t arrivalMicros, uint64_t ptsMicros, bool keyframe,
                              size_t nalBytes, std::optional<int64_t> latencyMicros,
                              std::vector<std::string>& lines) {
    if (!frameLog_) return;
    // A "-" stands for an unknown latency and keeps five columns in each row, as in "1500000
    // 1000000 1 4096 -". The longest int64_t takes 20 characters and the terminator, so 24 bytes
    // are enough.
    char latency[24] = "-";
    if (latencyMicros) std::snprintf(latency, sizeof latency, "%" PRId64, *latencyMicros);
    if (std::fprintf(frameLog_, "%" PRIu64 " %" PRIu64 " %d %zu %s\n", arrivalMicros, ptsMicros,
                     keyframe ? 1 : 0, nalBytes, latency) < 0) {
        // A log with holes would skew what it measures: stop it and say so.
        lines.push_back("warn cannot write " + frameLogPath_ + ": " + std::strerror(errno));
        // With the pointer null, later calls return at once, so the warning comes once, and
        // close() does not close the file again.
        std::fclose(frameLog_);
        frameLog_ = nullptr;
    }
}

std::vector<std::string> StreamRecorder::handle(const Frame& frame, uint64_t arrivalMicros) {
    std::vector<std::string> lines;
    const VQP::ByteView payload = frame.payload;
    switch (frame.header.type) {
        case VQP::MsgType::videoCfg:
            onVideoConfig(payload, lines);
            break;
        case VQP::MsgType::video:
            onVideo(payload, arrivalMicros, lines);
            break;
        case VQP::MsgType::audioCfg:
            onAudioConfig(payload, lines);
            break;
        case VQP::MsgType::audio:
            onAudio(payload, lines);
            break;
        case VQP::MsgType::displayInfo:
            // A payload that does not parse gives a warning and leaves the last good displayInfo_
            // in place; cursorShape below works the same way.
            if (auto info = parseDisplayInfo(payload)) {
                displayInfo_ = *info;
                lines.push_back("event displayInfo count=" + std::to_string(info->count) +
                                " index=" + std::to_string(info->index));
            } else {
                lines.push_back("warn " + info.error());
            }
            break;
        case VQP::MsgType::cursorShape:
            if (auto shape = parseCursorShape(payload)) {
                cursorShape_ = *shape;
                lines.push_back("event cursorShape " +
                                std::string(shape->shape ? VQP::name(*shape->shape) : "unknown") +
                                " (" + std::to_string(shape->raw) + ")");
            } else {
                lines.push_back("warn " + shape.error());
            }
            break;
        // No line for these two: the conversations in Session.cpp deal with BYE and PONG
        // themselves.
        case VQP::MsgType::bye:
        case VQP::MsgType::pong:
            break;
        default:
            lines.push_back("event " + std::string(VQP::name(frame.header.type)) +
                            " len=" + std::to_string(payload.size()));
            break;
    }
    return lines;
}

// Changes the state only after both parse steps succeed, so a damaged record leaves the previous
// configuration in use.
void StreamRecorder::onVideoConfig(VQP::ByteView payload, std::vector<std::string>& lines) {
    auto record = parseVideoConfig(payload);
    if (!record) {
        lines.push_back("warn " + record.error());
        return;
    }
    auto config = parseAvcC(*record);
    if (!config) {
        lines.push_back("warn " + config.error());
        return;
    }
    stats_.onVideoConfig();
    // Held back until the next usable video frame and written in front of it. If two
    // configurations come with no frame between them, only the second one is written.
    pendingParameterSets_ = parameterSetsAnnexB(*config);
    nalLengthSize_ = config->nalLengthSize;
    haveConfig_ = true;
}

void StreamRecorder::onVideo(VQP::ByteView payload, uint64_t arrivalMicros,
                             std::vector<std::string>& lines) {
    auto frame = parseVideo(payload);
    if (!frame) {
        lines.push_back("warn " + frame.error());
        stats_.onSkipped();
        return;
    }
    if (!haveConfig_) {
        // Without SPS/PPS a decoder cannot use it; the server always sends VIDEO_CFG first.
        if (stats_.frames() == 0) lines.push_back("warn video before any videoCfg — skipped");
        stats_.onSkipped();
        return;
    }
    // Works on a copy: if the conversion fails, the frame is skipped but the parameter sets stay
    // pending for the next frame. Clearing them earlier would leave the file without the SPS/PPS
    // which that next frame needs.
    VQP::Bytes annexB = pendingParameterSets_;
    if (auto appended = appendAnnexB(frame->nals, nalLengthSize_, annexB); !appended) {
        lines.push_back("warn video pts=" + std::to_string(frame->ptsMicros) +
                        " skipped: " + appended.error());
        stats_.onSkipped();
        return;
    }
    pendingParameterSets_.clear();
    // After a failed write the file is closed and no longer tried, but the frame still counts in
    // the statistics and the log.
    if (video_ && std::fwrite(annexB.data(), 1, annexB.size(), video_) != annexB.size()) {
        lines.push_back("warn cannot write " + videoPath_ + ": " + std::strerror(errno));
        std::fclose(video_);
        video_ = nullptr;
    }
    // Counts the converted output, parameter sets included, while the statistics and the log below
    // get the size of the NAL data as received. The two totals therefore differ.
    videoBytes_ += annexB.size();
    const auto latency = latencyMicros(frame->ptsMicros, arrivalMicros);
    stats_.onVideo(frame->nals.size(), frame->keyframe, frame->ptsMicros, latency);
    logFrame(arrivalMicros, frame->ptsMicros, frame->keyframe, frame->nals.size(), latency, lines);
}

void StreamRecorder::onAudioConfig(VQP::ByteView payload, std::vector<std::string>& lines) {
    auto config = parseAudioConfig(payload);
    if (!config) {
        lines.push_back("warn " + config.error() + " — audio ignored until the next audioCfg");
        // Without a valid format, later audio cannot be interpreted, so the file ends here and
        // onAudio skips frames while audioConfig_ is empty.
        closeAudio(lines);
        audioConfig_.reset();
        return;
    }
    lines.push_back("event audioCfg " + std::to_string(config->sampleRate) + "Hz " +
                    std::to_string(config->channels) + "ch float32");
    // A repeated, equal configuration goes on with the open file. If that file was closed after a
    // write error, the same configuration starts a new one.
    if (audioConfig_ && *audioConfig_ == *config && (wav_.isOpen() || audioPath_.empty())) return;
    // Must run before audioFiles_ goes up, because closeAudio() works out the name of the finished
    // file from that count.
    closeAudio(lines);
    audioConfig_ = *config;
    if (audioPath_.empty()) return;
    // A WAV file has one format: a changed format starts the next numbered file.
    const std::string path =
        audioFiles_ == 0 ? audioPath_ : numberedPath(audioPath_, audioFiles_ + 1);
    ++audioFiles_;
    if (auto opened = wav_.open(path, config->sampleRate, config->channels); !opened)
        lines.push_back("warn " + opened.error());
}

void StreamRecorder::onAudio(VQP::ByteView payload, std::vector<std::string>& lines) {
    if (!audioConfig_) {
        stats_.onSkipped();
        return;
    }
    // One frame is a 4-byte float for each channel, so 8 bytes in stereo: 4096 bytes are 512
    // frames, while 4100 leave 4 over and are skipped.
    const size_t frameBytes = 4u * audioConfig_->channels;
    if (payload.size() % frameBytes != 0) {
        lines.push_back("warn audio of " + std::to_string(payload.size()) + "B is not whole " +
                        std::to_string(audioConfig_->channels) + "-channel float frames — skipped");
        stats_.onSkipped();
        return;
    }
    if (wav_.isOpen()) {
        // The payload holds the channels one after another, but a WAV file needs their samples
        // interleaved.
        if (auto written = wav_.write(planarToInterleaved(payload, audioConfig_->channels));
            !written) {
            lines.push_back("warn " + written.error());
            closeAudio(lines);
        }
    }
    // Counted whether or not a file is open, so the statistics also work without an audio path and
    // after a write error.
    stats_.onAudio(payload.size() / frameBytes);
}

void StreamRecorder::closeAudio(std::vector<std::string>& lines) {
    if (!wav_.isOpen()) return;
    // Read before close(), so the report does not depend on what wav_ keeps afterwards.
    const uint32_t frames = wav_.framesWritten();
    const uint32_t rate = wav_.sampleRate();
    const uint16_t channels = wav_.channels();
    if (auto closed = wav_.close(); !closed) {
        lines.push_back("warn " + closed.error());
        return;
    }
    lines.push_back("audio file " +
                    (audioFiles_ <= 1 ? audioPath_ : numberedPath(audioPath_, audioFiles_)) +
                    " frames=" + std::to_string(frames) + " rate=" + std::to_string(rate) +
                    " channels=" + std::to_string(channels));
}

// Null pointers mark what is already closed, so the destructor can call this again after an
// explicit call.
std::vector<std::string> StreamRecorder::close() {
    std::vector<std::string> lines;
    if (video_) {
        // fclose writes out what is still buffered, so a full disk may show up only here; the byte
        // count is reported only if it succeeds.
        if (std::fclose(video_) != 0)
            lines.push_back("warn cannot close " + videoPath_ + ": " + std::strerror(errno));
        else
            lines.push_back("video file " + videoPath_ + " bytes=" + std::to_string(videoBytes_));
        video_ = nullptr;
    }
    if (frameLog_) {
        if (std::fclose(frameLog_) != 0)
            lines.push_back("warn cannot write " + frameLogPath_ + ": " + std::strerror(errno));
        frameLog_ = nullptr;
    }
    closeAudio(lines);
    return lines;
}

}  // namespace VQClient
