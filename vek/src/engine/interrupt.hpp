#pragma once

// The engine's side of the user's interrupt. The interrupt itself is a stop
// request on the open user turn (util/interrupt.hpp); this header keeps the
// notice a front end installs before blocking work.
namespace vek::engine::interrupt {

// Work that may hold the calling thread for long (a tool round, with its
// hooks and permission questions) is about to start: runs the notice a
// front end installed (nullptr: none), so that what watches for a second
// Ctrl-C is started only when something can block. Any thread may call it.
using BlockingNotice = void (*)();
void set_blocking_notice(BlockingNotice notice);
void before_blocking_work();

}  // namespace vek::engine::interrupt
