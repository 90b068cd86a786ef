// The gateway's own dispatch table: the one place that names the components the gateway
// serves its phones with. Each component registers itself, its procedures and their routes
// into the table it is given (its own Register... function); the table and the client know
// none of them.
#pragma once

#include "gateway/gateway_dispatch.h"

namespace vq {

// Every component the gateway knows, registered into `table`, and the site procedures the
// gateway forwards or refuses as they are.
void RegisterGatewayComponents(TVqGatewayDispatchTable& table);

// The gateway's table as a value (DefaultGatewayDispatchTable is the shared one), for a caller
// that registers more (tests, later relays).
TVqGatewayDispatchTable MakeGatewayDispatchTable();

}  // namespace vq
