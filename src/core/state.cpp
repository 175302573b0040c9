// The module's process-wide state (see state.h).
#include "core/state.h"

namespace drevant {

constinit State g_state{};

}  // namespace drevant
