// One assembly state of an engine (its rows come with the assembly store).
#pragma once

namespace velmora {

struct AssemblyState {};

}  // namespace velmora
