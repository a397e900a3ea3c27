#pragma once
// The message channel: values, dictionaries and connections.
#include "platform/xpc/LXpcConnection.h"
#include "platform/xpc/LXpcObject.h"
