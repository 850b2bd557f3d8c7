// A decoded answer of the response envelope, for handler tests.
#pragma once

#include <boost/json.hpp>

#include <string>

#include "platform/http/http.h"

namespace testsupport {

struct Envelope {
    int status = 0;
    std::string body;
    boost::json::value json;  // null when the body is not JSON
    std::string contentType;
    std::string log;              // what the request wrote to the process log
    http::TestResponse response;  // the whole answer, headers and all

    std::string message() const {
        if (!json.is_object() || !json.as_object().contains("message")) return "<no message: " + body + ">";
        return std::string(json.as_object().at("message").as_string());
    }
    bool success() const { return json.is_object() && json.as_object().at("success").as_bool(); }
    bool hasData() const { return json.is_object() && json.as_object().contains("data"); }
    const boost::json::value& data() const { return json.as_object().at("data"); }
};

}  // namespace testsupport
