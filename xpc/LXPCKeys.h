#pragma once
// The key tables of the encoder service, named from the editor's side: TxKeys are the keys of
// messages sent to the helper, RxKeys those of messages the helper sends. Each ends with an entry
// whose name is empty.

#include "xpc/LXPCData.h"

extern const LXPCDictionaryKey arVideoHelperTxKeys[14];
extern const LXPCDictionaryKey arVideoHelperRxKeys[12];

// The optional keys of an encoder's creation, added to the vocabulary above: an editor that sends
// none of them gets the encoder the output settings alone make (docs/encoding.md lists them).
// Answers may say why a request was refused (ERROR_REASON, beside the request's _REPLY false) and,
// for a created encoder, what the helper decided that the editor did not ask for (ENCODE_NOTES,
// one line each).
extern const LXPCDictionaryKey arVideoHelperEncoderTxKeys[13];
extern const LXPCDictionaryKey arVideoHelperEncoderRxKeys[3];
