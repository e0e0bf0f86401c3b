// The cloud WebSocket client as the application state holds it: created without a
// connection; the cloud session starts connections through it and every path that
// ends the session calls `disconnect`.
#pragma once

#include "core/sync/ws_client.hpp"

namespace corvane::desktop {

using WsClient = core::sync::WsClient;

}  // namespace corvane::desktop
