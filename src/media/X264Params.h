#pragma once

#include <cstdint>
#include <string>
// x264.h needs the fixed-width integer types declared first.
#include <x264.h>

#include "base/Expected.h"

// The x264 configuration of the live stream: Main profile, no B-frames, no
// lookahead, NV12 input, length-prefixed NAL units with SPS and PPS on every
// IDR, and ABR held to the bit rate by VBV so the rate can be changed while
// encoding.
//
// Frame timing: x264 runs at the fixed rate it was opened with
// (b_vfr_input = 0) and the frames' millisecond pts are passed through as
// labels. Its variable-frame-rate input cannot serve a live stream: x264
// takes a frame's duration from the next frame's pts, so with b_vfr_input it
// adds one frame to its delay (encoder_open: i_delay += b_vfr_input) and
// holds every frame until the next one arrives, which strands the last frame
// of a screen that has stopped changing. Without a following frame it falls
// back to the previous duration, which is the nominal one, so VFR input
// gives no real-time rate either. Instead the encoder measures the real frame
// rate (FrameRateEstimate) and scales the bit rate x264 is given by nominal
// rate / real rate, so the bits per real second stay as asked.
namespace X264Params {

constexpr int kTimebaseDen = 1000;  // pts handed to x264 in milliseconds

struct Settings {
    int32_t width = 0;   // even
    int32_t height = 0;  // even
    int32_t fps = 0;
    int32_t bitrate = 0;  // bits per second
    int threads = 0;      // slice threads; 0 lets x264 choose
};

// The parameters for `settings`; fails when x264 rejects the preset or profile.
Expected<x264_param_t> configure(const Settings& settings);

// Sets the average bit rate for frames arriving at `fps` a second (x264
// counts time at param.i_fps_num frames a second), with a VBV cap at the same
// rate (constant bit rate, which x264 can change live) and a buffer of one
// second of data, so frames cannot overshoot the link for long.
void setBitrate(x264_param_t& param, int64_t bitrate, double fps);

// Bits per second to x264's kilobits, rounded, 1 to INT32_MAX.
int toKbps(int64_t bitrate);

}  // namespace X264Params
