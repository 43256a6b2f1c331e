// The assembly-state core asks whether to stop through the shared check of
// pyparse/interrupt_check.h, under its own names.
#pragma once

#include "pyparse/interrupt_check.h"

namespace velmora {

using pyparse::check_interrupt;
using pyparse::install_interrupt_check;
using pyparse::InterruptCheck;
using pyparse::InterruptPoll;

}  // namespace velmora
