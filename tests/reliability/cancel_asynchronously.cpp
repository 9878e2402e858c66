// cancel_asynchronously: a thread that asked for asynchronous cancellation asks
// for the threads library's report and is cancelled while the call is surely
// under way: run with a stand-in that holds the trial up, the call lasts its
// whole 100 ms bound, and the cancel comes 20 ms in. The call holds the
// cancellation off and acts on it as it puts the caller's cancel state back,
// where it must unwind the thread, not end the process.
//
// Exits 0 when the thread ended so; 1, naming what went otherwise, when not.

#include <pthread.h>

#include <kiv/threads.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

namespace {

std::atomic<bool> calling{false};
std::atomic<bool> returned{false};

struct alignas(std::string) ReportStorage {
    unsigned char bytes[sizeof(std::string)];
};

// Nothing in this frame has a destructor, so the unwinder passes through it at
// any instruction: a frame with cleanups would end the process where an
// asynchronous cancel met it between two calls, whatever the library did.
void* call_under_asynchronous_cancellation(void* storage) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    calling.store(true);
    ::new (storage) std::string(kiv::print_priority_diagnostics());
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    returned.store(true);
    return nullptr;
}

}  // namespace

int main() {
    ReportStorage storage;
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, call_under_asynchronous_cancellation, &storage) != 0) {
        std::perror("cancel_asynchronously: pthread_create");
        return 1;
    }
    while (!calling.load()) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool during_call = !returned.load();
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
    if (!during_call || returned.load()) {
        std::fprintf(stderr,
                     "cancel_asynchronously: the call had returned before the cancel: its trial "
                     "was not held up\n");
        if (returned.load()) {
            std::launder(reinterpret_cast<std::string*>(storage.bytes))->~basic_string();
        }
        return 1;
    }
    std::printf("the thread, cancelled during the call, ended; the process lives on\n");
    return 0;
}
