// The shared cancel flag of installs and repairs: set by the cancel command
// from any thread, read by the engine at its check points.
#pragma once

#include <atomic>
#include <memory>

namespace tovira {

using Cancelacion = std::shared_ptr<std::atomic<bool>>;

// A new flag that holds false.
inline Cancelacion nueva_cancelacion() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace tovira
