// The primitive readers on arbitrary bytes. The first byte seeds the order
// of readers (int, buffer, string, integer array, set, and raw reads of odd
// sizes); with its top bit set the bytes travel enciphered and are read in
// odd pieces, each of which must come back as it was sent.
#include "fuzz_feed.h"

#include "fwset/fwset.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const unsigned char key[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    if (size < 1)
        return 0;
    bool cipher = data[0] & 0x80;
    uint32_t seed = data[0] | 1;
    fuzzfeed::Feed f(data + 1, size - 1, cipher ? key : nullptr);
    auto next = [&] {
        seed = seed * 1103515245 + 12345;
        return seed >> 16;
    };
    if (cipher) {
        size_t at = 0;
        std::vector<unsigned char> buf(16);
        while (at < size - 1) {
            size_t n = std::min<size_t>(1 + next() % 13, size - 1 - at);
            if (_readbuf(f.r, buf.data(), n, 0) < 0)
                abort();
            if (memcmp(buf.data(), data + 1 + at, n) != 0)
                abort();
            at += n;
        }
        return 0;
    }
    fw_conversation([&] {
        for (;;) {
            switch (next() % 6) {
            case 0: ReadInt(f.r); break;
            case 1: ReadBuf(f.r, 1 << 16); break;
            case 2: ReadString(f.r); break;
            case 3: ReadIntArray(f.r, 1 << 16); break;
            case 4: {
                fwset *s = ReadFwset(f.r, nullptr);
                if (s && s->references() == 0)
                    fwset_destroy(s);
                break;
            }
            default: {
                char room[7];
                ReadBuf(f.r, room, sizeof room);
                break;
            }
            }
        }
        return 0;
    });
    return 0;
}
