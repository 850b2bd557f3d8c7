// Users rows for Telegram accounts that have none, made on their first
// authenticated request.
#pragma once

#include <memory>

#include "platform/http/http.h"

namespace service {
class UserService;
}

namespace middleware {

// Runs after the authentication middleware: the first request of a Telegram
// id in this process inserts its users row (id, user name, first and last
// name from the init data, balance 0) unless one exists; later requests of
// that id cost a look-up in memory. Overlapping first requests of one id
// make one insert and wait for it, suspended, on whichever I/O threads they
// run. A failed insert is logged and tried again by the id's next request;
// the request itself goes on either way.
http::Handler ProvisionUsers(std::shared_ptr<service::UserService> userService);

}  // namespace middleware
