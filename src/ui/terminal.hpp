#pragma once

// The few places where the terminal presentation depends on the platform.

namespace mordaxel::detail {

// Makes the console interpret ECMA-48 escape sequences. On Windows it switches
// the console's output to virtual-terminal processing; elsewhere terminals do
// that already and nothing is done. Safe to call more than once and from any
// thread: the switch is made only on the first call.
void enable_virtual_terminal();

// CPU time used so far by the calling thread, in seconds (0 where unknown).
double current_thread_cpu_seconds();

}  // namespace mordaxel::detail
