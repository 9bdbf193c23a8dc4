/*
 * Blocking wrapper around PulseAudio's asynchronous client API, driving a private main loop on the
 * calling thread, with no background thread. connect() has to succeed first; after that each
 * request follows one path: start an operation with a callback that fills a result on the caller's
 * stack, let wait() run the loop until that result is done, then return the value or a Failure
 * built by fail(). The list queries share list() and ListRequest, while plain commands share
 * SuccessResult and onSuccess. Callbacks run only while the loop is being iterated, so the results
 * need no locking.
 */
#include "platform/pulse/PulseSync.h"

#include <pulse/pulseaudio.h>

#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Runs one iteration of `loop`, blocking at most until `deadline`.
bool iterate(pa_mainloop* loop, Clock::time_point deadline) {
    // Microseconds, the unit pa_mainloop_prepare takes: 3 s becomes 3,000,000. An int holds about
    // 2147 s, so timeouts must stay below that.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // Checked before the call because a negative timeout would make the loop wait without limit.
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(loop) < 0) return false;
    return pa_mainloop_dispatch(loop) >= 0;
}

bool contextBroken(pa_context* c) {
    // The states on the way to ready count as good, so this is true only for a context that is
    // unconnected, failed or terminated.
    return !PA_CONTEXT_IS_GOOD(pa_context_get_state(c));
}

// One list request: its items converted as the server sends them, one call
// per item, then one with `eol` set (1: the end, negative: a failure).
template <class Item, class Info>
struct ListRequest {
    // Runs inside the callback, since the info and its strings belong to the library and are valid
    // only until it returns.
    Item (*convert)(const Info&);
    std::vector<Item> items;
    bool done = false;
    bool ok = true;

    static void onItem(pa_context*, const Info* info, int eol, void* userdata) {
        auto* r = static_cast<ListRequest*>(userdata);
        // The closing call carries no item, so `info` must not be read before this test.
        if (eol != 0) {
            r->ok = eol > 0;
            r->done = true;
            return;
        }
        r->items.push_back(r->convert(*info));
    }
};

// A request for the list of what `Info` describes.
template <class Info>
using ListStart = pa_operation* (*)(pa_context*, void (*)(pa_context*, const Info*, int, void*),
                                    void*);

// The library leaves absent strings null, for instance the argument of a module loaded without
// one, and building a std::string from null is undefined.
const char* text(const char* s) {
    return s ? s : "";
}

struct SuccessResult {
    bool done = false;
    // Starts false, so a request that is never answered cannot pass for a success.
    bool ok = false;
};

void onSuccess(pa_context*, int success, void* userdata) {
    auto* r = static_cast<SuccessResult*>(userdata);
    r->ok = success != 0;
    r->done = true;
}

}  // namespace

PulseSync::PulseSync(std::string server, std::chrono::milliseconds timeout)
    : server_(std::move(server)), timeout_(timeout) {}

// The context goes before the loop because it works through that loop's API table. It is null when
// connect() failed before creating it.
PulseSync::~PulseSync() {
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
}

// Call it right after the failed request, as the context's error code is overwritten by later
// ones. missingEntity_ describes the latest failure only, and successes leave it as it was. With
// an error code the text reads like "move stream 7 to velqor_silence: No such entity"; with code 0
// it is just `what`.
Failure PulseSync::fail(const std::string& what) {
    std::string why = what;
    missingEntity_ = false;
    if (context_) {
        int err = pa_context_errno(context_);
        missingEntity_ = err == PA_ERR_NOENTITY;
        if (err != 0) why += std::string(": ") + pa_strerror(err);
    }
    return Failure{std::move(why)};
}

// Call at most once per object, since loop_ and context_ are set without releasing earlier ones.
Expected<void> PulseSync::connect() {
    loop_ = pa_mainloop_new();
    if (!loop_) return Failure{"cannot create a main loop"};
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "velqor");
    if (!context_) return Failure{"cannot create a context"};
    const char* server = server_.empty() ? nullptr : server_.c_str();
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail("connect");
    // One deadline covers the whole handshake, however many iterations it takes.
    auto deadline = Clock::now() + timeout_;
    while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        // Testing the context first makes a refused connection fail at once instead of using up
        // the timeout.
        if (contextBroken(context_) || !iterate(loop_, deadline))
            return fail(contextBroken(context_) ? "connect" : "connect timed out");
    }
    return {};
}

// `done` is a reference to the flag the callback sets; a copy would never change and the loop
// would run until the deadline. Each request gets the full timeout anew, so ten unanswered ones at
// 3 s can block for 30 s. A null `op` means the request could not be issued.
bool PulseSync::wait(pa_operation* op, const bool& done) {
    if (!op) return false;
    auto deadline = Clock::now() + timeout_;
    while (!done && !contextBroken(context_) && iterate(loop_, deadline)) {
    }
    // The callback's userdata points into the caller's stack frame, which is gone once the caller
    // returns.
    if (!done) pa_operation_cancel(op);  // the callback must not run later
    pa_operation_unref(op);
    return done;
}

// A server without a default sink gives success with an empty name, which callers must tell apart
// from a failure.
Expected<std::string> PulseSync::defaultSinkName() {
    struct Result {
        std::string name;
        bool done = false;
        bool ok = false;
    } r;
    auto cb = [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* r = static_cast<Result*>(userdata);
        if (info) {
            r->ok = true;
            if (info->default_sink_name) r->name = info->default_sink_name;
        }
        r->done = true;
    };
    if (!wait(pa_context_get_server_info(context_, cb, &r), r.done) || !r.ok)
        return fail("server info");
    return r.name;
}

// Gives the whole list or a Failure: items received before an error or timeout are dropped.
// Callers spell out Item and Info because they cannot be deduced from a lambda.
template <class Item, class Info>
Expected<std::vector<Item>> PulseSync::list(ListStart<Info> start, Item (*convert)(const Info&),
                                            const char* what) {
    ListRequest<Item, Info> r{convert};
    if (!wait(start(context_, ListRequest<Item, Info>::onItem, &r), r.done) || !r.ok)
        return fail(what);
    // A member is not moved implicitly on return, so without std::move the vector would be copied.
    return std::move(r.items);
}

Expected<std::vector<PulseSync::Sink>> PulseSync::sinks() {
    return list<Sink, pa_sink_info>(
        pa_context_get_sink_info_list,
        [](const pa_sink_info& info) {
            // The monitor is kept both ways: its name is what moveSourceOutput() takes, its index
            // is what a SourceOutput refers to.
            return Sink{info.index,          text(info.name), text(info.monitor_source_name),
                        info.monitor_source, info.mute != 0,  text(info.driver)};
        },
        "sink list");
}

Expected<std::vector<PulseSync::SinkInput>> PulseSync::sinkInputs() {
    return list<SinkInput, pa_sink_input_info>(
        pa_context_get_sink_input_info_list,
        [](const pa_sink_input_info& info) {
            // The second value is a sink's index, not its name; match it against sinks() to find
            // the name.
            return SinkInput{info.index, info.sink};
        },
        "sink input list");
}

Expected<std::vector<PulseSync::SourceOutput>> PulseSync::sourceOutputs() {
    return list<SourceOutput, pa_source_output_info>(
        pa_context_get_source_output_info_list,
        [](const pa_source_output_info& info) {
            return SourceOutput{info.index, info.source};
        },
        "recording stream list");
}

Expected<std::vector<PulseSync::Module>> PulseSync::modules() {
    return list<Module, pa_module_info>(
        pa_context_get_module_info_list,
        [](const pa_module_info& info) {
            return Module{info.index, text(info.name), text(info.argument)};
        },
        "module list");
}

Expected<uint32_t> PulseSync::loadModule(const std::string& name, const std::string& argument) {
    struct Result {
        // The server reports a failed load with this same value, so one test covers both that and
        // no answer.
        uint32_t index = PA_INVALID_INDEX;
        bool done = false;
    } r;
    auto cb = [](pa_context*, uint32_t index, void* userdata) {
        auto* r = static_cast<Result*>(userdata);
        r->index = index;
        r->done = true;
    };
    pa_operation* op = pa_context_load_module(context_, name.c_str(), argument.c_str(), cb, &r);
    if (!wait(op, r.done) || r.index == PA_INVALID_INDEX) return fail("load " + name);
    return r.index;
}

Expected<void> PulseSync::unloadModule(uint32_t index) {
    SuccessResult r;
    if (!wait(pa_context_unload_module(context_, index, onSuccess, &r), r.done) || !r.ok) {
        return fail("unload module " + std::to_string(index));
    }
    return {};
}

Expected<void> PulseSync::setDefaultSink(const std::string& name) {
    SuccessResult r;
    if (!wait(pa_context_set_default_sink(context_, name.c_str(), onSuccess, &r), r.done) ||
        !r.ok) {
        return fail("set default sink " + name);
    }
    return {};
}

// A stream that ended since it was listed fails with PA_ERR_NOENTITY, which fail() notes in
// missingEntity_; a sink that has gone gives the same code.
Expected<void> PulseSync::moveSinkInput(uint32_t index, const std::string& sinkName) {
    SuccessResult r;
    pa_operation* op =
        pa_context_move_sink_input_by_name(context_, index, sinkName.c_str(), onSuccess, &r);
    if (!wait(op, r.done) || !r.ok) {
        return fail("move stream " + std::to_string(index) + " to " + sinkName);
    }
    return {};
}

// Takes a source name, so to record what a sink plays, pass the name of its monitor and not of the
// sink.
Expected<void> PulseSync::moveSourceOutput(uint32_t index, const std::string& sourceName) {
    SuccessResult r;
    pa_operation* op =
        pa_context_move_source_output_by_name(context_, index, sourceName.c_str(), onSuccess, &r);
    if (!wait(op, r.done) || !r.ok) {
        return fail("move recording " + std::to_string(index) + " to " + sourceName);
    }
    return {};
}

Expected<void> PulseSync::suspendSink(const std::string& name, bool suspend) {
    SuccessResult r;
    pa_operation* op =
        pa_context_suspend_sink_by_name(context_, name.c_str(), suspend ? 1 : 0, onSuccess, &r);
    if (!wait(op, r.done) || !r.ok) {
        return fail(std::string(suspend ? "suspend " : "resume ") + name);
    }
    return {};
}
