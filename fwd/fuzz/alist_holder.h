// One value of every parameter kind, and the reader parameters a code's
// arguments of one direction take from it (for the call-protocol fuzzers).
#pragma once

#include "fwd/alist.h"

#include <vector>

namespace fuzzfeed {

struct Holder {
    int32_t ints[4] = {};
    std::string buf;
    std::optional<std::string> str;
    std::vector<std::string> strs[4];
    std::vector<uint32_t> arr;
    fwid id{};
    al_fwload load;
    std::vector<fw_codescope> scopes;
    std::vector<al_tabstat> tables;
    std::vector<fwif> ifs;
    std::vector<fw_status> status;
    fw_escape esc{};
    al_tabstat tab;
    al_fileset files;
    fw_dbimage db;

    // The readers' parameters for code in one direction.
    std::vector<al_param> params(uint32_t code, bool reply)
    {
        std::vector<al_param> v;
        int ni = 0, ns = 0;
        for (uint32_t d : al_descs(code)) {
            if (((d & AL_REPLY) != 0) != reply)
                continue;
            switch (d & 0x1f) {
            case AL_STRINGS:
            case AL_DOMAINS: v.push_back(al_param(&strs[ns++ & 3])); break;
            case AL_BUF: v.push_back(al_param(&buf)); break;
            case AL_INT:
            case AL_RC: v.push_back(al_param(&ints[ni++ & 3])); break;
            case AL_STRING: v.push_back(al_param(&str)); break;
            case AL_INTARRAY: v.push_back(al_param(&arr)); break;
            case AL_FWID: v.push_back(al_param(&id)); break;
            case AL_FWLOAD: v.push_back(al_param(&load)); break;
            case AL_SCOPES: v.push_back(al_param(&scopes)); break;
            case AL_TABLES: v.push_back(al_param(&tables)); break;
            case AL_IFS: v.push_back(al_param(&ifs)); break;
            case AL_STATUS: v.push_back(al_max(&status, 256)); break;
            case AL_FIXED20: v.push_back(al_param(&esc)); break;
            case AL_TABSTAT: v.push_back(al_param(&tab)); break;
            case AL_FILESET: v.push_back(al_param(&files)); break;
            case AL_DBLOAD: v.push_back(al_param(&db)); break;
            default: v.push_back(al_param(&ints[0])); break;  // refused by the walker
            }
        }
        return v;
    }
};

// The codes a fuzz input can pick: the eleven commands, then codes that
// carry the types no command does.
inline uint32_t pick_code(uint8_t sel)
{
    static const uint32_t extra[] = {
        al_code(0x41, AL_FWLOAD, AL_SCOPES, AL_TABLES, AL_IFS),
        al_code(0x42, AL_DOMAINS, AL_FWID, AL_BUF, AL_INTARRAY),
        al_code(0x43, AL_REPLY | AL_FWLOAD, AL_REPLY | AL_TABLES),
    };
    sel %= AL_NCOMMANDS + 3;
    return sel < AL_NCOMMANDS ? al_commands[sel].code : extra[sel - AL_NCOMMANDS];
}

} // namespace fuzzfeed
