// The encoded (binary) form of attributed sets, used between hosts: the set
// flattened into name tokens under the same scope rules as the text form, a
// Huffman code built for this one message, and the coded tokens.
//
// Layout: the code tree string (see HuffmanTree.h), the data length D as
// four bytes lowest first, then D data bytes holding the token codes packed
// least significant bit first, followed by 8 zero bits and zero padding.
#pragma once

#include <cstdint>
#include <vector>

#include "fwset/BitStream.h"
#include "fwset/FwScope.h"
#include "fwset/HuffmanTree.h"
#include "fwset/fwset.h"

// Sets nested deeper than this (counting the outermost as 1) are refused
// by both sides, as by the text format.
#define FWENC_MAXNEST (MAXLEVELS - 1)

// Encodes set; ns is the namespace whose list members are sent as
// references. Returns a malloc'ed buffer (the caller frees it) and stores
// its length through length, or null on failure. With verbose non-zero the
// token counts and lengths are printed to standard output.
char *EncodeFwset(fwset *set, int *length, int verbose, fwset *ns);

// Decodes a buffer made by EncodeFwset, resolving references against ns.
// The bytes are not trusted: any malformed, truncated or oversized content
// is refused with a message and null. The set returned carries no reference
// of the caller's (it may be a member of ns when the whole value was a
// reference). A null buffer or a length of 0 yields null at once.
fwset *DecodeFwset(const char *buffer, int length, fwset *ns);

// The leaves of one message, one per distinct token, in first-use order.
struct FwencLeaves;

// Flattens set into tokens (each the leaf of its token, counted) as the
// encoder does. Returns the position after the last token, or -1.
int TraverseSet(fwset *set, FwScope *scope, FwencLeaves &leaves, std::vector<HuffmanLeaf *> &tokens,
                int position);

// Reads one value from the coded tokens; null on failure (with a message).
fwset *ReadFromEncode(BitStreamRd *bits, const HuffmanDecoding *dec, FwScope *scope);

// The token sequence the encoder would send for set (for tests and tools).
// Returns 0, or -1 when the set cannot be flattened.
int fwset_tokens(fwset *set, fwset *ns, std::vector<FwAtom> &tokens);
