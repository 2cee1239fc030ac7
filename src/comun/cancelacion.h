// The shared cancel flag of installs and repairs: set by the cancel command
// from any thread, read by the engine at its check points.
#pragma once

#include <atomic>
#include <memory>

namespace tovira {

using Cancelacion = std::shared_ptr<std::atomic<bool>>;

// A new flag that holds false.
inline Cancelacion nueva_cancelacion() { return std::make_shared<std::atomic<bool>>(false); }

// True once the flag is set; a run without a flag is never cancelled.
inline bool cancelado(const Cancelacion& cancelacion) { return cancelacion && cancelacion->load(); }

}  // namespace tovira
