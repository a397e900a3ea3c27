#pragma once
// The key tables of the encoder service, named from the editor's side: TxKeys are the keys of
// messages sent to the helper, RxKeys those of messages the helper sends. Each ends with an entry
// whose name is empty.

#include "xpc/LXPCData.h"

extern const LXPCDictionaryKey arVideoHelperTxKeys[14];
extern const LXPCDictionaryKey arVideoHelperRxKeys[12];
