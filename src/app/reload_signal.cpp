/*
 * Binds SIGHUP to `reload` through a SignalThread, dropping the signal number.
 */
#include "app/reload_signal.hpp"

#include <csignal>

namespace app {

ReloadSignal::ReloadSignal(std::function<void()> reload)
    : thread_({SIGHUP}, [reload = std::move(reload)](int) { reload(); }) {}

}  // namespace app
