#pragma once

#include <cstdint>
#include <string>
// x264.h needs the fixed-width integer types declared first.
#include <x264.h>

// The x264 configuration of the live stream: Main profile, no B-frames, no
// lookahead, NV12 input, length-prefixed NAL units with SPS and PPS on every
// IDR, variable frame rate on a millisecond time base, and ABR held to the
// bit rate by VBV so the rate can be changed while encoding.
namespace X264Params {

constexpr int kTimebaseDen = 1000;  // pts in milliseconds

struct Settings {
    int32_t width = 0;   // even
    int32_t height = 0;  // even
    int32_t fps = 0;
    int32_t bitrate = 0;  // bits per second
    int threads = 0;      // slice threads; 0 lets x264 choose
};

// Fills `param`; false with `error` set when x264 rejects the preset or profile.
bool configure(x264_param_t& param, const Settings& settings, std::string& error);

// Sets the average bit rate with a VBV cap at the same rate and a one-second
// buffer, so frames cannot overshoot the link for long.
void setBitrate(x264_param_t& param, int32_t bitrate);

// Bits per second to x264's kilobits, rounded, at least 1.
int toKbps(int32_t bitrate);

}  // namespace X264Params
