#include "media/X264Params.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "base/Log.h"

namespace X264Params {

namespace {

void logFromX264(void*, int, const char* format, va_list args) {
    char text[512];
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n <= 0) return;
    std::string line = "x264: ";
    line += text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    vqLog(line);
}

}  // namespace

int toKbps(int64_t bitrate) {
    int64_t kbps = (bitrate + 500) / 1000;
    return static_cast<int>(std::clamp<int64_t>(kbps, 1, std::numeric_limits<int32_t>::max()));
}

void setBitrate(x264_param_t& param, int64_t bitrate, double fps) {
    // x264 thinks a second is i_fps_num frames; at `fps` real frames a second
    // its rate must be scaled by i_fps_num / fps to give `bitrate` per real second.
    double perX264Second = static_cast<double>(bitrate) * param.i_fps_num / (fps > 0 ? fps : 1);
    int kbps = toKbps(static_cast<int64_t>(
        std::min(perX264Second, static_cast<double>(std::numeric_limits<int32_t>::max()))));
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = kbps;
    param.rc.i_vbv_max_bitrate = kbps;
    param.rc.i_vbv_buffer_size = toKbps(bitrate);
}

Expected<x264_param_t> configure(const Settings& s) {
    x264_param_t param;
    // "superfast" is the fastest preset that keeps Main-profile tools
    // ("ultrafast" turns CABAC off and falls back to Constrained Baseline).
    if (x264_param_default_preset(&param, "superfast", "zerolatency") < 0)
        return Failure{"x264 rejected preset superfast/zerolatency"};
    param.i_width = s.width;
    param.i_height = s.height;
    param.i_csp = X264_CSP_NV12;
    param.i_threads = s.threads > 0 ? s.threads : X264_THREADS_AUTO;
    param.b_sliced_threads = 1;  // frame threads would delay output by a frame per thread
    // Our sources convert with BT.601 limited range; say so, so decoders do
    // not guess another matrix and shift the colours.
    param.vui.b_fullrange = 0;
    param.vui.i_colorprim = 6;  // smpte170m
    param.vui.i_transfer = 6;
    param.vui.i_colmatrix = 6;

    // Fixed-rate timing, real-time rate by scaling: see the header.
    param.b_vfr_input = 0;
    param.i_fps_num = static_cast<uint32_t>(s.fps);
    param.i_fps_den = 1;

    // Keyframes are forced by the encoder's own schedule.
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    param.b_annexb = 0;
    param.b_repeat_headers = 1;
    setBitrate(param, s.bitrate, s.fps);

    param.i_log_level = X264_LOG_WARNING;
    param.pf_log = logFromX264;

    if (x264_param_apply_profile(&param, "main") < 0) return Failure{"x264 rejected profile main"};
    return param;
}

}  // namespace X264Params
