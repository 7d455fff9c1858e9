// The compiler tests' view of the engine's interpreter (engine/efilter.h):
// a rule's words decoded by the engine's loader and run on one packet, so
// that the optimizer is checked against the meaning the engine gives the
// code (engine/semantics.md). Code the loader refuses throws.
#pragma once

#include "engine/engine.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fcinterp {

constexpr unsigned NONE = 0;   // the rule fell off its end
constexpr unsigned SHORT = 1;  // a load reached past the end of the packet

struct Input {
    const uint32_t *regs = nullptr;  // context register n reads regs[n & 3]
    const std::vector<uint8_t> *packet = nullptr;
};

// The verdict (0xff0 and above) the code ends at, NONE or SHORT.
inline unsigned Run(const std::vector<uint32_t> &code, const Input &in)
{
    static Engine E;
    static bool ready = false;
    if (!ready) {
        eng_reset(E);
        ready = true;
    }
    EngProg prog;
    std::string why;
    if (eng_prog_load(E, code.data(), code.size(), nullptr, &prog, &why) < 0)
        throw std::runtime_error("the engine refuses the code: " + why);
    EngPkt pkt;
    if (in.packet) {
        pkt.data = in.packet->data();
        pkt.len = static_cast<uint32_t>(in.packet->size());
    }
    for (int n = 0; n < ENG_NCTX; n++)
        pkt.ctx[n] = in.regs ? in.regs[n & 3] : 0;
    pkt.have_time = true;
    EngResult res;
    eng_prog_run(E, prog, pkt, &res);
    return res.reason == ER_VERDICT ? res.verdict : res.reason == ER_END ? NONE : SHORT;
}

} // namespace fcinterp
