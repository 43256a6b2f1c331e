// One materialization workspace of an engine (its rows come with the materializer).
#pragma once

namespace velmora {

struct MaterializationWorkspace {};

}  // namespace velmora
