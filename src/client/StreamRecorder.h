#pragma once

// Records what an authenticated server streams: VIDEO_CFG + VIDEO into an H.264 Annex B file,
// AUDIO_CFG + AUDIO into WAV, the counters of StreamStats and, if asked, a per-frame log. Frames
// in, files and lines out; it never touches the network, so it can be fed made-up frames.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "client/AnnexB.h"
#include "client/FrameReader.h"
#include "client/MediaMessages.h"
#include "client/StreamStats.h"
#include "client/WavWriter.h"

namespace VQClient {

// "out.wav", 2 -> "out-2.wav": where audio goes after the server changes its format.
std::string numberedPath(const std::string& path, int number);

class StreamRecorder {
public:
    StreamRecorder() = default;
    StreamRecorder(const StreamRecorder&) = delete;
    StreamRecorder& operator=(const StreamRecorder&) = delete;
    ~StreamRecorder();

    // `videoPath` or `audioPath` "" records nothing of that kind (it is still counted).
    // Fails with why the video file cannot be created.
    Expected<void> open(const std::string& videoPath, const std::string& audioPath);
    // Adds one line per recorded VIDEO frame to `path` (see the header line it writes first),
    // for measuring a stream frame by frame. Fails with why the file cannot be created.
    Expected<void> openFrameLog(const std::string& path);

    // Takes one frame from the server; returns the lines worth showing the user ("event ...",
    // "warn ..."). BYE and PONG are the caller's business and pass without a line.
    std::vector<std::string> handle(const Frame& frame, uint64_t arrivalMicros);

    // Closes the files (fixing up the WAV header); returns lines describing them, and any
    // error as a "warn ..." line.
    std::vector<std::string> close();

    StreamStats& stats() { return stats_; }
    const std::optional<DisplayInfo>& displayInfo() const { return displayInfo_; }
    const std::optional<CursorShapeMessage>& cursorShape() const { return cursorShape_; }

private:
    void onVideoConfig(VQP::ByteView payload, std::vector<std::string>& lines);
    void onVideo(VQP::ByteView payload, uint64_t arrivalMicros, std::vector<std::string>& lines);
    void onAudioConfig(VQP::ByteView payload, std::vector<std::string>& lines);
    void onAudio(VQP::ByteView payload, std::vector<std::string>& lines);
    void closeAudio(std::vector<std::string>& lines);
    void logFrame(uint64_t arrivalMicros, uint64_t ptsMicros, bool keyframe, size_t nalBytes,
                  std::optional<int64_t> latencyMicros, std::vector<std::string>& lines);

    StreamStats stats_;
    std::FILE* video_ = nullptr;
    std::string videoPath_;
    uint64_t videoBytes_ = 0;
    bool haveConfig_ = false;          // a VIDEO_CFG has been seen, so frames can be decoded
    VQP::Bytes pendingParameterSets_;  // SPS/PPS to write before the next VIDEO
    uint8_t nalLengthSize_ = 4;
    std::FILE* frameLog_ = nullptr;
    std::string frameLogPath_;

    std::string audioPath_;
    int audioFiles_ = 0;
    std::optional<AudioConfig> audioConfig_;
    WavWriter wav_;

    std::optional<DisplayInfo> displayInfo_;
    std::optional<CursorShapeMessage> cursorShape_;
};

}  // namespace VQClient
