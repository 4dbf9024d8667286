#pragma once
// The processors this process may run on: the ones its affinity allows (a service limited to
// some processors, a test pinned to two), not every one the machine has.
namespace nh3::core {

unsigned usable_cores();

}  // namespace nh3::core
