// Script generation on arbitrary object databases and rule bases (the
// input holds the objects text, a line "%%", then the rule-base text): it
// must refuse or generate without crashing or leaking, a rule base that
// passes verification must generate (every refusal is a verification
// message that says why), and a generated script must never carry a byte
// that changes how the preprocessor reads the exported rules database.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fwobj/filter.h"
#include "fwobj/fwrelate.h"
#include "fwobj/objfile.h"
#include "fwobj/rule.h"
#include "fwu/error.h"
#include "fwu/stime.h"

namespace {
std::string messages;
void collect(const char *msg, void *) { messages += msg; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = [] {
        fw_seterrorfunc(collect, nullptr);
        fw_set_now(86400);
        return true;
    }();
    (void)init;
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t cut = in.find("\n%%\n");
    if (cut == std::string::npos || in.find('\0') != std::string::npos)
        return 0;
    std::string objects = in.substr(0, cut), rulebase = in.substr(cut + 4);
    if (load_objects_text(objects.c_str()) == 0) {
        FILE *fp = fmemopen(rulebase.data(), rulebase.size(), "r");
        if (fp) {
            rule_init();
            fwset **rules = rule_read("fuzz.W", fp);
            fclose(fp);
            if (rules) {
                bool verified = gen_check(rules, 0) == nullptr;
                messages.clear();
                char *script = dump_rulebase(rules, nullptr);
                // Objects nested too deeply to be exported are the one
                // refusal left to generation.
                if (verified && !script && messages.find("exported rules database") == std::string::npos)
                    abort();
                if (script) {
                    const char *from = strstr(script, "export {\n");
                    const char *to = from ? strstr(from, "}.set;\n") : nullptr;
                    if (!from || !to)
                        abort();
                    for (const char *p = from; p < to; ++p)
                        if (*p == '\\' || (static_cast<unsigned char>(*p) < 0x20 && *p != '\n' && *p != '\t'))
                            abort();
                    free(script);
                }
                rule_free_array(rules);
            }
        }
    }
    free_objects();
    rule_init();
    return 0;
}
