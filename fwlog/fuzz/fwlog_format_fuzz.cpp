// Arbitrary format text and arbitrary records printed with it: the parser
// and the printers must take anything without crashing, and never read
// outside the record (strings point anywhere) or hand a format from the
// input to printf unchecked.
//
// Input: a 16-bit big-endian length, that many bytes of format text, then
// records, each a header byte (format number), a word count byte, and the
// words (big-endian).
#include "fwlog/fwformat.h"
#include "fwlog/fwlog.h"
#include "fwlog/fwplog.h"
#include "fwset/fwset.h"
#include "fwu/error.h"
#include "fwu/getsym.h"
#include "fwu/names.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        fw_seterrorfunc([](const char *, void *) {}, nullptr);
        // Names come from no file: every lookup fails fast.
        fw_symdb_dir("/nonexistent/fwlog-fuzz-symdb");
        fw_resolving = 0;
        return true;
    }();
    (void)once;
    if (size < 2)
        return 0;
    size_t tlen = std::min(size - 2, static_cast<size_t>(data[0] << 8 | data[1]));
    const char *text = reinterpret_cast<const char *>(data + 2);
    log_formatset set;
    log_parseformat(text, &set, static_cast<int>(tlen));

    // The same text as an installed policy's log structure, for fw tab.
    std::vector<unsigned char> dom(FWLOGDOM_SIZE + tlen);
    fwlogdom d{};
    d.fmtlen = static_cast<uint32_t>(tlen);
    memcpy(dom.data(), &d, sizeof d);
    memcpy(dom.data() + FWLOGDOM_SIZE, text, tlen);
    fw_formatinit(dom.data(), static_cast<int>(dom.size()));

    size_t pos = 2 + tlen;
    std::string out;
    int records = 0;
    while (pos + 2 <= size && records++ < 256) {
        int format = data[pos];
        size_t nwords = data[pos + 1];
        pos += 2;
        nwords = std::min(nwords, (size - pos) / 4);
        const unsigned char *words = data + pos;
        pos += 4 * nwords;
        const log_fmt *f = &set.fmts[format];
        char abuf[32];
        uint32_t actnum = nwords ? log_get32(words + 4 * (nwords - 1)) : LOG_NOACTION;
        const char *action = log_action_text(&set, actnum, abuf);
        out.clear();
        log_format(&out, f, action, words, static_cast<int>(nwords));
        if (fwset *s = fwobj_log_format(f, action, words, static_cast<int>(nwords)))
            fwset_destroy(s);
        std::vector<uint32_t> host(nwords);
        for (size_t i = 0; i < nwords; i++)
            host[i] = log_get32(words + 4 * i);
        fw_format(f->name.c_str(), host.data(), static_cast<int>(nwords));

        fwlogrec h{};
        h.type = LOG_T_LOG;
        h.format = static_cast<uint8_t>(format);
        h.ifact = nwords ? words[0] : 0;
        h.dir = nwords ? words[1] : 0;
        h.time = nwords ? host[0] : 0;
        std::string line;
        log_line(&line, &h, out.c_str());
        if (nwords * 4 == 644 || nwords * 4 == 244)
            log_sethost_iflist(0, words, static_cast<int>(nwords * 4));
    }
    log_hosts_reset();
    ltime_reset();
    return 0;
}
