#pragma once

#include <cstdint>
#include <string>
// x264.h needs the fixed-width integer types declared first.
#include <x264.h>

// The x264 configuration of the live stream: Main profile, no B-frames, no
// lookahead, NV12 input, length-prefixed NAL units with SPS and PPS on every
// IDR, and ABR held to the bit rate by VBV so the rate can be changed while
// encoding.
//
// Frame timing: x264's variable-frame-rate input (b_vfr_input) holds every
// frame back until the next one arrives (it needs the next pts for the
// frame's duration), which adds a frame of latency and strands the last
// frame when a source pauses. So x264 runs at the fixed rate it was opened
// with, the frames' millisecond pts are passed through as labels, and a live
// frame-rate change rescales the bit rate x264 is given so that the bits per
// real second stay as asked.
namespace X264Params {

constexpr int kTimebaseDen = 1000;  // pts handed to x264 in milliseconds

struct Settings {
    int32_t width = 0;   // even
    int32_t height = 0;  // even
    int32_t fps = 0;
    int32_t bitrate = 0;  // bits per second
    int threads = 0;      // slice threads; 0 lets x264 choose
};

// Fills `param`; false with `error` set when x264 rejects the preset or profile.
bool configure(x264_param_t& param, const Settings& settings, std::string& error);

// Sets the average bit rate for frames arriving at `fps` (x264 counts time
// at param.i_fps_num frames a second), with a VBV cap at the same rate and a
// buffer of one second of data, so frames cannot overshoot the link for long.
void setBitrate(x264_param_t& param, int32_t bitrate, int32_t fps);

// Bits per second to x264's kilobits, rounded, 1 to INT32_MAX.
int toKbps(int64_t bitrate);

}  // namespace X264Params
