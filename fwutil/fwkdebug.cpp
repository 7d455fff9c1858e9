// The reader of the engine's debug buffer: a sequence of messages, each
// u8 opcode, u8 subcode, big-endian u16 length, then that many bytes.
// Nothing in the buffer is trusted: a length that runs past its end ends
// the report with a note.
#include "fwutil/fwctl.h"

#include <cstdint>

namespace {

// Opcodes of a header's first byte; 255 is how the buffer reports that messages were dropped.
enum { KD_START = 0, KD_STRING = 1, KD_COOKIE = 2, KD_FWCODE = 3, KD_FULL = 255 };

// A word past the end of the message reads as 0: with len 6, word 0 covers bytes 0-3 but word 2
// needs bytes 8-11, so it is 0.
uint32_t word(const unsigned char *d, size_t len, size_t i)
{
    if (4 * i + 4 > len)
        return 0;
    const unsigned char *p = d + 4 * i;
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void dump(FILE *out, const unsigned char *d, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (i % 16 == 0)
            fprintf(out, "\n%5d: ", static_cast<int>(i));
        fprintf(out, "%02x ", d[i]);
    }
    fprintf(out, "\n");
}

void message(FILE *out, int op, int sub, const unsigned char *d, size_t len)
{
    switch (op) {
    case KD_START:
        fprintf(out, "fwkdebug: start\n");
        break;
    case KD_STRING:
        if (sub == 1)
            fwrite(d, 1, len, out);
        else
            fprintf(out, "fwkdebug: illegal string subcode %d\n", sub);
        break;
    case KD_COOKIE:
        // Subcode 0 is accepted silently; only subcode 1 has bytes to show.
        if (sub == 1) {
            fprintf(out, "cookie data (len=%d):", static_cast<int>(len));
            dump(out, d, len);
        } else if (sub != 0) {
            fprintf(out, "fwkdebug: illegal cookie subcode %d\n", sub);
        }
        break;
    case KD_FWCODE:
        if (sub == 0) {
            fprintf(out, "machine: packet=");
            dump(out, d, len);
        } else if (sub == 1) {
            // The pc line ends without a newline; a stack message (subcode 2) that follows
            // continues it with " stack=".
            fprintf(out, "machine: pc=0x%04x op=0x%08x", word(d, len, 0), word(d, len, 2));
        } else if (sub == 2) {
            fprintf(out, " stack=");
            // Only whole words are shown, five per line; 1 to 3 trailing bytes are left out.
            for (size_t i = 0; i < len / 4; i++) {
                if (i % 5 == 0)
                    fprintf(out, "\n%5d: ", static_cast<int>(i));
                fprintf(out, "%08x ", word(d, len, i));
            }
            fprintf(out, "\n");
        } else {
            fprintf(out, "fwkdebug: illegal fwcode subcode %d\n", sub);
        }
        break;
    case KD_FULL:
        fprintf(out, "fwkdebug: buffer full. messages lost.\n");
        break;
    default:
        fprintf(out, "fwkdebug: illegal opcode %d\n", op);
        break;
    }
}

}  // namespace

void fwkdebug_report(FILE *out, const unsigned char *buf, size_t len)
{
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < 4) {
            fprintf(out, "fwkdebug: truncated message header (%d bytes)\n", static_cast<int>(len - pos));
            return;
        }
        int op = buf[pos], sub = buf[pos + 1];
        // For header bytes 01 01 00 05 the message is a 5-byte string.
        size_t mlen = static_cast<size_t>(buf[pos + 2]) << 8 | buf[pos + 3];
        pos += 4;
        // Compared against the bytes left rather than pos + mlen; len - pos cannot wrap because
        // the header check above left at least 4 bytes before pos advanced.
        if (mlen > len - pos) {
            fprintf(out, "fwkdebug: truncated message (opcode %d, %d of %d bytes)\n", op, static_cast<int>(len - pos),
                    static_cast<int>(mlen));
            return;
        }
        message(out, op, sub, buf + pos, mlen);
        pos += mlen;
    }
}
