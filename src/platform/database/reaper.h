// PostgreSQL counts a connection until its backend process has exited, a
// moment after the client closed it (longer on a busy machine). So that the
// process's bound holds as the server counts too, a closed connection's slot
// is given back only once the server's end of the socket has closed, or after
// a short grace period. One background thread watches those sockets, so that
// no caller waits for the server to finish.
#pragma once

#include "platform/database/budget.h"

namespace database::detail {

// Takes `fd` (a duplicate of a closed connection's socket) and `slot`; gives
// the slot back and closes `fd` once the peer has closed its end.
void ReleaseAfterPeerCloses(int fd, Budget::Slot slot);

}  // namespace database::detail
