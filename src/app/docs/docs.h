// The API description: a Swagger 2.0 document built into the program, with
// six values filled in from SwaggerInfo on each request, and the Swagger UI
// viewer, served under /swagger/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace docs {

struct swaggerInfo {
    std::string Version;
    std::string Host;
    std::string BasePath;
    std::vector<std::string> Schemes;
    std::string Title;
    std::string Description;
    std::string InfoInstanceName;
    std::string_view SwaggerTemplate;

    // The document with the info values in their places.
    std::string ReadDoc() const;
    std::string InstanceName() const { return InfoInstanceName; }
};

// The info record, registered under the instance name "swagger".
extern swaggerInfo SwaggerInfo;

// The registered description of that instance name, or nullptr.
const swaggerInfo* Lookup(std::string_view instanceName);

// Registers GET and HEAD /swagger/* on the application. Call before anything
// else so these requests are neither logged nor given CORS headers.
void Register(http::App& app);

}  // namespace docs
