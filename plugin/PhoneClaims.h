#pragma once

#include "link/Phone.h"

// Which phone each Moravex Bridge in this process is connecting or connected to. A phone
// plays into one session at a time and leaves another one waiting unwelcomed; an instance that
// connected by itself to a phone another instance here already uses would only wait, fail and
// retry, saying it couldn't reach a phone that is right there. Owners are the instances; any
// thread may call, none waits on anything but the short list lock.
namespace phoneclaims
{
// Records that `owner` uses `phone`, replacing what it held before.
void hold (const void* owner, const mvxbridge::Phone& phone);

// Forgets what `owner` held.
void release (const void* owner);

// Whether an owner other than `owner` holds this phone.
bool heldByOther (const void* owner, const mvxbridge::Phone& phone);
} // namespace phoneclaims
