// A pause in a turn's preparation that only the debug (test) build has: with the environment
// variable DAROVIDIZ_TEST_HOLD_PREPARATION naming a folder and a file there named after the
// turn's idempotency key, the preparation stops after its journal entry is begun (before the
// turn is admitted), writes "<key>.reached" beside it and waits until that file is removed or
// the preparation is cancelled. Tests use it to end the daemon between a turn's acceptance and
// its answer. The same file named after a reconnect's idempotency key stops that reconnect once
// it is recorded, before the old runtime's retirement is confirmed. In a release build neither
// does anything or reads anything.
#pragma once

#include <string_view>

#include "platform/sync/context.h"

namespace darovidiz::sessionhost::host {

void HoldPreparationForTests(const platform::sync::Context& ctx, std::string_view key);
void HoldReconnectForTests(const platform::sync::Context& ctx, std::string_view key);
// The same folder's file "<key>-moved" stops a turn that moved its session onto a fresh
// conversation once the move is confirmed, before the turn itself is recorded.
void HoldMovedTurnForTests(const platform::sync::Context& ctx, std::string_view key);

// The same pause, under DAROVIDIZ_TEST_HOLD_TURN_END, in a completed turn's end: after its
// outcome is recorded (a read reports the turn completed) and before it captures its working
// context and lets its admission go.
void HoldTurnEndForTests(const platform::sync::Context& ctx, std::string_view key);

}  // namespace darovidiz::sessionhost::host
