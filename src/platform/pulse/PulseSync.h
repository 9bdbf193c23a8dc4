#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct pa_mainloop;
struct pa_context;
struct pa_operation;

// A short-lived, blocking connection to the sound server for a few commands in
// a row (the speaker routing). Every call waits at most `timeout` for its
// answer, so a hung server cannot hang the caller. Not thread-safe: one user.
class PulseSync {
public:
    struct Sink {
        uint32_t index = 0;
        std::string name;
        std::string monitor;  // its monitor source
        uint32_t monitorIndex = 0;
        bool muted = false;
        std::string driver;  // "module-null-sink.c" for a null sink
    };
    struct SinkInput {
        uint32_t index = 0;
        uint32_t sink = 0;  // index of the sink it plays on
    };
    struct SourceOutput {
        uint32_t index = 0;
        uint32_t source = 0;  // index of the source it records
    };
    struct Module {
        uint32_t index = 0;
        std::string name;
        std::string argument;
    };

    // `server` empty: the default server (PULSE_SERVER, client.conf, runtime dir).
    // Never starts a sound server of its own.
    explicit PulseSync(std::string server = {},
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    ~PulseSync();
    PulseSync(const PulseSync&) = delete;
    PulseSync& operator=(const PulseSync&) = delete;

    // False with `error` set when there is no server to talk to.
    bool connect(std::string& error);

    // Each call: false / nothing on failure, with lastError() saying why.
    std::optional<std::string> defaultSinkName();  // "" when the server has none
    std::optional<std::vector<Sink>> sinks();
    std::optional<std::vector<SinkInput>> sinkInputs();
    std::optional<std::vector<SourceOutput>> sourceOutputs();
    std::optional<std::vector<Module>> modules();
    std::optional<uint32_t> loadModule(const std::string& name, const std::string& argument);
    bool unloadModule(uint32_t index);
    bool setDefaultSink(const std::string& name);
    bool moveSinkInput(uint32_t index, const std::string& sinkName);
    bool moveSourceOutput(uint32_t index, const std::string& sourceName);
    bool suspendSink(const std::string& name, bool suspend);

    const std::string& lastError() const { return lastError_; }
    // The last failure was about something that no longer exists (a stream
    // that ended between listing and moving it).
    bool lastFailureWasMissingEntity() const { return missingEntity_; }

private:
    // Runs the loop until `done` is set or the time is up; then drops `op`.
    bool wait(pa_operation* op, const bool& done);
    bool fail(const std::string& what);
    // Asks for a list through `start` (a pa_context_get_*_info_list call) and
    // converts each entry; nothing (lastError set to `what`) on a failure.
    template <class Item, class Info>
    std::optional<std::vector<Item>> list(
        pa_operation* (*start)(pa_context*, void (*)(pa_context*, const Info*, int, void*), void*),
        Item (*convert)(const Info&), const char* what);

    std::string server_;
    std::chrono::milliseconds timeout_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::string lastError_;
    bool missingEntity_ = false;
};
