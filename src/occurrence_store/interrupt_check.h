// The interrupt check of pyparse/interrupt_check.h under the names the
// assembly-state code uses.
#pragma once

#include "pyparse/interrupt_check.h"

namespace velmora {

using pyparse::check_interrupt;
using pyparse::install_interrupt_check;
using pyparse::InterruptCheck;
using pyparse::InterruptPoll;

}  // namespace velmora
