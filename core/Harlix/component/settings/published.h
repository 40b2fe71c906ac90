// The engine's published settings snapshot, read the cheap way: for code on
// every connection's path that must see the published snapshot and never a
// thread's scope (the log level, the clock offset).
#pragma once

#include "Harlix/component/settings/settings.h"

namespace harlix::component::settings {

// Engine().Load() as the calling thread last took it: the box is taken again
// only after a publication, and the references handed out are counted on a
// holder of the thread's own rather than on the box all threads share.
SnapshotPtr Published();

}  // namespace harlix::component::settings
