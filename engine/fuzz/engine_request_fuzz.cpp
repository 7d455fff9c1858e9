// Arbitrary bytes from a client into the engine's request decoder: frames,
// records and buffers of every request, writes, reads and the lock.
#include "engine/engine.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Engine E;
    static bool ready = false;
    if (!ready) {
        eng_reset(E);
        ready = true;
    }
    EngConn C;
    C.in.assign(data, data + size);
    eng_input(E, C);
    // Each input starts from an empty engine, so that a crash replays alone.
    if (E.lock_holder == &C)
        eng_lock_release(E);
    eng_reset(E);
    return 0;
}
