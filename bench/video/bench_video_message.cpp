// From an encoded access unit (as x264 hands it over) to the complete VIDEO
// frame, for a P-frame-sized and a keyframe-sized unit:
//
//   BM_PayloadThenFrame/N  the former path: NAL units into their own vector,
//                          the VIDEO payload built from them (second copy),
//                          then the frame from the payload (third copy).
//   BM_BuiltInPlace/N      room for both headers left in front of the NAL
//                          units, headers written there: one copy, out of
//                          the encoder's buffer.
// Counters: bytes/s over the access unit, allocations per frame (counted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "media/AvcC.h"
#include "media/H264Encoder.h"
#include "media/VideoMessages.h"

// Every allocation of the process is counted, so the counter is measured.
// GCC cannot see that the replaced operator new is malloc underneath.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<uint64_t> gAllocations{0};

void* operator new(size_t size) {
    ++gAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

void countAllocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs/frame"] =
        static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations());
}

// A length-prefixed access unit of `size` bytes: one slice NAL unit.
VQP::Bytes accessUnit(size_t size) {
    VQP::Bytes unit(size);
    const size_t nal = size - 4;
    unit[0] = static_cast<uint8_t>(nal >> 24);
    unit[1] = static_cast<uint8_t>(nal >> 16);
    unit[2] = static_cast<uint8_t>(nal >> 8);
    unit[3] = static_cast<uint8_t>(nal);
    unit[4] = 0x41;  // non-IDR slice
    for (size_t i = 5; i < size; ++i) unit[i] = static_cast<uint8_t>(i * 31);
    return unit;
}

void BM_PayloadThenFrame(benchmark::State& state) {
    const VQP::Bytes unit = accessUnit(static_cast<size_t>(state.range(0)));
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        auto parts = AvcC::splitAccessUnit(unit);
        VQP::Bytes payload;
        payload.reserve(9 + parts->nals.size());
        for (int shift = 56; shift >= 0; shift -= 8)
            payload.push_back(static_cast<uint8_t>((uint64_t{123456789} >> shift) & 0xff));
        payload.push_back(0);
        payload.insert(payload.end(), parts->nals.begin(), parts->nals.end());
        VQP::Bytes frame = VQP::encodeFrame(VQP::MsgType::video, 7, payload);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    countAllocations(state, before);
}

void BM_BuiltInPlace(benchmark::State& state) {
    const VQP::Bytes unit = accessUnit(static_cast<size_t>(state.range(0)));
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        auto parts = AvcC::splitAccessUnit(unit, EncodedFrame::kHeadroom);
        EncodedFrame encoded;
        encoded.ptsMicros = 123456789;
        encoded.buffer = std::move(parts->nals);
        VQP::Bytes frame = VideoMessages::takeVideoFrame(std::move(encoded));
        VQP::writeHeader(frame, VQP::MsgType::video, 7);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    countAllocations(state, before);
}

}  // namespace

// 30 kB: a P frame at 8 Mbit/s and 30 fps; 250 kB: a 1080p keyframe.
BENCHMARK(BM_PayloadThenFrame)->Arg(30000)->Arg(250000);
BENCHMARK(BM_BuiltInPlace)->Arg(30000)->Arg(250000);
BENCHMARK_MAIN();
